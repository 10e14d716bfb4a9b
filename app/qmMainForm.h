#pragma once
// The sample's main window: sends a message with a text body, its HTML version
// and one attachment through SMTP, or retrieves the first message of a POP3
// mailbox into the same fields, while a bar and a label follow the bytes moved.

#include "app/qmDemoBaseForm.h"
#include "app/qmProgressBar.h"
#include "mail/qmMailMessage.h"
#include "mail/qmPop3.h"
#include "mail/qmSmtp.h"

#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <cstdint>
#include <string>

inline constexpr const char* SInProgress = "Message sending / retrieving is in progress";
inline constexpr const char* SNoMessages = "There are no messages in the mailbox";
inline constexpr const char* SDone = "Done";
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
    QLineEdit* edtServer;
    QLineEdit* edtUser;
    QLineEdit* edtPassword;
    QLineEdit* edtFrom;
    QLineEdit* edtTo;
    QPlainTextEdit* memBody;
    QLineEdit* edtAttachment;
    QPushButton* btnBrowse;
    QPushButton* btnSend;
    QPushButton* btnReceive;
    QPushButton* btnStop;
    TqmProgressBar* ProgressBar1;
    QFileDialog* OpenDialog1;

    TqmPop3 qmPOP31;
    TqmSmtp qmSMTP1;
    TqmMailMessage qmMailMessage1;

    // The progress handler of both mail clients.
    void ProgressHandler(TPersistent* Sender, int64_t ABytesProceed, int64_t ATotalBytes);
    // The phase handler of both mail clients.
    void PhaseHandler(TComponent* Sender, TqmPhase APhase, uint32_t AStartTicks);
    void qmMailMessage1SaveAttachment(TqmMailMessage* Sender, TqmAttachmentBody* ABody,
                                      std::string& AFileName, std::unique_ptr<TStream>& AData,
                                      bool& Handled);
    void qmMailMessage1EncodingProgress(TqmMailMessage* Sender, TqmMessageBody* ABody,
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

private:
    void CreateControls();
    void SetUpComponents();
    void CheckNotInProgress();
    void ResetProgress();
    void ShowProgressCaption(const QString& ACaption);
    void ShowPhase(const QString& AText);
    void Send();
    void Receive();
    // Runs a transfer handler; a close asked for meanwhile waits until it ended.
    void RunTransfer(const std::function<void()>& ATransfer);

    bool FTransferRunning = false;
    bool FCloseAsked = false;
    // Stop was clicked while the transfer ran: its socket error is the Stop.
    bool FStopAsked = false;
};
