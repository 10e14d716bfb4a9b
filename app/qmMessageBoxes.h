#pragma once
// The boxes the sample shows: the error box with an exception's message and the
// information box ("Done"). Tests and the scripted demo put their own in place.

#include <QString>

#include <functional>
#include <vector>

class QWidget;

class TqmMessageBoxes {
public:
    virtual ~TqmMessageBoxes() = default;
    virtual void ShowError(QWidget* AParent, const QString& AText);
    virtual void ShowMessage(QWidget* AParent, const QString& AText);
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
