// postgauge-sample: the window that sends and receives a message with progress.

#include "app/qmMainForm.h"
#include "app/qmQtMessagePump.h"
#include "app/qmSampleAttachment.h"
#include "app/qmSampleOptions.h"
#include "app/qmSampleSandbox.h"
#include "app/qmScriptedDemo.h"

#include <QApplication>
#include <QTimer>

#include <iostream>
#include <string_view>

using namespace qm;

namespace {

// OnLog is set before Start, so a line logged during start-up already has a receiver, and the
// ports are read after Start. An exception from here goes to main, which returns 1.
void StartSandbox(TqmSampleSandbox& ASandbox, TForm1& AForm, const TqmSampleOptions& AOptions) {
    if (EnsureDefaultAttachment(AForm.edtAttachment->text().toStdString()))
        std::cerr << "Created the demo attachment " << SDefaultAttachment << std::endl;
    ASandbox.OnLog = [](const std::string& ALine) {
        std::cerr << "sandbox: " << ALine << std::endl;
    };
    ASandbox.Start(AForm, AOptions.BitsPerSec);
    std::cerr << "Sandbox: SMTP on port " << ASandbox.Server().SmtpPort() << ", POP3 on port "
              << ASandbox.Server().Pop3Port() << ", account " << AForm.edtUser->text().toStdString()
              << std::endl;
}

// The scan starts at 1, since argv[0] is the program's name, and a match at any later position
// counts.
bool AsksForHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h")
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Before QApplication, which needs a display.
    if (AsksForHelp(argc, argv)) {
        std::cout << SSampleUsage;
        return 0;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Post Gauge - Sample"));
    TqmSampleOptions options;
    try {
        options = ParseSampleOptions(QApplication::arguments().mid(1));
    } catch (const std::exception& error) {
        // Exit code 2 marks a command line that could not be parsed; a sandbox that fails to start
        // gives 1.
        std::cerr << "postgauge-sample: " << error.what() << "\n" << SSampleUsage;
        return 2;
    }
    TqmQtMessagePump::Install();

    // Locals are destroyed in reverse order, so the form, whose destructor closes both mail
    // clients, goes before the sandbox and the QApplication.
    TqmSampleSandbox sandbox;
    TForm1 form;
    if (options.SupportHost)
        form.SetSupportHost(*options.SupportHost);
    if (options.Sandbox) {
        try {
            StartSandbox(sandbox, form, options);
        } catch (const std::exception& error) {
            std::cerr << "postgauge-sample: " << error.what() << std::endl;
            return 1;
        }
    }
    form.show();
    if (options.Demo) {
        // The zero timer fires once exec() runs the event loop; an exit() called before that would
        // have no effect. Run's result becomes the program's exit code.
        QTimer::singleShot(0, &form, [&] {
            QApplication::exit(TqmScriptedDemo(form, std::cout).Run(options.Screenshot));
        });
    }
    return QApplication::exec();
}
