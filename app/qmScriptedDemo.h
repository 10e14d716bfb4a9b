#pragma once
// The demo without a user: clicks Send, then Receive, on a form whose clients
// talk to the sandbox, prints what it saw and saves a screenshot of the window.

#include <QString>
#include <QStringList>

#include <ostream>

class TForm1;
class TqmRecordedMessageBoxes;

class TqmScriptedDemo {
public:
    TqmScriptedDemo(TForm1& AForm, std::ostream& AOut) : FForm(AForm), FOut(AOut) {}

    // Runs the demo; 0 when both transfers ended with "Done" and the received
    // message is the one sent, 1 otherwise. An empty AScreenshot saves none.
    int Run(const QString& AScreenshot);

private:
    // Runs AHandler and reports the progress captions and the boxes it showed.
    bool RunStep(const char* AName, void (TForm1::*AHandler)(), TqmRecordedMessageBoxes& ABoxes);
    bool ReportReceived(const QString& ASentFrom, const QString& ASentTo, const QString& ASentText,
                        const QString& ASentAttachment);
    bool SaveScreenshot(const QString& APath);

    TForm1& FForm;
    std::ostream& FOut;
};
