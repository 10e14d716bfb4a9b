/*
 * Keeps range and position in its own fields and copies them to the Qt bar through Show after each
 * change.
 */
#include "app/qmProgressBar.h"

#include <algorithm>

TqmProgressBar::TqmProgressBar(QWidget* AParent) : QProgressBar(AParent) {
    setTextVisible(false);
    Show();
}

void TqmProgressBar::SetMin(int AValue) {
    FMin = AValue;
    // Max follows a Min raised above it, since std::clamp needs ordered bounds; SetMax does the
    // reverse.
    FMax = std::max(FMax, FMin);
    SetPosition(FPosition);
}

void TqmProgressBar::SetMax(int AValue) {
    FMax = AValue;
    FMin = std::min(FMin, FMax);
    SetPosition(FPosition);
}

void TqmProgressBar::SetPosition(int AValue) {
    FPosition = std::clamp(AValue, FMin, FMax);
    Show();
}

void TqmProgressBar::Show() {
    if (FMax == FMin) {
        // Qt shows a busy indicator for an empty range.
        setRange(0, 1);
        setValue(0);
        return;
    }
    setRange(FMin, FMax);
    setValue(FPosition);
}
