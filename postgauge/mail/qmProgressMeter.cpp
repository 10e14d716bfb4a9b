#include "postgauge/mail/qmProgressMeter.h"

#include "postgauge/core/qmTicks.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

constexpr uint32_t cSampleSpacingMs = 100;

} // namespace

void TqmProgressMeter::Start(int64_t ATotalBytes, uint32_t ANow) {
    FProgress = TqmTransferProgress();
    FProgress.TotalBytes = std::max<int64_t>(ATotalBytes, 0);
    FSamples.clear();
    FSamples.push_back({ANow, 0});
}

bool TqmProgressMeter::Update(int64_t ADone, uint32_t ANow) {
    int64_t done = std::max(ADone, FProgress.BytesProceed);
    if (FProgress.TotalBytes > 0)
        done = std::min(done, FProgress.TotalBytes);
    const bool moved = done != FProgress.BytesProceed;
    FProgress.BytesProceed = done;
    UpdateRate(ANow);
    return moved;
}

void TqmProgressMeter::UpdateRate(uint32_t ANow) {
    // A sample every so often is enough for the window; a report per socket
    // call would otherwise pile thousands up.
    if (TicksBetween(FSamples.back().Ticks, ANow) >= cSampleSpacingMs)
        FSamples.push_back({ANow, FProgress.BytesProceed});
    // One sample older than the window stays, so the window is always spanned.
    while (FSamples.size() > 2 && TicksBetween(FSamples[1].Ticks, ANow) >= cRateWindowMs)
        FSamples.pop_front();
    const Sample& oldest = FSamples.front();
    const uint32_t span = TicksBetween(oldest.Ticks, ANow);
    FProgress.BytesPerSecond =
        span == 0 ? 0 : double(FProgress.BytesProceed - oldest.Done) * 1000.0 / double(span);
    const int64_t left = FProgress.TotalBytes - FProgress.BytesProceed;
    if (FProgress.TotalBytes <= 0)
        FProgress.MillisecondsLeft = -1;
    else if (left <= 0)
        FProgress.MillisecondsLeft = 0;
    else if (FProgress.BytesPerSecond <= 0)
        FProgress.MillisecondsLeft = -1;
    else
        FProgress.MillisecondsLeft =
            int64_t(std::ceil(double(left) * 1000.0 / FProgress.BytesPerSecond));
}

} // namespace qm
