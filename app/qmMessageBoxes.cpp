#include "app/qmMessageBoxes.h"

#include <QApplication>
#include <QMessageBox>

void TqmMessageBoxes::ShowError(QWidget* AParent, const QString& AText) {
    QMessageBox::critical(AParent, QApplication::applicationDisplayName(), AText);
}

void TqmMessageBoxes::ShowMessage(QWidget* AParent, const QString& AText) {
    QMessageBox::information(AParent, QApplication::applicationDisplayName(), AText);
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
