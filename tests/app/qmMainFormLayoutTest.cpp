// The window as built: geometry (checked on an offscreen screenshot), captions,
// initial contents, the logo strip's support page and the file dialog.

#include "qmSampleTestUtils.h"

#include <QDesktopServices>
#include <QImage>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrl>

namespace {

struct TqmControl {
    const char* Name;
    QRect Geometry;   // on pnlMain
    const char* Text; // caption or initial contents; nullptr: not checked here
};

const TqmControl cControls[] = {
    {"Label1", {9, 14, 31, 13}, "Server"},
    {"Label2", {9, 41, 22, 13}, "User"},
    {"Label3", {9, 72, 46, 13}, "Password"},
    {"Label4", {9, 98, 23, 13}, "From"},
    {"Label5", {9, 124, 13, 13}, "To"},
    {"Message", {9, 149, 43, 13}, "Message"},
    {"Label6", {9, 272, 54, 13}, "Attachment"},
    {"lblProgress", {9, 335, 8, 13}, "%"},
    {"edtServer", {72, 12, 540, 21}, "localhost"},
    {"edtUser", {72, 40, 540, 21}, "NorvaneTester"},
    {"edtPassword", {72, 68, 540, 21}, "quintalmoors"},
    {"edtFrom", {72, 95, 540, 21}, "NorvaneTester@localhost"},
    {"edtTo", {72, 122, 540, 21}, "NorvaneTester@localhost"},
    {"memBody", {72, 149, 540, 116}, "Message text follows here"},
    {"edtAttachment", {72, 272, 510, 21}, "PostGauge.zip"},
    {"btnBrowse", {587, 269, 25, 25}, "..."},
    {"btnSend", {72, 300, 75, 25}, "Send"},
    {"btnReceive", {160, 300, 75, 25}, "Receive"},
    {"btnStop", {248, 300, 75, 25}, "Stop"},
    {"ProgressBar1", {24, 335, 589, 17}, nullptr},
};

QString TextOf(QWidget* AWidget) {
    if (auto* label = qobject_cast<QLabel*>(AWidget))
        return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(AWidget))
        return edit->text();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(AWidget))
        return memo->toPlainText();
    if (auto* button = qobject_cast<QPushButton*>(AWidget))
        return button->text();
    return QStringLiteral("<no text>");
}

bool IsButtonFace(const QImage& AImage, int AX, int AY) {
    return AImage.pixelColor(AX, AY) == QColor(240, 240, 240);
}

} // namespace

class SampleWindow : public testing::Test {
protected:
    QApplication& Application = SampleApplication();
    TForm1 Form;
};

TEST_F(SampleWindow, ScreenshotShowsTheControlsWhereTheFormPutsThem) {
    Form.show();
    QCoreApplication::processEvents();
    const QImage shot = Form.grab().toImage();
    const std::string png = std::string(QM_BINARY_DIR) + "/postgauge-sample-window.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(png), "PNG")) << png;

    ASSERT_EQ(shot.size(), QSize(639, 480));
    EXPECT_EQ(Form.windowTitle(), QStringLiteral("Post Gauge - Sample"));
    EXPECT_EQ(Form.pnlLogo->geometry(), QRect(0, 0, 639, 78));
    EXPECT_EQ(Form.pnlMain->geometry(), QRect(0, 78, 639, 402));
    EXPECT_EQ(Form.imLogoLeft->geometry(), QRect(0, 0, 406, 78));
    EXPECT_EQ(Form.imLogoMiggle->geometry(), QRect(406, 0, 24, 78));
    EXPECT_EQ(Form.imLogoRight->geometry(), QRect(430, 0, 209, 78));
    // The logo strip is drawn, the main panel has the button face.
    EXPECT_FALSE(IsButtonFace(shot, 200, 40));
    EXPECT_FALSE(IsButtonFace(shot, 415, 40));
    EXPECT_TRUE(IsButtonFace(shot, 400, 78 + 310));

    for (const TqmControl& control : cControls) {
        SCOPED_TRACE(control.Name);
        auto* widget = Form.pnlMain->findChild<QWidget*>(QString::fromLatin1(control.Name));
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget(), Form.pnlMain);
        EXPECT_EQ(widget->geometry(), control.Geometry);
        const QRect onShot(widget->mapTo(&Form, QPoint(0, 0)), widget->size());
        EXPECT_EQ(onShot, control.Geometry.translated(0, 78));
        EXPECT_TRUE(widget->isVisible());
        if (control.Text) {
            EXPECT_EQ(TextOf(widget), QString::fromLatin1(control.Text));
        }
    }
    // An edit's face differs from the panel around it.
    EXPECT_FALSE(IsButtonFace(shot, 300, 78 + 12 + 10));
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
    EXPECT_EQ(Form.qmSMTP1.Port(), 25);
    EXPECT_EQ(Form.qmPOP31.Port(), 110);
    EXPECT_FALSE(Form.qmSMTP1.UseSasl());
    EXPECT_EQ(Form.qmMailMessage1.CharSet(), "iso-8859-1");
    EXPECT_EQ(Form.qmMailMessage1.ContentType(), "text/plain");
    EXPECT_EQ(Form.qmMailMessage1.ToList().Count(), 0);
}

// Catches what the window asks the desktop to open.
class TqmUrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> Opened;

public slots:
    void Open(const QUrl& AUrl) { Opened << AUrl; }
};

TEST_F(SampleWindow, EachLogoImageOpensTheSupportPage) {
    TqmUrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "Open");
    Form.SetSupportHost(QStringLiteral("help.norvane.test"));
    Form.show();
    for (TqmLogoImage* image : {Form.imLogoLeft, Form.imLogoMiggle, Form.imLogoRight}) {
        const QPointF inside(image->width() / 2, image->height() / 2);
        QMouseEvent press(QEvent::MouseButtonPress, inside, image->mapToGlobal(inside),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, inside, image->mapToGlobal(inside),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(image, &press);
        QApplication::sendEvent(image, &release);
        EXPECT_EQ(image->cursor().shape(), Qt::PointingHandCursor);
    }
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(catcher.Opened.size(), 3);
    for (const QUrl& url : catcher.Opened)
        EXPECT_EQ(url, QUrl(QStringLiteral("https://help.norvane.test/support/index.asp")));
}

TEST(SampleSupportHost, ComesFromTheEnvironmentOrTheDefaultAndMustBeAHost) {
    SampleApplication();
    struct TqmCase {
        const char* Environment; // nullptr: unset
        const char* Host;        // set afterwards; nullptr: none
        const char* Url;         // "": no page is opened
    };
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
    unsetenv(SSupportHostVariable);
}

TEST_F(SampleWindow, BrowsePutsTheChosenFileIntoTheAttachmentField) {
    TqmTestDirectory directory;
    const std::string chosen = directory.File("chosen.zip");
    ASSERT_TRUE(EnsureDefaultAttachment(chosen));
    const QString path = QString::fromStdString(chosen);
    QTimer::singleShot(0, &Form, [this, &directory, path] {
        Form.OpenDialog1->setDirectory(QString::fromStdString(directory.Path().string()));
        Form.OpenDialog1->selectFile(path);
        static_cast<QDialog*>(Form.OpenDialog1)->accept();
    });
    Form.btnBrowse->click();
    EXPECT_EQ(Form.edtAttachment->text(), path);

    QTimer::singleShot(0, &Form, [this] { static_cast<QDialog*>(Form.OpenDialog1)->reject(); });
    Form.btnBrowse->click();
    EXPECT_EQ(Form.edtAttachment->text(), path);
}

#include "qmMainFormLayoutTest.moc"
