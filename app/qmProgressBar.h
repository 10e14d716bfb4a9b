#pragma once
// A progress bar that keeps its range and position the way the form's code
// expects: a position outside the range is clamped (not ignored), and an empty
// range (Max equal to Min) draws an empty bar rather than a busy indicator.

#include <QProgressBar>

class TqmProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit TqmProgressBar(QWidget* AParent = nullptr);

    int Min() const { return FMin; }
    void SetMin(int AValue);
    int Max() const { return FMax; }
    void SetMax(int AValue);
    int Position() const { return FPosition; }
    void SetPosition(int AValue);

private:
    void Show();

    int FMin = 0;
    int FMax = 0;
    int FPosition = 0;
};
