/*
 * Sends the memo's text as mail or fetches a numbered message into the window, one transfer at a
 * time, with progress and phase shown on the way. Both directions run through RunTransfer, which
 * decides what an error or a Stop tells the user, and both open a client, run one step and close
 * it. User events can be handled while a transfer is still on the stack, so FTransferRunning
 * guards against a second one. FStopAsked and FCloseAsked carry the user's wish to the running
 * handler, which acts on them as it ends, and FPhase keeps the last reported phase for the error
 * text.
 */
#include "app/qmMainForm.h"

#include "app/qmSampleAttachment.h"
#include "app/qmSampleErrors.h"
#include "postgauge/core/qmExceptions.h"
#include "postgauge/core/qmMessageQueue.h"
#include "postgauge/mail/qmMailUtils.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace qm;

namespace {

// Lines of text the memo shows at the least.
constexpr int cMemoMinimumLines = 4;
// The largest Message number before a Receive has counted the mailbox.
constexpr int cMessageNumberLimit = 9999;
// The widest caption the percentage label takes.
constexpr const char* cFullPercent = "100 %";

// The parent owns the new widget and deletes it, so the pointers kept in the form need no delete.
template <class TWidget> TWidget* NewWidget(QWidget* AParent, const char* AName) {
    auto* widget = new TWidget(AParent);
    widget->setObjectName(QString::fromLatin1(AName));
    return widget;
}

// ACaption with its Alt-mnemonic marked by "&".
QLabel* NewLabel(QWidget* AParent, const char* AName, const char* ACaption) {
    auto* label = NewWidget<QLabel>(AParent, AName);
    label->setText(QString::fromLatin1(ACaption));
    return label;
}

QLineEdit* NewEdit(QWidget* AParent, const char* AName, const QString& AText) {
    auto* edit = NewWidget<QLineEdit>(AParent, AName);
    edit->setText(AText);
    return edit;
}

QPushButton* NewButton(QWidget* AParent, const char* AName, const char* ACaption) {
    auto* button = NewWidget<QPushButton>(AParent, AName);
    button->setText(QString::fromLatin1(ACaption));
    button->setAutoDefault(false);
    return button;
}

// A layout without margins of its own, inside a row of the form's layout.
QHBoxLayout* NewRow() {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    return row;
}

// Multipart bodies are searched recursively, so a text/html part is found also when it sits in a
// multipart inside another multipart. Other kinds of body are passed over, and a message without
// bodies gives false.
bool HasHtmlBody(const TqmMessageBodies& ABodies) {
    for (int i = 0; i < ABodies.Count(); ++i) {
        const TqmMessageBody& body = ABodies[i];
        if (const auto* text = dynamic_cast<const TqmTextBody*>(&body)) {
            if (IsSameText(text->ContentType(), "text/html"))
                return true;
        } else if (const auto* multipart = dynamic_cast<const TqmMultipartBody*>(&body)) {
            if (HasHtmlBody(multipart->Bodies()))
                return true;
        }
    }
    return false;
}

std::string Utf8(const QString& AText) {
    return AText.toStdString();
}

// The memo's lines joined by CRLF.
std::string MemoText(const QPlainTextEdit& AMemo) {
    std::string text = Utf8(AMemo.toPlainText());
    std::string joined;
    // The extra sixteenth leaves room for one line break per 16 bytes: 1600 bytes reserve 1700,
    // enough for 100 added carriage returns without a reallocation.
    joined.reserve(text.size() + text.size() / 16);
    // Going byte by byte cannot split a character, because in UTF-8 the value of '\n' does not
    // occur inside a multi-byte sequence. "a\nb" becomes "a\r\nb", and no line end is added after
    // the last line.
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
    // With 3,000,000,000 of 6,000,000,000, two halvings give 750,000,000 of 1,500,000,000, which
    // fits and is still 50 %. Only the total is tested, so the position fits as long as it does
    // not exceed the total.
    while (ATotalBytes > std::numeric_limits<int32_t>::max()) {
        ATotalBytes >>= 1;
        ABytesProceed >>= 1;
    }
}

// Marks a transfer as running, and shows the window busy, for as long as it is
// in scope.
class TqmRunningScope {
public:
    TqmRunningScope(bool& AFlag, std::function<void(bool)> AShowBusy)
        : FFlag(AFlag), FShowBusy(std::move(AShowBusy)) {
        FFlag = true;
        FShowBusy(true);
    }
    // This runs also while an exception unwinds, so the flag is cleared and the buttons are usable
    // again before RunHandler shows its error box.
    ~TqmRunningScope() {
        FFlag = false;
        FShowBusy(false);
    }
    // A copy would clear the flag at its own end, while the transfer is still running.
    TqmRunningScope(const TqmRunningScope&) = delete;
    TqmRunningScope& operator=(const TqmRunningScope&) = delete;

private:
    // Refers to the owner's flag itself, so the scope must end before the owner does.
    bool& FFlag;
    std::function<void(bool)> FShowBusy;
};

// A document that loads no resource: QTextDocument itself would read a local
// file that a received text names, whatever its browser says.
class TqmInertDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    // An invalid QVariant means that there is no such resource, so a picture named in the text is
    // not loaded.
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

// Runs AStep on an open client and closes the client in every case.
template <class TClient, class TStep> void OpenAndRun(TClient& AClient, TStep&& AStep) {
    // Open stands outside the try block, so a failure to open goes to the caller without a Close
    // here.
    AClient.Open();
    try {
        AStep();
    } catch (...) {
        AClient.Close();
        throw;
    }
    // This Close is outside the try block as well: an error while closing after a successful step
    // reaches the caller and does not lead to a second Close.
    AClient.Close();
}

} // namespace

// An empty range gives 0 instead of a division by zero. In the default rounding mode halves go to
// the even neighbour, so 1 of 8 (12.5) gives 12 and 3 of 8 (37.5) gives 38. The result is not
// clamped to 100.
int ProgressPercent(int APosition, int AMaximum) {
    if (AMaximum == 0)
        return 0;
    return int(std::nearbyint(double(APosition) / double(AMaximum) * 100.0));
}

TqmMessageBrowser::TqmMessageBrowser(QWidget* AParent) : QTextBrowser(AParent) {
    setDocument(new TqmInertDocument(this));
    // A document of one's own starts with the application's font, not the window's.
    document()->setDefaultFont(font());
    // With both settings off, a click on a link neither replaces the shown message nor starts
    // another program.
    setOpenLinks(false);
    setOpenExternalLinks(false);
}

// The order matters: the layout, keyboard and component steps use the controls made first, and
// ShowBusy(false) at the end sets the idle state of the buttons.
TForm1::TForm1(QWidget* AParent) : TqmDemoBaseForm(AParent) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Post Gauge - Sample"));
    CreateControls();
    CreateLayout();
    SetUpKeyboard();
    SetUpComponents();
    ShowBusy(false);
}

// The clients are closed while the form's members and controls still exist, because their
// callbacks call back into this form.
TForm1::~TForm1() {
    qmPOP31.Close();
    qmSMTP1.Close();
}

void TForm1::CreateControls() {
    QWidget* panel = pnlMain;
    Label1 = NewLabel(panel, "Label1", "&Server");
    Label2 = NewLabel(panel, "Label2", "&User");
    Label3 = NewLabel(panel, "Label3", "&Password");
    Label4 = NewLabel(panel, "Label4", "&From");
    Label5 = NewLabel(panel, "Label5", "&To");
    Message = NewLabel(panel, "Message", "&Message");
    Label6 = NewLabel(panel, "Label6", "&Attachment");
    lblProgress = NewWidget<QLabel>(panel, "lblProgress");
    // Wide enough for any percentage, so the bar beside it does not move.
    lblProgress->setMinimumWidth(
        lblProgress->fontMetrics().horizontalAdvance(QString::fromLatin1(cFullPercent)));
    lblPhase = NewWidget<QLabel>(panel, "lblPhase");
    // A line high also while empty, so the window keeps its layout as phases come and go.
    lblPhase->setMinimumHeight(lblPhase->fontMetrics().height());
    lblMessageNumber = NewLabel(panel, "lblMessageNumber", "Messa&ge");

    edtServer = NewEdit(panel, "edtServer", QStringLiteral("localhost"));
    edtUser = NewEdit(panel, "edtUser", QString::fromLatin1(SDefaultUser));
    edtPassword = NewEdit(panel, "edtPassword", QString::fromLatin1(SDefaultPassword));
    edtPassword->setEchoMode(QLineEdit::Password);
    // Qt takes the masking character as a Unicode number; 42 is the asterisk.
    edtPassword->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    edtFrom = NewEdit(panel, "edtFrom", QString::fromLatin1(SDefaultAddress));
    edtTo = NewEdit(panel, "edtTo", QString::fromLatin1(SDefaultAddress));
    stkBody = NewWidget<QStackedWidget>(panel, "stkBody");
    memBody = NewWidget<QPlainTextEdit>(stkBody, "memBody");
    memBody->setPlainText(QStringLiteral("Message text follows here"));
    memBody->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Room for the text lines plus the frame and the document margin above and below them. With a
    // line spacing of 14, a frame of 1 and a margin of 4 that is 56 + 2 + 8 = 66 pixels.
    memBody->setMinimumHeight(cMemoMinimumLines * memBody->fontMetrics().lineSpacing() +
                              2 * memBody->frameWidth() +
                              2 * int(memBody->document()->documentMargin()));
    brwBody = NewWidget<TqmMessageBrowser>(stkBody, "brwBody");
    brwBody->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    brwBody->setToolTip(QStringLiteral("Type to edit the message's text"));
    // The first page added to a stack becomes the current one, so the form starts with the
    // editable memo.
    stkBody->addWidget(memBody);
    stkBody->addWidget(brwBody);
    edtAttachment = NewEdit(panel, "edtAttachment", QString::fromLatin1(SDefaultAttachment));

    btnBrowse = NewButton(panel, "btnBrowse", "...");
    btnBrowse->setToolTip(QStringLiteral("Choose the attachment"));
    btnBrowse->setAccessibleName(QStringLiteral("Browse"));
    btnSend = NewButton(panel, "btnSend", "Sen&d");
    btnReceive = NewButton(panel, "btnReceive", "&Receive");
    btnStop = NewButton(panel, "btnStop", "St&op");
    spnMessageNumber = NewWidget<QSpinBox>(panel, "spnMessageNumber");
    // Until a Receive has counted the mailbox.
    spnMessageNumber->setRange(1, cMessageNumberLimit);
    spnMessageNumber->setValue(1);
    ProgressBar1 = NewWidget<TqmProgressBar>(panel, "ProgressBar1");
    // No transfer has reported a size yet; ProgressPercent answers 0 for this maximum.
    ProgressBar1->SetMax(0);

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);

    connect(btnSend, &QPushButton::clicked, this, &TForm1::btnSendClick);
    connect(btnReceive, &QPushButton::clicked, this, &TForm1::btnReceiveClick);
    connect(btnStop, &QPushButton::clicked, this, &TForm1::btnStopClick);
    connect(btnBrowse, &QPushButton::clicked, this, &TForm1::btnBrowseClick);
}

void TForm1::CreateLayout() {
    auto* fields = new QFormLayout(pnlMain);
    fields->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    fields->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    fields->setRowWrapPolicy(QFormLayout::DontWrapRows);
    fields->addRow(Label1, edtServer);
    fields->addRow(Label2, edtUser);
    fields->addRow(Label3, edtPassword);
    fields->addRow(Label4, edtFrom);
    fields->addRow(Label5, edtTo);
    fields->addRow(Message, stkBody);

    QHBoxLayout* attachment = NewRow();
    attachment->addWidget(edtAttachment, 1);
    // A square button beside the edit, as high as the edit.
    const int browseSide = std::max(edtAttachment->sizeHint().height(),
                                    btnBrowse->fontMetrics().horizontalAdvance(btnBrowse->text()) +
                                        btnBrowse->fontMetrics().height());
    // An edit 21 high, a caption 9 wide and a font 13 high give max(21, 9 + 13) = 22, so the
    // caption has room even beside a low edit.
    btnBrowse->setFixedSize(browseSide, browseSide);
    attachment->addWidget(btnBrowse);
    fields->addRow(Label6, attachment);

    QHBoxLayout* buttons = NewRow();
    for (QPushButton* button : {btnSend, btnReceive, btnStop}) {
        button->setMinimumWidth(std::max(75, button->sizeHint().width()));
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    buttons->addWidget(lblMessageNumber);
    buttons->addWidget(spnMessageNumber);
    lblMessageNumber->setBuddy(spnMessageNumber);
    // The row count is one past the last row, so this appends a new one. Using only the field
    // column lines the buttons up with the edits above; the phase label below is placed the same
    // way.
    fields->setLayout(fields->rowCount(), QFormLayout::FieldRole, buttons);

    fields->addRow(lblProgress, ProgressBar1);
    fields->setWidget(fields->rowCount(), QFormLayout::FieldRole, lblPhase);

    // The memo takes the height the window gains.
    QSizePolicy grows = stkBody->sizePolicy();
    grows.setVerticalStretch(1);
    grows.setVerticalPolicy(QSizePolicy::Expanding);
    stkBody->setSizePolicy(grows);

    // One width for the captions, so a narrow one is never measured short.
    int captionWidth = 0;
    // The widest caption must be known before the width is applied, hence two passes over the same
    // labels.
    for (QLabel* label : {Label1, Label2, Label3, Label4, Label5, Message, Label6, lblProgress})
        captionWidth = std::max(captionWidth, label->sizeHint().width());
    for (QLabel* label : {Label1, Label2, Label3, Label4, Label5, Message, Label6, lblProgress})
        label->setMinimumWidth(captionWidth);

    const QList<QPair<QLabel*, QWidget*>> buddies = {
        {Label1, edtServer}, {Label2, edtUser},  {Label3, edtPassword},  {Label4, edtFrom},
        {Label5, edtTo},     {Message, memBody}, {Label6, edtAttachment}};
    // A buddy receives the focus when the label's Alt key is pressed. Message starts with the
    // memo, which matches the stack's first page, and follows the stack from then on.
    for (const auto& [label, field] : buddies)
        label->setBuddy(field);
    // Alt+M goes to the text shown, the memo or the received HTML text.
    connect(stkBody, &QStackedWidget::currentChanged, this,
            [this] { Message->setBuddy(stkBody->currentWidget()); });
}

void TForm1::SetUpKeyboard() {
    // Tab leaves the message text instead of going into it.
    memBody->setTabChangesFocus(true);
    brwBody->setTabChangesFocus(true);
    // The browser's events now pass through eventFilter before the browser handles them.
    brwBody->installEventFilter(this);
    // Enter in a one-line field sends, as in a dialog with Send as its default.
    btnSend->setDefault(true);
    // Enter goes through the button's click() and not straight to Send, so it does nothing while a
    // transfer has the button disabled.
    for (QLineEdit* edit : {edtServer, edtUser, edtPassword, edtFrom, edtTo, edtAttachment})
        connect(edit, &QLineEdit::returnPressed, btnSend, &QPushButton::click);
    const QList<QWidget*> order = {edtServer,  edtUser, edtPassword,     edtFrom,   edtTo,
                                   memBody,    brwBody, edtAttachment,   btnBrowse, btnSend,
                                   btnReceive, btnStop, spnMessageNumber};
    // setTabOrder links only two widgets, so the chain is built from neighbouring pairs. Tab
    // passes over the hidden text page and the disabled buttons by itself.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void TForm1::SetUpComponents() {
    // Both clients share these two callbacks, and so one bar and one phase label. That works
    // because CheckNotInProgress refuses a second transfer while one is running.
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

// Send and Receive call this first, before they change the form or the message, so a refused
// second transfer leaves the running one untouched.
void TForm1::CheckNotInProgress() {
    // A client is not yet active while it connects; the running handler counts too.
    if (qmSMTP1.Active() || qmPOP31.Active() || FTransferRunning)
        throw EqmError(SInProgress);
}

void TForm1::ShowBusy(bool ABusy) {
    // The focus must be noted before the buttons are disabled, because Qt moves it away from a
    // widget that becomes disabled. For the same reason it is given back only after they are
    // enabled again.
    if (ABusy)
        FFocusBeforeBusy = QApplication::focusWidget();
    btnSend->setEnabled(!ABusy);
    btnReceive->setEnabled(!ABusy);
    btnStop->setEnabled(ABusy);
    // A button that lost the focus by being disabled gets it back.
    if (!ABusy && FFocusBeforeBusy && FFocusBeforeBusy->isEnabled() &&
        QApplication::focusWidget() != FFocusBeforeBusy && isActiveWindow())
        FFocusBeforeBusy->setFocus(Qt::OtherFocusReason);
}

// The bar keeps the maximum of the previous transfer until ProgressHandler sets a new one.
void TForm1::ResetProgress() {
    ProgressBar1->SetPosition(0);
    ShowProgressCaption(QString());
}

void TForm1::ShowProgressCaption(const QString& ACaption) {
    lblProgress->setText(ACaption);
}

void TForm1::btnSendClick() {
    RunTransfer([this] { Send(); });
}

void TForm1::btnReceiveClick() {
    RunTransfer([this] { Receive(); });
}

// ATransfer raises and clears FTransferRunning itself, through its TqmRunningScope. Errors leave
// the inner function as exceptions with the wording chosen here, and the surrounding RunHandler
// shows them.
void TForm1::RunTransfer(const std::function<void()>& ATransfer) {
    RunHandler([this, &ATransfer] {
        // Read before ATransfer starts, so true means that this call came in while another
        // transfer is still on the stack. Such a call must not reset the stop flag, the phase or
        // the label, which belong to the outer transfer.
        const bool nested = FTransferRunning;
        if (!nested) {
            FStopAsked = false;
            FPhase = phNone;
        }
        try {
            ATransfer();
        } catch (const EqmError& error) {
            // The socket (or TLS) error a Stop brings says nothing to the user;
            // a message the server may have taken says so in its own words.
            if (nested)
                throw;
            // Without a Stop the error is real. If the server refused, the text is built from the
            // last phase, which FPhase still holds after the label is cleared; other errors are
            // rethrown unchanged, with their own type.
            if (!FStopAsked) {
                ShowPhase(QString());
                const auto* refusal = dynamic_cast<const EqmTcpClientError*>(&error);
                if (refusal && IsServerRefusal(*refusal))
                    throw EqmError(ServerRefusalText(FPhase, *refusal), refusal->ErrorCode());
                throw;
            }
            // After a Stop the label keeps the stopped text, and the error that closing the
            // connection caused is replaced by the same words, unless its code says that the
            // outcome is unconfirmed.
            ShowPhase(QString::fromLatin1(SStopped));
            if (error.ErrorCode() == cStoppedUnconfirmed)
                throw;
            throw EqmError(SStopped);
        } catch (...) {
            // Exceptions of other types keep their own message, and the phase label is cleared
            // only by the outer call.
            if (!nested)
                ShowPhase(QString());
            throw;
        }
        if (!nested)
            ShowPhase(QString());
    });
    // For the outer call the flag is down by now, whether the transfer succeeded or failed; for a
    // nested call it is still up, so the close waits for the outer one. The zero timer lets this
    // handler return before the window closes.
    if (!FTransferRunning && FCloseAsked)
        QTimer::singleShot(0, this, &QWidget::close);
}

void TForm1::Send() {
    CheckNotInProgress();
    const std::string attachment = Utf8(edtAttachment->text());
    // Refused here, before a connection is made for nothing.
    if (!attachment.empty())
        CheckAttachmentReadable(attachment);
    {
        // The block around this guard ends before ShowDone, so the window is no longer busy while
        // the final box is open.
        const TqmRunningScope running(FTransferRunning, [this](bool ABusy) { ShowBusy(ABusy); });
        const std::string text = MemoText(*memBody);
        const std::string html = "<html><body><p>" + text + "</p></body></html>";
        std::vector<std::string> attachments;
        if (!attachment.empty())
            attachments.push_back(attachment);
        qmMailMessage1.BuildMessage(text, html, {}, attachments);
        qmMailMessage1.SetSubject("Message Subject");
        qmMailMessage1.From().SetFullAddress(Utf8(edtFrom->text()));
        qmMailMessage1.ToList().SetEmailAddresses(Utf8(edtTo->text()));
        ResetProgress();
        qmSMTP1.SetServer(Utf8(edtServer->text()));
        qmSMTP1.SetUserName(Utf8(edtUser->text()));
        qmSMTP1.SetPassword(Utf8(edtPassword->text()));
        // The connection is opened only once the message is complete, so an error while building
        // it costs no connection.
        OpenAndRun(qmSMTP1, [this] { qmSMTP1.Send(&qmMailMessage1); });
    }
    ShowDone();
}

void TForm1::Receive() {
    CheckNotInProgress();
    {
        const TqmRunningScope running(FTransferRunning, [this](bool ABusy) { ShowBusy(ABusy); });
        ResetProgress();
        qmPOP31.SetServer(Utf8(edtServer->text()));
        qmPOP31.SetUserName(Utf8(edtUser->text()));
        qmPOP31.SetPassword(Utf8(edtPassword->text()));
        OpenAndRun(qmPOP31, [this] {
            // The number is read before the maximum changes, because lowering the maximum also
            // lowers the box's value. With 9 chosen and 3 messages the box drops to 3, but number
            // stays 9 and the user is told so, instead of getting message 3.
            const int number = spnMessageNumber->value();
            const int count = qmPOP31.MessageCount();
            // An empty mailbox still leaves the valid range 1 to 1. The errors thrown below pass
            // through OpenAndRun, which closes the client.
            spnMessageNumber->setMaximum(std::max(1, count));
            if (count == 0)
                throw EqmError(SNoMessages);
            if (number > count)
                throw EqmError(SNoSuchMessage);
            // The form is filled only after Retrieve has returned, so if it fails, the addresses
            // and the text keep their previous content.
            qmPOP31.Retrieve(number, &qmMailMessage1);
            edtFrom->setText(QString::fromStdString(qmMailMessage1.From().FullAddress()));
            edtTo->setText(QString::fromStdString(qmMailMessage1.ToList().EmailAddresses()));
            ShowReceivedText();
        });
    }
    ShowDone();
}

void TForm1::ShowDone() {
    // The caption is set directly and not computed from the bar, so it reads 100 % even if the
    // last progress report fell short. An exception in the transfer skips this method.
    ShowProgressCaption(QString::fromLatin1(cFullPercent));
    // The last phase ("Closing...") is over while the box shows.
    ShowPhase(QString());
    MessageBoxes().ShowMessage(this, QString::fromLatin1(SDone));
}

// Plain text goes into the memo alone. HTML goes into the browser for display and, as extracted
// text, into the memo, because Send reads only the memo.
void TForm1::ShowReceivedText() {
    const QString text = LinesText(qmMailMessage1.MessageText());
    if (!HasHtmlBody(qmMailMessage1.Bodies())) {
        memBody->setPlainText(text);
        stkBody->setCurrentWidget(memBody);
        return;
    }
    brwBody->setHtml(text);
    // The memo holds the readable text, for an edit or a send that follows.
    memBody->setPlainText(brwBody->toPlainText());
    // Checked before the page changes, since the stack hides the memo and a hidden widget loses
    // the focus.
    const bool hadFocus = memBody->hasFocus();
    stkBody->setCurrentWidget(brwBody);
    if (hadFocus)
        brwBody->setFocus(Qt::OtherFocusReason);
}

// No text is copied here: ShowReceivedText has already put the readable text into the memo.
void TForm1::ShowMemo() {
    const bool hadFocus = brwBody->hasFocus();
    stkBody->setCurrentWidget(memBody);
    if (hadFocus)
        memBody->setFocus(Qt::OtherFocusReason);
}

bool TForm1::eventFilter(QObject* AWatched, QEvent* AEvent) {
    if (AWatched != brwBody)
        return TqmDemoBaseForm::eventFilter(AWatched, AEvent);
    // Typing into the received text, or a double click, goes back to the memo
    // and edits the text there; copying (Ctrl+C) and moving around stay.
    if (AEvent->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(AEvent);
        const bool command = key->modifiers() & (Qt::ControlModifier | Qt::AltModifier);
        // Returning false leaves the key to the browser. This covers Ctrl and Alt combinations,
        // keys without text such as the arrows, and control characters such as Tab or Enter.
        if (command || key->text().isEmpty() || !key->text().at(0).isPrint())
            return false;
        ShowMemo();
        // The typed character is passed on, so it is not lost in the switch: typing "a" shows the
        // memo and inserts the "a" there. Returning true keeps the browser from handling the same
        // key.
        QCoreApplication::sendEvent(memBody, key);
        return true;
    }
    if (AEvent->type() == QEvent::MouseButtonDblClick) {
        ShowMemo();
        return true;
    }
    return false;
}

void TForm1::btnStopClick() {
    // Set before the clients are closed, because closing is what makes the running transfer fail,
    // and RunTransfer then looks at this flag. RunHandler is used here since RunTransfer treats
    // its argument as a transfer.
    FStopAsked = FTransferRunning;
    RunHandler([this] {
        qmPOP31.Close();
        qmSMTP1.Close();
    });
}

void TForm1::btnBrowseClick() {
    // A cancelled dialog leaves the attachment field as it was.
    if (OpenDialog1->exec() == QDialog::Accepted && !OpenDialog1->selectedFiles().isEmpty())
        edtAttachment->setText(OpenDialog1->selectedFiles().constFirst());
}

void TForm1::ProgressHandler(TPersistent*, int64_t ABytesProceed, int64_t ATotalBytes) {
    // Scaling comes first, so that the casts to int below stay in range. A report of 512 of 2048
    // then shows "25 %"; the percentage and the signal use the values read back from the bar, so
    // they agree with it.
    FitBarRange(ABytesProceed, ATotalBytes);
    ProgressBar1->SetMax(int(ATotalBytes));
    ProgressBar1->SetPosition(int(ABytesProceed));
    const int percent = ProgressPercent(ProgressBar1->Position(), ProgressBar1->Max());
    const QString caption = QString::number(percent) + QStringLiteral(" %");
    ShowProgressCaption(caption);
    emit progressShown(ProgressBar1->Position(), ProgressBar1->Max(), caption);
}

void TForm1::PhaseHandler(TComponent*, TqmPhase APhase, uint32_t) {
    // Kept apart from the label, which RunTransfer clears before it words a server's refusal.
    FPhase = APhase;
    ShowPhase(QString::fromLatin1(PhaseText(APhase)));
}

void TForm1::ShowPhase(const QString& AText) {
    lblPhase->setText(AText);
    // Emitted for an empty text too, so a listener also learns that the phase has been cleared.
    emit phaseShown(AText);
}

void TForm1::qmMailMessage1SaveAttachment(TqmMailMessage*, TqmAttachmentBody* ABody, std::string&,
                                          std::unique_ptr<TStream>&, bool&) {
    // Only the name is shown; the file name, data and handled arguments stay as they were passed
    // in.
    if (ABody)
        edtAttachment->setText(QString::fromStdString(ABody->FileName()));
}

// Handling waiting events here keeps the window painted and Stop usable while an attachment is
// encoded. It also means that handlers of this form can run inside a transfer, which is what
// FTransferRunning and the nested case in RunTransfer are for.
void TForm1::qmMailMessage1EncodingProgress(TqmMailMessage*, TqmMessageBody*, int64_t, int64_t) {
    TqmMessageQueue::Current().ProcessMessages();
}

// Closing during a transfer takes two passes. The first notes the wish, stops the clients and
// refuses the event; when the transfer has unwound, RunTransfer posts a new close(), which finds
// the flag down and reaches the base class.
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
