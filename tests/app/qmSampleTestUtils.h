#pragma once
// What the sample's tests share: the one QApplication on the offscreen
// platform, a private directory, and a form whose clients talk to a sandbox.

#include "app/qmMainForm.h"
#include "app/qmQtMessagePump.h"
#include "app/qmSampleAttachment.h"
#include "app/qmSampleSandbox.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

// Readable failure output for QString values.
inline void PrintTo(const QString& AText, std::ostream* AOut) {
    *AOut << '"' << AText.toStdString() << '"';
}

// Made once and never destroyed: Qt cannot take its application object down
// from the static destructors at exit.
inline QApplication& SampleApplication() {
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    static QApplication* application = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *application;
}

class TqmTestDirectory {
public:
    TqmTestDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-app-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        FPath = pattern;
    }
    ~TqmTestDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    TqmTestDirectory(const TqmTestDirectory&) = delete;
    TqmTestDirectory& operator=(const TqmTestDirectory&) = delete;

    std::string File(const std::string& AName) const { return (FPath / AName).string(); }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

// A form with recorded message boxes and the default attachment in a private
// directory; Start points it at a sandbox whose Maildir outlives restarts.
class TqmSampleFixture : public testing::Test {
protected:
    void SetUp() override {
        SampleApplication();
        TqmQtMessagePump::Install();
        Form = std::make_unique<TForm1>();
        auto boxes = std::make_unique<TqmRecordedMessageBoxes>();
        Boxes = boxes.get();
        Form->SetMessageBoxes(std::move(boxes));
        Attachment = Directory.File(SDefaultAttachment);
        EnsureDefaultAttachment(Attachment);
        Form->edtAttachment->setText(QString::fromStdString(Attachment));
        std::filesystem::create_directory(Directory.File("Maildir"));
        Sandbox.Server().SetMaildir(Directory.File("Maildir"));
    }

    void TearDown() override {
        Form.reset();
        Sandbox.Stop();
        qm::TqmMessageQueue::Current().SetPump(nullptr);
    }

    // (Re)starts the sandbox at ABitsPerSec and points the form's clients at it.
    void StartSandbox(int64_t ABitsPerSec = 0) {
        Sandbox.Stop();
        Sandbox.Start(*Form, ABitsPerSec);
    }

    // Uses a larger attachment of ASize bytes of every value.
    void UseLargeAttachment(size_t ASize) {
        std::string data(ASize, '\0');
        for (size_t i = 0; i < ASize; ++i)
            data[i] = char((i * 131 + i / 997) & 0xFF);
        Attachment = Directory.File("large.bin");
        FILE* file = fopen(Attachment.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
        fclose(file);
        Form->edtAttachment->setText(QString::fromStdString(Attachment));
    }

    // Runs AAction from the event loop once the running transfer reported its
    // first progress, as a click dispatched from inside the transfer's wait.
    void OnFirstProgress(std::function<void()> AAction) {
        auto fired = std::make_shared<bool>(false);
        QObject::connect(Form.get(), &TForm1::progressShown, Form.get(),
                         [fired, action = std::move(AAction), this](int, int, const QString&) {
                             if (*fired)
                                 return;
                             *fired = true;
                             QTimer::singleShot(0, Form.get(), action);
                         });
    }

    std::vector<QString> Errors() const { return Boxes->Errors; }
    std::vector<QString> Messages() const { return Boxes->Messages; }

    TqmTestDirectory Directory;
    TqmSampleSandbox Sandbox;
    std::unique_ptr<TForm1> Form;
    TqmRecordedMessageBoxes* Boxes = nullptr;
    std::string Attachment;
};
