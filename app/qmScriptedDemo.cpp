/*
 * Drives the form without a user: message boxes that only record take the place of real ones, the
 * Send and Receive handlers run one after the other, and the received fields are compared with the
 * values kept before sending. Each step prints its findings to FOut and returns a bool, which Run
 * combines into the exit code. The outcome is read right after a handler returns, so the handlers
 * have to finish their transfer before they do.
 */
#include "app/qmScriptedDemo.h"

#include "app/qmMainForm.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QPixmap>

using namespace qm;

namespace {

std::string Text(const QString& AText) {
    return AText.toStdString();
}

// The captions in order, each run of repeats once.
QStringList Distinct(const QStringList& ACaptions) {
    // Only neighbours are compared: "0 %", "50 %", "50 %", "0 %" becomes "0 %", "50 %", "0 %", so
    // a return to an earlier caption still shows.
    QStringList result;
    for (const QString& caption : ACaptions)
        if (result.isEmpty() || result.constLast() != caption)
            result << caption;
    return result;
}

} // namespace

int TqmScriptedDemo::Run(const QString& AScreenshot) {
    auto boxes = std::make_unique<TqmRecordedMessageBoxes>();
    // Taken before the pointer moves into the form, because RunStep reads the recorded boxes
    // through it. It must not be used once the form's boxes are replaced at the end.
    TqmRecordedMessageBoxes& recorded = *boxes;
    FForm.SetMessageBoxes(std::move(boxes));

    const QString from = FForm.edtFrom->text();
    const QString to = FForm.edtTo->text();
    const QString text = FForm.memBody->toPlainText();
    // The name without its directory, which is what the received field is compared with.
    const QString attachment = QFileInfo(FForm.edtAttachment->text()).fileName();

    bool ok = RunStep("Send", &TForm1::btnSendClick, recorded);
    // Cleared, so that what Receive shows cannot be what Send left behind.
    FForm.edtFrom->clear();
    FForm.edtTo->clear();
    FForm.memBody->clear();
    FForm.edtAttachment->clear();
    // The call stands to the left of &&, so it runs even when an earlier step failed, and ok stays
    // false once it was false.
    ok = RunStep("Receive", &TForm1::btnReceiveClick, recorded) && ok;
    ok = ReportReceived(from, to, text, attachment) && ok;
    if (!AScreenshot.isEmpty())
        ok = SaveScreenshot(AScreenshot) && ok;
    FForm.SetMessageBoxes(nullptr);
    FOut << (ok ? "Demo succeeded" : "Demo FAILED") << std::endl;
    return ok ? 0 : 1;
}

// A step passes when its handler adds no error and exactly one message, "Done".
bool TqmScriptedDemo::RunStep(const char* AName, void (TForm1::*AHandler)(),
                              TqmRecordedMessageBoxes& ABoxes) {
    QStringList captions;
    const auto connection =
        QObject::connect(&FForm, &TForm1::progressShown,
                         [&captions](int, int, const QString& ACaption) { captions << ACaption; });
    // Both lists grow over the whole demo, so the counts before the call mark where this step's
    // boxes begin.
    const size_t errors = ABoxes.Errors.size();
    const size_t messages = ABoxes.Messages.size();
    (FForm.*AHandler)();
    // The lambda refers to the local captions, so the connection must not outlive this function.
    QObject::disconnect(connection);
    QCoreApplication::processEvents();

    FOut << AName << ": progress seen: " << Text(Distinct(captions).join(QStringLiteral(", ")))
         << "; label: " << Text(FForm.lblProgress->text()) << std::endl;
    bool ok = ABoxes.Errors.size() == errors;
    for (size_t i = errors; i < ABoxes.Errors.size(); ++i)
        FOut << AName << ": error: " << Text(ABoxes.Errors[i]) << std::endl;
    // The count is checked first, which also makes sure that the list has a last element to look
    // at.
    const bool done = ABoxes.Messages.size() == messages + 1 && ABoxes.Messages.back() == SDone;
    if (done)
        FOut << AName << ": " << SDone << std::endl;
    return ok && done;
}

// Prints the fields before comparing them, so a failed run still shows what arrived. The
// attachment name must match exactly, while white space at the ends of the sent text does not
// count.
bool TqmScriptedDemo::ReportReceived(const QString& ASentFrom, const QString& ASentTo,
                                     const QString& ASentText, const QString& ASentAttachment) {
    const QString from = FForm.edtFrom->text();
    const QString to = FForm.edtTo->text();
    const QString attachment = FForm.edtAttachment->text();
    const QString text = FForm.memBody->toPlainText();
    FOut << "Received sender: " << Text(from) << "\n"
         << "Received recipients: " << Text(to) << "\n"
         << "Received attachment: " << Text(attachment) << "\n"
         << "Received text: " << Text(text) << std::endl;
    // Addresses may come back with a display name, and the readable text is
    // the HTML version when there is one: the sent values must be inside.
    const bool ok = from.contains(ASentFrom) && to.contains(ASentTo) &&
                    attachment == ASentAttachment && text.contains(ASentText.trimmed());
    if (!ok)
        FOut << "The received message differs from the one sent" << std::endl;
    return ok;
}

bool TqmScriptedDemo::SaveScreenshot(const QString& APath) {
    // The format is PNG whatever the ending of APath; a failed save makes the whole demo fail.
    const bool saved = FForm.grab().save(APath, "PNG");
    FOut << (saved ? "Screenshot saved to " : "Could not save the screenshot to ")
         << Text(QFileInfo(APath).absoluteFilePath()) << std::endl;
    return saved;
}
