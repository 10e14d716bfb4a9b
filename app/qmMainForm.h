#pragma once
// The sample's main window: sends a message with a text body, its HTML version
// and one attachment through SMTP, or retrieves a message of a POP3 mailbox
// (the first unless the Message number says otherwise) into the same fields,
// while a bar and a label follow the bytes moved.

#include "app/qmDemoBaseForm.h"
#include "app/qmProgressBar.h"
#include "postgauge/mail/qmMailMessage.h"
#include "postgauge/mail/qmPop3.h"
#include "postgauge/mail/qmSmtp.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTextBrowser>

#include <cstdint>
#include <string>

inline constexpr const char* SInProgress = "Message sending / retrieving is in progress";
inline constexpr const char* SNoMessages = "There are no messages in the mailbox";
inline constexpr const char* SDone = "Done";
// A Message number beyond the mailbox's count.
inline constexpr const char* SNoSuchMessage = "There is no such message in the mailbox";
// A transfer that the Stop button broke off.
inline constexpr const char* SStopped = "Stopped";
// The initial contents of the fields.
inline constexpr const char* SDefaultUser = "NorvaneTester";
inline constexpr const char* SDefaultPassword = "quintalmoors";
inline constexpr const char* SDefaultAddress = "NorvaneTester@localhost";
inline constexpr const char* SDefaultAttachment = "PostGauge.zip";

// The percentage the label shows for a bar at APosition of AMaximum: rounded to
// the nearest integer, a half to the even neighbour; 0 for an empty bar.
int ProgressPercent(int APosition, int AMaximum);

// Shows a received HTML text, read-only: it loads nothing (no remote or local
// images, no style sheets) and follows no links.
class TqmMessageBrowser : public QTextBrowser {
    Q_OBJECT

public:
    explicit TqmMessageBrowser(QWidget* AParent = nullptr);
};

class TForm1 : public TqmDemoBaseForm {
    Q_OBJECT

public:
    explicit TForm1(QWidget* AParent = nullptr);
    ~TForm1() override;

    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Message;
    QLabel* Label6;
    QLabel* lblProgress;
    // The phase of the running transfer, under the bar.
    QLabel* lblPhase;
    QLabel* lblMessageNumber;
    QLineEdit* edtServer;
    QLineEdit* edtUser;
    QLineEdit* edtPassword;
    QLineEdit* edtFrom;
    QLineEdit* edtTo;
    // The message text: memBody to write one, brwBody for a received HTML text.
    QStackedWidget* stkBody;
    QPlainTextEdit* memBody;
    TqmMessageBrowser* brwBody;
    QLineEdit* edtAttachment;
    QPushButton* btnBrowse;
    QPushButton* btnSend;
    QPushButton* btnReceive;
    QPushButton* btnStop;
    // Which message Receive fetches.
    QSpinBox* spnMessageNumber;
    TqmProgressBar* ProgressBar1;
    QFileDialog* OpenDialog1;

    qm::TqmPop3 qmPOP31;
    qm::TqmSmtp qmSMTP1;
    qm::TqmMailMessage qmMailMessage1;

    // The progress handler of both mail clients.
    void ProgressHandler(qm::TPersistent* Sender, int64_t ABytesProceed, int64_t ATotalBytes);
    // The phase handler of both mail clients.
    void PhaseHandler(qm::TComponent* Sender, qm::TqmPhase APhase, uint32_t AStartTicks);
    void qmMailMessage1SaveAttachment(qm::TqmMailMessage* Sender, qm::TqmAttachmentBody* ABody,
                                      std::string& AFileName, std::unique_ptr<qm::TStream>& AData,
                                      bool& Handled);
    void qmMailMessage1EncodingProgress(qm::TqmMailMessage* Sender, qm::TqmMessageBody* ABody,
                                        int64_t ABytesProceed, int64_t ATotalBytes);

public slots:
    void btnSendClick();
    void btnReceiveClick();
    void btnStopClick();
    void btnBrowseClick();

signals:
    // After the progress handler updated the bar and the label.
    void progressShown(int APosition, int AMaximum, const QString& ACaption);
    // After the phase label changed.
    void phaseShown(const QString& AText);

protected:
    void closeEvent(QCloseEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void CreateControls();
    void CreateLayout();
    void SetUpKeyboard();
    void SetUpComponents();
    void CheckNotInProgress();
    void ResetProgress();
    void ShowProgressCaption(const QString& ACaption);
    void ShowPhase(const QString& AText);
    // Send and Receive while idle, Stop while a transfer runs.
    void ShowBusy(bool ABusy);
    // "100 %" and the "Done" box, after a transfer.
    void ShowDone();
    void ShowReceivedText();
    // Back from a received HTML text to the editable memo.
    void ShowMemo();
    void Send();
    void Receive();
    // Runs a transfer handler; a close asked for meanwhile waits until it ended.
    void RunTransfer(const std::function<void()>& ATransfer);

    // The phase of the running transfer, for the words of a refusal.
    qm::TqmPhase FPhase = qm::phNone;
    // The control that had the focus when the buttons were disabled.
    QPointer<QWidget> FFocusBeforeBusy;
    bool FTransferRunning = false;
    bool FCloseAsked = false;
    // Stop was clicked while the transfer ran: its socket error is the Stop.
    bool FStopAsked = false;
};
