#include "app/qmMessageBoxes.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>

namespace {

// Icon, menu and the three window buttons, in lines of the title's font.
constexpr int cTitleBarExtraLines = 8;

} // namespace

void TqmMessageBoxes::ShowError(QWidget* AParent, const QString& AText) {
    NewBox(AParent, QMessageBox::Critical, AText)->exec();
}

void TqmMessageBoxes::ShowMessage(QWidget* AParent, const QString& AText) {
    NewBox(AParent, QMessageBox::Information, AText)->exec();
}

std::unique_ptr<QMessageBox> TqmMessageBoxes::NewBox(QWidget* AParent, QMessageBox::Icon AIcon,
                                                     const QString& AText) {
    auto box = std::make_unique<QMessageBox>(AIcon, QApplication::applicationDisplayName(), AText,
                                             QMessageBox::Ok, AParent);
    box->setTextFormat(Qt::PlainText);
    // The box sizes itself to its layout when shown; a spacer across the
    // bottom row keeps it from getting narrower than its title.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(TitleWidth(*box), 0, QSizePolicy::Fixed), grid->rowCount(), 0,
                      1, grid->columnCount());
    return box;
}

int TqmMessageBoxes::TitleWidth(const QMessageBox& ABox) {
    QFont title = ABox.font();
    title.setBold(true);
    const QFontMetrics metrics(title);
    return metrics.horizontalAdvance(ABox.windowTitle()) + cTitleBarExtraLines * metrics.height();
}

void TqmRecordedMessageBoxes::ShowError(QWidget*, const QString& AText) {
    Errors.push_back(AText);
    if (OnShow)
        OnShow(true, AText);
}

void TqmRecordedMessageBoxes::ShowMessage(QWidget*, const QString& AText) {
    Messages.push_back(AText);
    if (OnShow)
        OnShow(false, AText);
}
