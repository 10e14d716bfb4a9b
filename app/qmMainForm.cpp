#include "app/qmMainForm.h"

#include "core/qmExceptions.h"
#include "core/qmMessageQueue.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr int cProgressLabelWidth = 8;

struct TqmPlacement {
    int Left, Top, Width, Height;
};

template <class TWidget>
TWidget* Place(QWidget* AParent, const char* AName, const TqmPlacement& APlace) {
    auto* widget = new TWidget(AParent);
    widget->setObjectName(QString::fromLatin1(AName));
    widget->setGeometry(APlace.Left, APlace.Top, APlace.Width, APlace.Height);
    return widget;
}

// The captions' sizes are those of the original font; a wider fallback font is
// narrowed until the caption fits, so the sizes stay as they are.
void FitCaption(QLabel& ALabel) {
    const int needed = QFontMetrics(ALabel.font()).horizontalAdvance(ALabel.text());
    if (needed <= ALabel.width())
        return;
    QFont narrow = ALabel.font();
    narrow.setStretch(std::max(50, ALabel.width() * 100 / needed));
    ALabel.setFont(narrow);
}

QLabel* NewLabel(QWidget* AParent, const char* AName, const TqmPlacement& APlace,
                 const char* ACaption) {
    auto* label = Place<QLabel>(AParent, AName, APlace);
    label->setText(QString::fromLatin1(ACaption));
    FitCaption(*label);
    return label;
}

QLineEdit* NewEdit(QWidget* AParent, const char* AName, const TqmPlacement& APlace,
                   const QString& AText) {
    auto* edit = Place<QLineEdit>(AParent, AName, APlace);
    edit->setText(AText);
    return edit;
}

QPushButton* NewButton(QWidget* AParent, const char* AName, const TqmPlacement& APlace,
                       const char* ACaption) {
    auto* button = Place<QPushButton>(AParent, AName, APlace);
    button->setText(QString::fromLatin1(ACaption));
    button->setAutoDefault(false);
    return button;
}

std::string Utf8(const QString& AText) {
    return AText.toStdString();
}

// The memo's lines joined by CRLF.
std::string MemoText(const QPlainTextEdit& AMemo) {
    std::string text = Utf8(AMemo.toPlainText());
    std::string joined;
    joined.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            joined += "\r\n";
        else
            joined += c;
    }
    return joined;
}

QString LinesText(const TStrings& ALines) {
    QStringList lines;
    for (int i = 0; i < ALines.Count(); ++i)
        lines << QString::fromStdString(ALines[i]);
    return lines.join(QLatin1Char('\n'));
}

// The bar holds 32-bit values; larger transfers are scaled down together, so the
// ratio (and the percentage) stays right.
void FitBarRange(int64_t& ABytesProceed, int64_t& ATotalBytes) {
    while (ATotalBytes > std::numeric_limits<int32_t>::max()) {
        ATotalBytes >>= 1;
        ABytesProceed >>= 1;
    }
}

// Marks a transfer as running for as long as it is in scope.
class TqmRunningScope {
public:
    explicit TqmRunningScope(bool& AFlag) : FFlag(AFlag) { FFlag = true; }
    ~TqmRunningScope() { FFlag = false; }
    TqmRunningScope(const TqmRunningScope&) = delete;
    TqmRunningScope& operator=(const TqmRunningScope&) = delete;

private:
    bool& FFlag;
};

// Runs AStep on an open client and closes the client in every case.
template <class TClient, class TStep> void OpenAndRun(TClient& AClient, TStep&& AStep) {
    AClient.Open();
    try {
        AStep();
    } catch (...) {
        AClient.Close();
        throw;
    }
    AClient.Close();
}

} // namespace

int ProgressPercent(int APosition, int AMaximum) {
    if (AMaximum == 0)
        return 0;
    return int(std::nearbyint(double(APosition) / double(AMaximum) * 100.0));
}

TForm1::TForm1(QWidget* AParent) : TqmDemoBaseForm(AParent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Post Gauge - Sample"));
    CreateControls();
    SetUpComponents();
}

TForm1::~TForm1() {
    qmPOP31.Close();
    qmSMTP1.Close();
}

void TForm1::CreateControls() {
    QWidget* panel = pnlMain;
    Label1 = NewLabel(panel, "Label1", {9, 14, 31, 13}, "Server");
    Label2 = NewLabel(panel, "Label2", {9, 41, 22, 13}, "User");
    Label3 = NewLabel(panel, "Label3", {9, 72, 46, 13}, "Password");
    Label4 = NewLabel(panel, "Label4", {9, 98, 23, 13}, "From");
    Label5 = NewLabel(panel, "Label5", {9, 124, 13, 13}, "To");
    Message = NewLabel(panel, "Message", {9, 149, 43, 13}, "Message");
    Label6 = NewLabel(panel, "Label6", {9, 272, 54, 13}, "Attachment");
    // Sized by its caption, not narrowed (ShowProgressCaption).
    lblProgress = Place<QLabel>(panel, "lblProgress", {9, 335, 8, 13});
    lblProgress->setText(QStringLiteral("%"));
    lblPhase = Place<QLabel>(panel, "lblPhase", {24, 356, 589, 13});

    edtServer = NewEdit(panel, "edtServer", {72, 12, 540, 21}, QStringLiteral("localhost"));
    edtUser = NewEdit(panel, "edtUser", {72, 40, 540, 21}, QString::fromLatin1(SDefaultUser));
    edtPassword =
        NewEdit(panel, "edtPassword", {72, 68, 540, 21}, QString::fromLatin1(SDefaultPassword));
    edtPassword->setEchoMode(QLineEdit::Password);
    edtPassword->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    edtFrom = NewEdit(panel, "edtFrom", {72, 95, 540, 21}, QString::fromLatin1(SDefaultAddress));
    edtTo = NewEdit(panel, "edtTo", {72, 122, 540, 21}, QString::fromLatin1(SDefaultAddress));
    memBody = Place<QPlainTextEdit>(panel, "memBody", {72, 149, 540, 116});
    memBody->setPlainText(QStringLiteral("Message text follows here"));
    memBody->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edtAttachment = NewEdit(panel, "edtAttachment", {72, 272, 510, 21},
                            QString::fromLatin1(SDefaultAttachment));

    btnBrowse = NewButton(panel, "btnBrowse", {587, 269, 25, 25}, "...");
    btnSend = NewButton(panel, "btnSend", {72, 300, 75, 25}, "Send");
    btnReceive = NewButton(panel, "btnReceive", {160, 300, 75, 25}, "Receive");
    btnStop = NewButton(panel, "btnStop", {248, 300, 75, 25}, "Stop");
    ProgressBar1 = Place<TqmProgressBar>(panel, "ProgressBar1", {24, 335, 589, 17});
    ProgressBar1->SetMax(0);
    // A longer caption reaches over the bar's left end; it stays readable on top.
    lblProgress->raise();

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);

    connect(btnSend, &QPushButton::clicked, this, &TForm1::btnSendClick);
    connect(btnReceive, &QPushButton::clicked, this, &TForm1::btnReceiveClick);
    connect(btnStop, &QPushButton::clicked, this, &TForm1::btnStopClick);
    connect(btnBrowse, &QPushButton::clicked, this, &TForm1::btnBrowseClick);
}

void TForm1::SetUpComponents() {
    auto progress = [this](TPersistent* Sender, int64_t ABytesProceed, int64_t ATotalBytes) {
        ProgressHandler(Sender, ABytesProceed, ATotalBytes);
    };
    auto phase = [this](TComponent* Sender, TqmPhase APhase, uint32_t AStartTicks) {
        PhaseHandler(Sender, APhase, AStartTicks);
    };
    qmPOP31.SetName("qmPOP31");
    qmPOP31.SetTimeOut(10000);
    qmPOP31.OnProgress = progress;
    qmPOP31.OnPhase = phase;
    qmSMTP1.SetName("qmSMTP1");
    qmSMTP1.SetTimeOut(10000);
    qmSMTP1.OnProgress = progress;
    qmSMTP1.OnPhase = phase;
    qmSMTP1.SetMailAgent("Norvane Internet Suite");
    qmMailMessage1.SetName("qmMailMessage1");
    qmMailMessage1.SetCharSet("iso-8859-1");
    qmMailMessage1.SetContentType("text/plain");
    qmMailMessage1.OnSaveAttachment = [this](TqmMailMessage* Sender, TqmAttachmentBody* ABody,
                                             std::string& AFileName,
                                             std::unique_ptr<TStream>& AData, bool& Handled) {
        qmMailMessage1SaveAttachment(Sender, ABody, AFileName, AData, Handled);
    };
    qmMailMessage1.OnEncodingProgress = [this](TqmMailMessage* Sender, TqmMessageBody* ABody,
                                               int64_t ABytesProceed, int64_t ATotalBytes) {
        qmMailMessage1EncodingProgress(Sender, ABody, ABytesProceed, ATotalBytes);
    };
}

void TForm1::CheckNotInProgress() {
    // A client is not yet active while it connects; the running handler counts too.
    if (qmSMTP1.Active() || qmPOP31.Active() || FTransferRunning)
        throw EqmError(SInProgress);
}

void TForm1::ResetProgress() {
    ProgressBar1->SetPosition(0);
    ShowProgressCaption(QStringLiteral("%"));
}

void TForm1::ShowProgressCaption(const QString& ACaption) {
    // The label sizes itself to its caption, as an auto-sized label does.
    lblProgress->setText(ACaption);
    lblProgress->resize(std::max(cProgressLabelWidth, lblProgress->sizeHint().width()),
                        lblProgress->height());
}

void TForm1::btnSendClick() {
    RunTransfer([this] { Send(); });
}

void TForm1::btnReceiveClick() {
    RunTransfer([this] { Receive(); });
}

void TForm1::RunTransfer(const std::function<void()>& ATransfer) {
    RunHandler([this, &ATransfer] {
        const bool nested = FTransferRunning;
        if (!nested)
            FStopAsked = false;
        try {
            ATransfer();
        } catch (const EqmError& error) {
            // The socket (or TLS) error a Stop brings says nothing to the user;
            // a message the server may have taken says so in its own words.
            if (nested)
                throw;
            if (!FStopAsked) {
                ShowPhase(QString());
                throw;
            }
            ShowPhase(QString::fromLatin1(SStopped));
            if (error.ErrorCode() == cStoppedUnconfirmed)
                throw;
            throw EqmError(SStopped);
        } catch (...) {
            if (!nested)
                ShowPhase(QString());
            throw;
        }
        if (!nested)
            ShowPhase(QString());
    });
    if (!FTransferRunning && FCloseAsked)
        QTimer::singleShot(0, this, &QWidget::close);
}

void TForm1::Send() {
    CheckNotInProgress();
    const TqmRunningScope running(FTransferRunning);
    const std::string attachment = Utf8(edtAttachment->text());
    const std::string text = MemoText(*memBody);
    const std::string html = "<html><body><p>" + text + "</p></body></html>";
    qmMailMessage1.BuildMessage(text, html, {}, std::vector<std::string>{attachment});
    qmMailMessage1.SetSubject("Message Subject");
    qmMailMessage1.From().SetFullAddress(Utf8(edtFrom->text()));
    qmMailMessage1.ToList().SetEmailAddresses(Utf8(edtTo->text()));
    ResetProgress();
    qmSMTP1.SetServer(Utf8(edtServer->text()));
    qmSMTP1.SetUserName(Utf8(edtUser->text()));
    qmSMTP1.SetPassword(Utf8(edtPassword->text()));
    OpenAndRun(qmSMTP1, [this] { qmSMTP1.Send(&qmMailMessage1); });
    ShowProgressCaption(QStringLiteral("100 %"));
    MessageBoxes().ShowMessage(this, QString::fromLatin1(SDone));
}

void TForm1::Receive() {
    CheckNotInProgress();
    const TqmRunningScope running(FTransferRunning);
    ResetProgress();
    qmPOP31.SetServer(Utf8(edtServer->text()));
    qmPOP31.SetUserName(Utf8(edtUser->text()));
    qmPOP31.SetPassword(Utf8(edtPassword->text()));
    OpenAndRun(qmPOP31, [this] {
        if (qmPOP31.MessageCount() == 0)
            throw EqmError(SNoMessages);
        qmPOP31.Retrieve(1, &qmMailMessage1);
        edtFrom->setText(QString::fromStdString(qmMailMessage1.From().FullAddress()));
        edtTo->setText(QString::fromStdString(qmMailMessage1.ToList().EmailAddresses()));
        memBody->setPlainText(LinesText(qmMailMessage1.MessageText()));
    });
    ShowProgressCaption(QStringLiteral("100 %"));
    MessageBoxes().ShowMessage(this, QString::fromLatin1(SDone));
}

void TForm1::btnStopClick() {
    FStopAsked = FTransferRunning;
    RunHandler([this] {
        qmPOP31.Close();
        qmSMTP1.Close();
    });
}

void TForm1::btnBrowseClick() {
    if (OpenDialog1->exec() == QDialog::Accepted && !OpenDialog1->selectedFiles().isEmpty())
        edtAttachment->setText(OpenDialog1->selectedFiles().constFirst());
}

void TForm1::ProgressHandler(TPersistent*, int64_t ABytesProceed, int64_t ATotalBytes) {
    FitBarRange(ABytesProceed, ATotalBytes);
    ProgressBar1->SetMax(int(ATotalBytes));
    ProgressBar1->SetPosition(int(ABytesProceed));
    const int percent = ProgressPercent(ProgressBar1->Position(), ProgressBar1->Max());
    const QString caption = QString::number(percent) + QStringLiteral(" %");
    ShowProgressCaption(caption);
    emit progressShown(ProgressBar1->Position(), ProgressBar1->Max(), caption);
}

void TForm1::PhaseHandler(TComponent*, TqmPhase APhase, uint32_t) {
    ShowPhase(QString::fromLatin1(PhaseText(APhase)));
}

void TForm1::ShowPhase(const QString& AText) {
    lblPhase->setText(AText);
    emit phaseShown(AText);
}

void TForm1::qmMailMessage1SaveAttachment(TqmMailMessage*, TqmAttachmentBody* ABody, std::string&,
                                          std::unique_ptr<TStream>&, bool&) {
    if (ABody)
        edtAttachment->setText(QString::fromStdString(ABody->FileName()));
}

void TForm1::qmMailMessage1EncodingProgress(TqmMailMessage*, TqmMessageBody*, int64_t, int64_t) {
    TqmMessageQueue::Current().ProcessMessages();
}

void TForm1::closeEvent(QCloseEvent* AEvent) {
    if (FTransferRunning) {
        // The window goes once the running handler has ended.
        FCloseAsked = true;
        btnStopClick();
        AEvent->ignore();
        return;
    }
    TqmDemoBaseForm::closeEvent(AEvent);
}
