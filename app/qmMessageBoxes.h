#pragma once
// The boxes the sample shows: the error box with an exception's message and the
// information box ("Done"). Tests and the scripted demo put their own in place.

#include <QMessageBox>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QWidget;

class TqmMessageBoxes {
public:
    virtual ~TqmMessageBoxes() = default;
    virtual void ShowError(QWidget* AParent, const QString& AText);
    virtual void ShowMessage(QWidget* AParent, const QString& AText);

    // The box the two show: the application's name as its title, AText as
    // plain text (a server's reply is not markup), and wide enough for the
    // whole title to stand in the title bar.
    static std::unique_ptr<QMessageBox> NewBox(QWidget* AParent, QMessageBox::Icon AIcon,
                                               const QString& AText);
    // The width a box needs for its title: the text in a title bar's bold
    // font, with room for the icon and the window buttons.
    static int TitleWidth(const QMessageBox& ABox);
};

// Shows nothing: keeps what would have been shown, for the scripted demo and
// the tests, and tells OnShow about each box.
class TqmRecordedMessageBoxes : public TqmMessageBoxes {
public:
    void ShowError(QWidget* AParent, const QString& AText) override;
    void ShowMessage(QWidget* AParent, const QString& AText) override;

    std::vector<QString> Errors;
    std::vector<QString> Messages;
    std::function<void(bool AIsError, const QString& AText)> OnShow;
};
