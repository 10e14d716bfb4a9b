/*
 * Builds a window with a painted logo strip above an empty main panel, and gives derived forms a
 * support link and a common way to show errors. The constructor paints three pictures and puts
 * them into labels whose clicks lead to one slot. That slot builds the address from the support
 * host, which starts from the environment and can be replaced, and opens it if it is valid.
 * Handlers passed to RunHandler have their exceptions shown through the message box object, which
 * can be exchanged but is not left null.
 */
#include "app/qmDemoBaseForm.h"

#include "postgauge/core/qmExceptions.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>
#include <numbers>

using namespace qm;

namespace {

constexpr int cClientWidth = 639;
constexpr int cClientHeight = 480;
constexpr int cLogoHeight = 78;
constexpr int cLogoLeftWidth = 406;
constexpr int cLogoRightWidth = 209;
const QColor cButtonFace(240, 240, 240);
const QColor cLogoDark(16, 52, 96);
const QColor cLogoLight(38, 110, 170);

// A variable that is set but empty counts as unset and gives the default host.
QString InitialSupportHost() {
    const char* host = std::getenv(SSupportHostVariable);
    return host && *host ? QString::fromUtf8(host) : QString::fromLatin1(SDefaultSupportHost);
}

// Drawn at the screen's pixel ratio, so the strip stays sharp on a high-DPI
// screen; the painter works in the picture's logical size.
QPixmap NewPicture(int AWidth, int AHeight) {
    const qreal ratio = qApp->devicePixelRatio();
    // At a ratio of 2, a 406 by 78 picture gets 812 by 156 pixels while the painter still draws in
    // 406 by 78. A new QPixmap has undefined content, so the callers fill the whole strip first.
    QPixmap picture(QSize(AWidth, AHeight) * ratio);
    picture.setDevicePixelRatio(ratio);
    return picture;
}

void FillStrip(QPainter& APainter, const QRect& ARect) {
    QLinearGradient gradient(0, 0, 0, ARect.height());
    gradient.setColorAt(0, cLogoLight);
    gradient.setColorAt(1, cLogoDark);
    APainter.fillRect(ARect, gradient);
}

// A gauge dial with its needle at about two thirds.
void DrawGauge(QPainter& APainter, const QPointF& ACentre, qreal ARadius) {
    APainter.setPen(QPen(QColor(255, 255, 255, 200), 3, Qt::SolidLine, Qt::RoundCap));
    const QRectF box(ACentre.x() - ARadius, ACentre.y() - ARadius, 2 * ARadius, 2 * ARadius);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so this
    // is the upper half circle. The yellow arc then covers its last 60 degrees on the right.
    APainter.drawArc(box, 0, 180 * 16);
    APainter.setPen(QPen(QColor(255, 200, 60), 3, Qt::SolidLine, Qt::RoundCap));
    APainter.drawArc(box, 0, 60 * 16);
    APainter.setPen(QPen(Qt::white, 1.5));
    // Ticks stand 30 degrees apart from right to left. The sine is negated because y grows
    // downwards: tick 3 has the direction (0, -1) and, with a radius of 34, runs from 28 to 32
    // above the centre.
    for (int tick = 0; tick <= 6; ++tick) {
        const qreal angle = std::numbers::pi * tick / 6;
        const QPointF direction(std::cos(angle), -std::sin(angle));
        APainter.drawLine(ACentre + direction * (ARadius - 6), ACentre + direction * (ARadius - 2));
    }
    // 60 degrees up from the right end is 120 of the 180 degrees from the left end, which is where
    // the yellow arc begins.
    const qreal needle = std::numbers::pi / 3;
    APainter.setPen(QPen(QColor(255, 200, 60), 2.5, Qt::SolidLine, Qt::RoundCap));
    APainter.drawLine(ACentre,
                      ACentre + QPointF(std::cos(needle), -std::sin(needle)) * (ARadius - 4));
    APainter.setBrush(Qt::white);
    APainter.setPen(Qt::NoPen);
    APainter.drawEllipse(ACentre, 3.5, 3.5);
}

QPixmap LogoLeftPicture() {
    QPixmap picture = NewPicture(cLogoLeftWidth, cLogoHeight);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    // The logical size is needed here: with the pixel size at a ratio of 2, the gradient would
    // span 156 units and the strip would show only its upper half.
    FillStrip(painter, QRect(QPoint(), picture.deviceIndependentSize().toSize()));
    DrawGauge(painter, QPointF(48, 56), 34);
    painter.setPen(Qt::white);
    QFont title(QStringLiteral("Tahoma"));
    title.setPixelSize(30);
    title.setBold(true);
    painter.setFont(title);
    painter.drawText(QRect(96, 8, 300, 40), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("Post Gauge"));
    QFont subtitle(QStringLiteral("Tahoma"));
    subtitle.setPixelSize(12);
    painter.setFont(subtitle);
    painter.setPen(QColor(210, 228, 245));
    painter.drawText(QRect(98, 46, 300, 20), Qt::AlignLeft | Qt::AlignVCenter,
                     QStringLiteral("SMTP and POP3 progress sample"));
    return picture;
}

QPixmap LogoMiddlePicture() {
    // The colour changes only from top to bottom, so this narrow tile can be stretched sideways
    // without showing it.
    QPixmap picture = NewPicture(8, cLogoHeight);
    QPainter painter(&picture);
    FillStrip(painter, QRect(QPoint(), picture.deviceIndependentSize().toSize()));
    return picture;
}

QPixmap LogoRightPicture() {
    QPixmap picture = NewPicture(cLogoRightWidth, cLogoHeight);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    FillStrip(painter, QRect(QPoint(), picture.deviceIndependentSize().toSize()));
    painter.setPen(Qt::white);
    QFont name(QStringLiteral("Tahoma"));
    name.setPixelSize(13);
    name.setBold(true);
    painter.setFont(name);
    painter.drawText(QRect(0, 14, cLogoRightWidth - 14, 22), Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("Norvane Internet Suite"));
    QFont hint(QStringLiteral("Tahoma"));
    hint.setPixelSize(11);
    hint.setUnderline(true);
    painter.setFont(hint);
    painter.setPen(QColor(210, 228, 245));
    painter.drawText(QRect(0, 42, cLogoRightWidth - 14, 18), Qt::AlignRight | Qt::AlignVCenter,
                     QStringLiteral("Support"));
    return picture;
}

QFrame* NewPanel(QWidget* AParent, const char* AName) {
    auto* panel = new QFrame(AParent);
    panel->setObjectName(QString::fromLatin1(AName));
    panel->setFrameShape(QFrame::NoFrame);
    return panel;
}

TqmLogoImage* NewLogoImage(QWidget* AParent, const char* AName, const QPixmap& APicture) {
    auto* image = new TqmLogoImage(AParent);
    image->setObjectName(QString::fromLatin1(AName));
    image->setPixmap(APicture);
    return image;
}

} // namespace

TqmLogoImage::TqmLogoImage(QWidget* AParent) : QLabel(AParent) {
    setCursor(Qt::PointingHandCursor);
}

// Qt sends the release to the label that took the press, even when the pointer has left it, so the
// position is tested: dragging off the picture cancels the click.
void TqmLogoImage::mouseReleaseEvent(QMouseEvent* AEvent) {
    QLabel::mouseReleaseEvent(AEvent);
    if (AEvent->button() == Qt::LeftButton && rect().contains(AEvent->position().toPoint()))
        emit clicked();
}

TqmDemoBaseForm::TqmDemoBaseForm(QWidget* AParent)
    : QWidget(AParent), FSupportHost(InitialSupportHost()),
      FMessageBoxes(std::make_unique<TqmMessageBoxes>()) {
    setObjectName(QStringLiteral("qmDemoBaseForm"));
    // Tahoma is rarely installed here; a font with its narrow metrics keeps the
    // captions inside the label sizes.
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPixelSize(11);
    setFont(tahoma);
    QPalette face = palette();
    face.setColor(QPalette::Window, cButtonFace);
    face.setColor(QPalette::Button, cButtonFace);
    setPalette(face);
    setAutoFillBackground(true);

    pnlLogo = NewPanel(this, "pnlLogo");
    pnlLogo->setFixedHeight(cLogoHeight);
    imLogoLeft = NewLogoImage(pnlLogo, "imLogoLeft", LogoLeftPicture());
    imLogoLeft->setFixedWidth(cLogoLeftWidth);
    imLogoMiggle = NewLogoImage(pnlLogo, "imLogoMiggle", LogoMiddlePicture());
    imLogoMiggle->setScaledContents(true);
    imLogoMiggle->setMinimumWidth(0);
    // Ignoring the size hint lets the middle picture take just the width the fixed ones leave: 639
    // - 406 - 209 = 24 at the initial size.
    imLogoMiggle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    imLogoRight = NewLogoImage(pnlLogo, "imLogoRight", LogoRightPicture());
    imLogoRight->setFixedWidth(cLogoRightWidth);
    auto* logoRow = new QHBoxLayout(pnlLogo);
    logoRow->setContentsMargins(0, 0, 0, 0);
    logoRow->setSpacing(0);
    logoRow->addWidget(imLogoLeft);
    logoRow->addWidget(imLogoMiggle, 1);
    logoRow->addWidget(imLogoRight);
    for (TqmLogoImage* image : {imLogoLeft, imLogoMiggle, imLogoRight})
        connect(image, &TqmLogoImage::clicked, this, &TqmDemoBaseForm::imLogoLeftClick);

    pnlMain = NewPanel(this, "pnlMain");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(pnlLogo);
    column->addWidget(pnlMain, 1);

    resize(cClientWidth, cClientHeight);
    // This follows resize() because rect() must already have the final size. On a free area of
    // 1920 by 1080 at the origin the result is (959 - 319, 539 - 239) = (640, 300).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TqmDemoBaseForm::~TqmDemoBaseForm() = default;

QUrl TqmDemoBaseForm::GetSupportUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    // Strict parsing refuses a host that would carry a path, a user or a port.
    url.setHost(FSupportHost, QUrl::StrictMode);
    url.setPath(QStringLiteral("/support/index.asp"));
    // Scheme and path are set regardless of the host, so a missing host is tested separately and
    // turned into an invalid URL, which imLogoLeftClick does not open.
    if (url.host().isEmpty())
        return QUrl();
    return url;
}

// Replacing the object destroys the previous one, so a reference taken earlier from MessageBoxes()
// must not be kept across this call.
void TqmDemoBaseForm::SetMessageBoxes(std::unique_ptr<TqmMessageBoxes> AValue) {
    FMessageBoxes = AValue ? std::move(AValue) : std::make_unique<TqmMessageBoxes>();
}

void TqmDemoBaseForm::imLogoLeftClick() {
    const QUrl url = GetSupportUrl();
    if (url.isValid())
        QDesktopServices::openUrl(url);
}

// The box appears after the handler's stack has unwound, so its scope guards have already run. An
// exception not derived from std::exception passes through to the caller.
void TqmDemoBaseForm::RunHandler(const std::function<void()>& AHandler) {
    try {
        AHandler();
    } catch (const std::exception& error) {
        FMessageBoxes->ShowError(this, QString::fromUtf8(error.what()));
    }
}
