#pragma once
// The base window of the suite's sample programs: a logo strip that opens the
// support page and a main panel on which a derived form puts its controls.

#include "app/qmMessageBoxes.h"

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

// A logo picture that reports clicks.
class TqmLogoImage : public QLabel {
    Q_OBJECT

public:
    explicit TqmLogoImage(QWidget* AParent = nullptr);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* AEvent) override;
};

// The host of the support page when no setting names one.
inline constexpr const char* SDefaultSupportHost = "www.norvane.example";
// The environment variable that names the support host.
inline constexpr const char* SSupportHostVariable = "POSTGAUGE_SUPPORT_HOST";

class TqmDemoBaseForm : public QWidget {
    Q_OBJECT

public:
    explicit TqmDemoBaseForm(QWidget* AParent = nullptr);
    ~TqmDemoBaseForm() override;

    QFrame* pnlLogo;
    TqmLogoImage* imLogoLeft;
    TqmLogoImage* imLogoMiggle;
    TqmLogoImage* imLogoRight;
    QFrame* pnlMain;

    // The support page: https://<SupportHost>/support/index.asp; invalid when
    // the host is not a valid host name.
    virtual QUrl GetSupportUrl() const;
    // Starts as POSTGAUGE_SUPPORT_HOST, or the default host when it is unset.
    const QString& SupportHost() const { return FSupportHost; }
    void SetSupportHost(const QString& AValue) { FSupportHost = AValue; }

    TqmMessageBoxes& MessageBoxes() const { return *FMessageBoxes; }
    // nullptr restores the standard boxes.
    void SetMessageBoxes(std::unique_ptr<TqmMessageBoxes> AValue);

public slots:
    void imLogoLeftClick();

protected:
    // Runs a handler the way the application runs one: an exception it raises
    // ends it and is shown in the error box.
    void RunHandler(const std::function<void()>& AHandler);

private:
    QString FSupportHost;
    std::unique_ptr<TqmMessageBoxes> FMessageBoxes;
};
