// The window as built: its layout at its sizes and at twice the pixel ratio,
// captions, initial contents, the keyboard, the boxes' size, the logo strip's
// support page and the file dialog.

#include "qmSampleTestUtils.h"

#include "support/qmPeer.h"

#include <QDesktopServices>
#include <QImage>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QTest>
#include <QUrl>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

using namespace qm;

namespace {

// Pairs an objectName with the text its widget must show. The opening test finds the widget by
// that string below pnlMain and compares what TextOf returns, so renaming an object breaks the
// lookup even when the C++ member keeps its name.
struct TqmControl {
    const char* Name;
    const char* Text; // caption (without its "&") or initial contents
};

// The message number box and lblPhase have no row: the first is a spin box, which TextOf cannot
// read, and both are checked at the end of the opening test. The password row works because
// QLineEdit::text() returns the real contents whatever the echo mode.
const TqmControl cControls[] = {
    {"Label1", "Server"},
    {"Label2", "User"},
    {"Label3", "Password"},
    {"Label4", "From"},
    {"Label5", "To"},
    {"Message", "Message"},
    {"Label6", "Attachment"},
    {"lblProgress", ""},
    {"edtServer", "localhost"},
    {"edtUser", "NorvaneTester"},
    {"edtPassword", "quintalmoors"},
    {"edtFrom", "NorvaneTester@localhost"},
    {"edtTo", "NorvaneTester@localhost"},
    {"memBody", "Message text follows here"},
    {"edtAttachment", "PostGauge.zip"},
    {"btnBrowse", "..."},
    {"btnSend", "Send"},
    {"btnReceive", "Receive"},
    {"btnStop", "Stop"},
    {"lblMessageNumber", "Message"},
};

// Tries the widget classes in turn. An unsupported widget gives a marker instead of an empty
// string, which would otherwise pass for the expected text of lblProgress.
QString TextOf(QWidget* AWidget) {
    QString text;
    if (auto* label = qobject_cast<QLabel*>(AWidget))
        text = label->text();
    else if (auto* edit = qobject_cast<QLineEdit*>(AWidget))
        text = edit->text();
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(AWidget))
        text = memo->toPlainText();
    else if (auto* button = qobject_cast<QPushButton*>(AWidget))
        text = button->text();
    else
        return QStringLiteral("<no text>");
    // Ampersands go from contents as well as captions, so an expected text that holds one could
    // not match.
    return text.remove(QLatin1Char('&'));
}

// AX and AY count pixels of the image, not of the window: callers multiply window positions by the
// picture's device pixel ratio first.
bool IsButtonFace(const QImage& AImage, int AX, int AY) {
    return AImage.pixelColor(AX, AY) == QColor(240, 240, 240);
}

// The controls a user sees, each on its own.
std::vector<QWidget*> VisibleControls(TForm1& AForm) {
    // stkBody stands for both of its pages, memBody and brwBody, which share one place. The panels
    // are left out because a container always intersects the controls inside it.
    return {AForm.imLogoLeft,       AForm.imLogoMiggle, AForm.imLogoRight,
            AForm.Label1,           AForm.Label2,       AForm.Label3,
            AForm.Label4,           AForm.Label5,       AForm.Message,
            AForm.Label6,           AForm.lblProgress,  AForm.lblPhase,
            AForm.edtServer,        AForm.edtUser,      AForm.edtPassword,
            AForm.edtFrom,          AForm.edtTo,        AForm.stkBody,
            AForm.edtAttachment,    AForm.btnBrowse,    AForm.btnSend,
            AForm.btnReceive,       AForm.btnStop,      AForm.lblMessageNumber,
            AForm.spnMessageNumber, AForm.ProgressBar1};
}

// Brings controls with different parents into one coordinate system, without which their
// rectangles could not be compared. With pnlMain at y = 78, a control at y = 10 in that panel gets
// y = 88. AForm must be an ancestor of AWidget, as mapTo requires.
QRect OnForm(TForm1& AForm, QWidget* AWidget) {
    return QRect(AWidget->mapTo(&AForm, QPoint(0, 0)), AWidget->size());
}

// Every control lies inside the window, is not squeezed below what it needs
// to show itself, and overlaps no other; each label is centred on its field.
void ExpectLaidOut(TForm1& AForm) {
    const std::vector<QWidget*> controls = VisibleControls(AForm);
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_TRUE(control->isVisible());
        const QRect rect = OnForm(AForm, control);
        if (rect.isEmpty())
            continue; // the stretched middle of the logo strip may vanish
        EXPECT_TRUE(AForm.rect().contains(rect))
            << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
        // A minimum size set on the control stands for its hint, as in a layout.
        const QSize hint = control->minimumSizeHint();
        // Width and height are decided separately: a minimum of 0 means none was set, so the hint
        // counts in that direction. A widget without a hint reports -1, which any size satisfies.
        const QSize needed(control->minimumWidth() > 0 ? control->minimumWidth() : hint.width(),
                           control->minimumHeight() > 0 ? control->minimumHeight() : hint.height());
        EXPECT_GE(rect.width(), needed.width());
        EXPECT_GE(rect.height(), needed.height());
        // Only labels without a picture are measured here, since the size hint of a label with a
        // pixmap follows the picture and not a caption.
        if (auto* label = qobject_cast<QLabel*>(control); label && label->pixmap().isNull()) {
            EXPECT_GE(rect.width(), label->sizeHint().width()) << "the caption is cut";
        }
    }
    // Takes each pair once. Neighbours may touch: a QRect of width 406 at x = 0 ends at 405, so
    // one that starts at 406 does not intersect it.
    for (size_t i = 0; i < controls.size(); ++i)
        for (size_t j = i + 1; j < controls.size(); ++j)
            EXPECT_FALSE(OnForm(AForm, controls[i]).intersects(OnForm(AForm, controls[j])))
                << controls[i]->objectName().toStdString() << " overlaps "
                << controls[j]->objectName().toStdString();

    const std::pair<QWidget*, QWidget*> rows[] = {
        {AForm.Label1, AForm.edtServer},
        {AForm.Label2, AForm.edtUser},
        {AForm.Label3, AForm.edtPassword},
        {AForm.Label4, AForm.edtFrom},
        {AForm.Label5, AForm.edtTo},
        {AForm.Label6, AForm.edtAttachment},
        {AForm.lblProgress, AForm.ProgressBar1},
        {AForm.lblMessageNumber, AForm.spnMessageNumber},
    };
    for (const auto& [label, field] : rows) {
        SCOPED_TRACE(label->objectName().toStdString());
        // One pixel of tolerance covers the integer rounding of QRect::center(). A field at y
        // 0..19 has its centre at 9, while a 13-pixel label placed at y 4..16 has it at 10,
        // although no better position exists.
        EXPECT_LE(std::abs(OnForm(AForm, label).center().y() - OnForm(AForm, field).center().y()),
                  1);
    }
    // The captions of the fields stand in one column, the fields in another.
    EXPECT_EQ(OnForm(AForm, AForm.Label1).left(), OnForm(AForm, AForm.Label6).left());
    EXPECT_EQ(OnForm(AForm, AForm.edtServer).left(), OnForm(AForm, AForm.stkBody).left());
    EXPECT_EQ(OnForm(AForm, AForm.edtServer).left(), OnForm(AForm, AForm.btnSend).left());
}

// Resizing a shown window only queues part of the work; processing the events lets the layouts
// settle before geometry is read. Qt raises a size below the window's minimum to that minimum,
// which the layout test uses by asking for 1 x 1.
void ShowAndLayOut(TForm1& AForm, const QSize& ASize) {
    AForm.show();
    AForm.resize(ASize);
    QCoreApplication::processEvents();
}

} // namespace

// Application must stay declared before Form: members are built in order of declaration, and Qt
// aborts when a widget is created before the QApplication. Googletest builds a new fixture for
// each test, so each one starts with a fresh window.
class SampleWindow : public testing::Test {
protected:
    QApplication& Application = SampleApplication();
    TForm1 Form;
};

TEST_F(SampleWindow, OpensAtItsSizeWithItsCaptionsAndContents) {
    Form.show();
    QCoreApplication::processEvents();
    const QImage shot = Form.grab().toImage();
    // Saved ahead of the checks, so the picture exists even when an ASSERT further down ends the
    // test early.
    const std::string png = std::string(QM_BINARY_DIR) + "/postgauge-sample-window.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(png), "PNG")) << png;

    EXPECT_EQ(Form.size(), QSize(639, 480));
    EXPECT_EQ(Form.windowTitle(), QStringLiteral("Post Gauge - Sample"));
    EXPECT_EQ(Form.pnlLogo->geometry(), QRect(0, 0, 639, 78));
    // The panels fill the window between them: 78 + 402 = 480.
    EXPECT_EQ(Form.pnlMain->geometry(), QRect(0, 78, 639, 402));
    EXPECT_EQ(Form.imLogoLeft->geometry(), QRect(0, 0, 406, 78));
    // The three pictures tile the strip without a gap: 406 + 24 = 430, where the right one starts,
    // and 430 + 209 = 639, the window's width.
    EXPECT_EQ(Form.imLogoMiggle->geometry(), QRect(406, 0, 24, 78));
    EXPECT_EQ(Form.imLogoRight->geometry(), QRect(430, 0, 209, 78));
    // The logo strip is drawn, the main panel has the button face.
    const qreal ratio = shot.devicePixelRatio();
    // The sample points are in window units: x = 200 falls in the left picture, x = 415 in the
    // middle one (406 to 429), and y = 78 + 5 just inside the main panel. At ratio 2 the second
    // point is read at pixel (830, 80).
    EXPECT_FALSE(IsButtonFace(shot, int(200 * ratio), int(40 * ratio)));
    EXPECT_FALSE(IsButtonFace(shot, int(415 * ratio), int(40 * ratio)));
    EXPECT_TRUE(IsButtonFace(shot, int(5 * ratio), int((78 + 5) * ratio)));

    for (const TqmControl& control : cControls) {
        SCOPED_TRACE(control.Name);
        auto* widget = Form.pnlMain->findChild<QWidget*>(QString::fromLatin1(control.Name));
        // Has to be an ASSERT, because the pointer is dereferenced in the next lines.
        ASSERT_NE(widget, nullptr);
        EXPECT_TRUE(widget->isVisible());
        EXPECT_EQ(TextOf(widget), QString::fromLatin1(control.Text));
    }
    EXPECT_EQ(Form.stkBody->currentWidget(), Form.memBody);
    EXPECT_EQ(Form.spnMessageNumber->value(), 1);
    EXPECT_EQ(Form.lblPhase->text(), QString());
}

// Also run at twice the pixel ratio, in a process of its own (SampleLayoutAt2x).
class SampleLayout : public SampleWindow {
protected:
    void SetUp() override {
        // The variable is set by SampleLayoutAt2x for the process it starts. The checks prove that
        // the scaling took effect there; otherwise the run could pass at ratio 1 and show nothing.
        // A failed ASSERT in SetUp makes googletest skip the test body. Without the variable any
        // ratio is accepted.
        if (const char* ratio = std::getenv("QM_EXPECT_PIXEL_RATIO")) {
            ASSERT_EQ(Form.devicePixelRatio(), std::atoi(ratio));
            // The logo is drawn for the screen, not scaled up from one pixel in four.
            ASSERT_EQ(Form.imLogoLeft->pixmap().devicePixelRatio(), std::atoi(ratio));
        }
    }
};

TEST_F(SampleLayout, NothingOutsideTheWindowOrOverlappingAtItsSizes) {
    const QSize opened = Form.size();
    ShowAndLayOut(Form, opened);
    {
        SCOPED_TRACE("as opened");
        ExpectLaidOut(Form);
    }
    // Measured before the window is shrunk, as the reference for the growth checked at the end.
    const int memoAsOpened = Form.stkBody->height();

    ShowAndLayOut(Form, QSize(1, 1));
    EXPECT_EQ(Form.size(), Form.minimumSize()) << "the window shrinks below its minimum";
    EXPECT_GE(Form.minimumWidth(), 615);
    // Strictly less, so that the user can really make the window lower than it opens.
    EXPECT_LT(Form.minimumHeight(), opened.height());
    {
        SCOPED_TRACE("at the minimum size");
        ExpectLaidOut(Form);
    }
    const char* ratio = std::getenv("QM_EXPECT_PIXEL_RATIO");
    const std::string png = std::string(QM_BINARY_DIR) + "/postgauge-sample-minimum" +
                            (ratio ? std::string("@") + ratio + "x" : std::string()) + ".png";
    EXPECT_TRUE(Form.grab().save(QString::fromStdString(png), "PNG")) << png;

    // From 639 x 480 this gives 939 x 680. The whole 200 pixels of extra height must reach
    // stkBody, so no other row may stretch vertically.
    ShowAndLayOut(Form, opened + QSize(300, 200));
    {
        SCOPED_TRACE("enlarged");
        ExpectLaidOut(Form);
    }
    // The message box takes the height gained; the one-line fields the width.
    EXPECT_EQ(Form.stkBody->height(), memoAsOpened + 200);
    EXPECT_EQ(Form.edtServer->geometry().right(), Form.stkBody->geometry().right());
    EXPECT_GT(Form.edtServer->width(), Form.pnlMain->width() / 2);
}

// Qt reads QT_SCALE_FACTOR when the application object is created, so a process already running
// cannot switch; the test program starts itself again through /proc/self/exe, which is specific to
// Linux. The offscreen platform lets that process run without a display.
TEST(SampleLayoutAt2x, NothingOutsideTheWindowOrOverlappingAtScaleFactor2) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The dot in "SampleLayout.*" keeps this test, whose suite is SampleLayoutAt2x, out of the
    // selection; otherwise the program would start itself without end.
    const TqmToolResult run =
        RunTool({self, "--gtest_filter=SampleLayout.*:SampleWindow.OpensAtItsSize*"}, {},
                {"QT_SCALE_FACTOR=2", "QM_EXPECT_PIXEL_RATIO=2", "QT_QPA_PLATFORM=offscreen"},
                std::chrono::seconds(120));
    EXPECT_EQ(run.ExitCode, 0) << run.Output;
    // The exit code alone is not enough, since googletest also succeeds when a filter matches
    // nothing. The count covers one SampleLayout test and one SampleWindow test, so it must change
    // when a test is added to SampleLayout.
    EXPECT_NE(run.Output.find("[  PASSED  ] 2 tests"), std::string::npos) << run.Output;
}

TEST_F(SampleWindow, BoxesAreWideEnoughForTheirTitle) {
    QApplication::setApplicationDisplayName(QStringLiteral("Post Gauge - Sample"));
    for (const char* text :
         {SDone, "Login refused by the server\n535 5.7.8 Authentication failed"}) {
        SCOPED_TRACE(text);
        // The box is a child of Form but is owned by the unique_ptr, which deletes it at the end
        // of each pass; Qt then removes it from its parent, so Form does not delete it again.
        const std::unique_ptr<QMessageBox> box =
            TqmMessageBoxes::NewBox(&Form, QMessageBox::Information, QString::fromLatin1(text));
        // show() returns at once, whereas exec() would wait for the box to be closed and the
        // checks would not be reached.
        box->show();
        QCoreApplication::processEvents();
        EXPECT_EQ(box->windowTitle(), QStringLiteral("Post Gauge - Sample"));
        EXPECT_EQ(box->text(), QString::fromLatin1(text));
        // Plain text keeps Qt from interpreting markup that a server may send in its reply.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_GE(box->width(), TqmMessageBoxes::TitleWidth(*box));
        const std::string png = std::string(QM_BINARY_DIR) + "/postgauge-sample-box.png";
        EXPECT_TRUE(box->grab().save(QString::fromStdString(png), "PNG")) << png;
        // Guards the width check above, which would mean nothing if TitleWidth returned too
        // little: the result must exceed the bare title text measured in the box's font.
        EXPECT_GT(TqmMessageBoxes::TitleWidth(*box),
                  QFontMetrics(box->font()).horizontalAdvance(box->windowTitle()));
        box->close();
    }
}

class SampleKeyboard : public SampleWindow {
protected:
    void SetUp() override {
        Form.show();
        // QApplication::focusWidget() is null while no window of the application is active, so the
        // keyboard tests depend on this activation and on the wait for it.
        QApplication::setActiveWindow(&Form);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&Form));
    }

    // The controls that Tab visits from the Server field until it is back.
    std::vector<QWidget*> TabChain() {
        Form.edtServer->setFocus();
        std::vector<QWidget*> chain;
        // The limit ends the walk when focus never returns to the Server field, for instance when
        // a control swallows Tab. It must stay above the longest expected chain, 12 controls with
        // Stop enabled.
        for (int i = 0; i < 20; ++i) {
            QWidget* focused = QApplication::focusWidget();
            // Focus may sit on a child of the spin box; it is recorded as the spin box itself, so
            // the expected chains need only name that.
            if (focused && focused->parentWidget() == Form.spnMessageNumber)
                focused = Form.spnMessageNumber;
            // The empty check lets the starting visit to edtServer be recorded; the second visit
            // closes the circle and is not added.
            if (!chain.empty() && focused == Form.edtServer)
                break;
            chain.push_back(focused);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        return chain;
    }
};

TEST_F(SampleKeyboard, TabVisitsEveryFieldAndButtonInOrder) {
    TForm1& f = Form;
    const std::vector<QWidget*> idle = {f.edtServer, f.edtUser,    f.edtPassword,     f.edtFrom,
                                        f.edtTo,     f.memBody,    f.edtAttachment,   f.btnBrowse,
                                        f.btnSend,   f.btnReceive, f.spnMessageNumber};
    EXPECT_EQ(TabChain(), idle) << "Stop is disabled while idle";
    EXPECT_EQ(f.memBody->toPlainText(), QStringLiteral("Message text follows here"))
        << "Tab went into the text";

    f.btnStop->setEnabled(true);
    std::vector<QWidget*> withStop = idle;
    // Inserts ahead of the last entry, spnMessageNumber, so Stop is expected right after Receive.
    withStop.insert(withStop.end() - 1, f.btnStop);
    EXPECT_EQ(TabChain(), withStop);
    // The browser chain below is derived from the idle one, so Stop has to be out of the tab order
    // again.
    f.btnStop->setEnabled(false);

    // A received HTML text stands in the memo's place in the chain.
    f.stkBody->setCurrentWidget(f.brwBody);
    std::vector<QWidget*> withBrowser = idle;
    // Index 5 is the place of memBody in the idle list; the two must be kept in step when a field
    // is added before it.
    withBrowser[5] = f.brwBody;
    EXPECT_EQ(TabChain(), withBrowser);
}

TEST_F(SampleKeyboard, AltMnemonicsReachTheFieldsAndTheButtons) {
    TForm1& f = Form;
    const std::pair<Qt::Key, QWidget*> fields[] = {
        {Qt::Key_S, f.edtServer},     {Qt::Key_U, f.edtUser},
        {Qt::Key_P, f.edtPassword},   {Qt::Key_F, f.edtFrom},
        {Qt::Key_T, f.edtTo},         {Qt::Key_M, f.memBody},
        {Qt::Key_A, f.edtAttachment}, {Qt::Key_G, f.spnMessageNumber},
    };
    for (const auto& [key, field] : fields) {
        SCOPED_TRACE(field->objectName().toStdString());
        // Starts each pass from a control that is not among the targets, so a mnemonic that does
        // nothing cannot pass on focus left by the previous one.
        f.btnBrowse->setFocus();
        QTest::keyClick(QApplication::focusWidget(), key, Qt::AltModifier);
        QWidget* focused = QApplication::focusWidget();
        EXPECT_TRUE(focused == field || (focused && focused->parentWidget() == field));
    }
    f.stkBody->setCurrentWidget(f.brwBody);
    f.btnBrowse->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_M, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), f.brwBody) << "Alt+M goes to the text shown";
    f.stkBody->setCurrentWidget(f.memBody);

    // Every mnemonic of the window is its own.
    std::set<QString> keys;
    // Takes the raw captions, because QKeySequence::mnemonic needs the ampersand that TextOf
    // removes. btnBrowse is not listed, as its caption is just three dots.
    for (const QString& caption :
         {f.Label1->text(), f.Label2->text(), f.Label3->text(), f.Label4->text(), f.Label5->text(),
          f.Message->text(), f.Label6->text(), f.lblMessageNumber->text(), f.btnSend->text(),
          f.btnReceive->text(), f.btnStop->text()}) {
        const QKeySequence key = QKeySequence::mnemonic(caption);
        EXPECT_FALSE(key.isEmpty()) << caption.toStdString();
        // insert() reports false in second when the key is already in the set, so the caption
        // named in the failure is the later of the two that clash.
        EXPECT_TRUE(keys.insert(key.toString()).second) << caption.toStdString();
    }
    // Alt+O reaches Stop once a transfer runs.
    bool stopped = false;
    QObject::connect(f.btnStop, &QPushButton::clicked, [&stopped] { stopped = true; });
    // A disabled button does not react to its mnemonic, and Stop is disabled while idle.
    f.btnStop->setEnabled(true);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_O, Qt::AltModifier);
    // A mnemonic clicks the button after showing it pressed for a moment.
    EXPECT_TRUE(QTest::qWaitFor([&stopped] { return stopped; }, 2000));
}

TEST_F(SampleWindow, FontPasswordAndComponentSettings) {
    EXPECT_EQ(Form.font().family(), QStringLiteral("Tahoma"));
    EXPECT_EQ(Form.font().pixelSize(), 11);
    EXPECT_EQ(Form.edtPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Form.memBody->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(Form.ProgressBar1->Max(), 0);
    EXPECT_EQ(Form.qmSMTP1.TimeOut(), 10000);
    EXPECT_EQ(Form.qmPOP31.TimeOut(), 10000);
    EXPECT_EQ(Form.qmSMTP1.MailAgent(), "Norvane Internet Suite");
    // 25 and 110 are the standard ports of SMTP and POP3.
    EXPECT_EQ(Form.qmSMTP1.Port(), 25);
    EXPECT_EQ(Form.qmPOP31.Port(), 110);
    EXPECT_FALSE(Form.qmSMTP1.UseSasl());
    EXPECT_EQ(Form.qmMailMessage1.CharSet(), "iso-8859-1");
    EXPECT_EQ(Form.qmMailMessage1.ContentType(), "text/plain");
    // The To field already shows an address at this point, yet the message has no recipient:
    // building the window does not copy the field into the message.
    EXPECT_EQ(Form.qmMailMessage1.ToList().Count(), 0);
}

// Catches what the window asks the desktop to open.
class TqmUrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> Opened;

public slots:
    // Must remain a slot of a Q_OBJECT class: QDesktopServices calls the handler by its name,
    // given as the string "Open", so a rename here is not caught by the compiler.
    void Open(const QUrl& AUrl) { Opened << AUrl; }
};

TEST_F(SampleWindow, EachLogoImageOpensTheSupportPage) {
    TqmUrlCatcher catcher;
    // From here until the handler is removed, https addresses go to the catcher and no browser is
    // started.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
    Form.SetSupportHost(QStringLiteral("help.norvane.test"));
    Form.show();
    for (TqmLogoImage* image : {Form.imLogoLeft, Form.imLogoMiggle, Form.imLogoRight}) {
        const QPointF inside(image->width() / 2, image->height() / 2);
        // A click is built by hand from a press and a release at the picture's centre. The press
        // lists the left button as held down, the release lists none, because by then it is up.
        QMouseEvent press(QEvent::MouseButtonPress, inside, image->mapToGlobal(inside),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, inside, image->mapToGlobal(inside),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(image, &press);
        QApplication::sendEvent(image, &release);
        EXPECT_EQ(image->cursor().shape(), Qt::PointingHandCursor);
    }
    // Comes before the ASSERT, which may leave the test: the registration must not outlive
    // catcher, a local object.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(catcher.Opened.size(), 3);
    for (const QUrl& url : catcher.Opened)
        EXPECT_EQ(url, QUrl(QStringLiteral("https://help.norvane.test/support/index.asp")));
}

TEST(SampleSupportHost, ComesFromTheEnvironmentOrTheDefaultAndMustBeAHost) {
    // This test has no fixture to create the application object, which must exist before the forms
    // are built in the loop.
    SampleApplication();
    struct TqmCase {
        const char* Environment; // nullptr: unset
        const char* Host;        // set afterwards; nullptr: none
        const char* Url;         // "": no page is opened
    };
    // The first three rows fix the precedence: a host set on the form beats the environment, which
    // beats the default. The last three show that a value with a path and query, one with a user
    // part and an empty one yield an invalid URL, and do not fall back to the default.
    const TqmCase cases[] = {
        {nullptr, nullptr, "https://www.norvane.example/support/index.asp"},
        {"mirror.example.org", nullptr, "https://mirror.example.org/support/index.asp"},
        {"mirror.example.org", "other.example", "https://other.example/support/index.asp"},
        {nullptr, "evil.example/phish?x=", ""},
        {nullptr, "user@evil.example", ""},
        {nullptr, "", ""},
    };
    for (const TqmCase& c : cases) {
        SCOPED_TRACE(c.Host ? c.Host : c.Environment ? c.Environment : "(default)");
        if (c.Environment)
            setenv(SSupportHostVariable, c.Environment, 1);
        else
            unsetenv(SSupportHostVariable);
        // Built anew in each pass, after the variable has been set or removed, so no host carries
        // over from the previous row.
        TqmDemoBaseForm form;
        if (c.Host)
            form.SetSupportHost(QString::fromLatin1(c.Host));
        const QUrl url = form.GetSupportUrl();
        if (*c.Url) {
            EXPECT_EQ(url, QUrl(QString::fromLatin1(c.Url)));
        } else {
            EXPECT_FALSE(url.isValid()) << url.toString().toStdString();
        }
    }
    // Keeps later tests in this process independent of the rows above, even if one that sets the
    // variable is put last.
    unsetenv(SSupportHostVariable);
}

TEST_F(SampleWindow, BrowsePutsTheChosenFileIntoTheAttachmentField) {
    TqmTestDirectory directory;
    const std::string chosen = directory.File("chosen.zip");
    ASSERT_TRUE(EnsureDefaultAttachment(chosen));
    const QString path = QString::fromStdString(chosen);
    // Queued before the click because click() does not return until the dialog is closed; the
    // timer fires inside the dialog's own event loop. The lambda may therefore hold directory by
    // reference.
    QTimer::singleShot(0, &Form, [this, &directory, path] {
        Form.OpenDialog1->setDirectory(QString::fromStdString(directory.Path().string()));
        Form.OpenDialog1->selectFile(path);
        // QFileDialog declares accept() protected while QDialog has it public. The cast makes the
        // call possible, and since the method is virtual the file dialog's version still runs.
        static_cast<QDialog*>(Form.OpenDialog1)->accept();
    });
    Form.btnBrowse->click();
    EXPECT_EQ(Form.edtAttachment->text(), path);

    // The second round cancels the dialog: the path chosen before must stay in the field.
    QTimer::singleShot(0, &Form, [this] { static_cast<QDialog*>(Form.OpenDialog1)->reject(); });
    Form.btnBrowse->click();
    EXPECT_EQ(Form.edtAttachment->text(), path);
}

#include "qmMainFormLayoutTest.moc"
