#pragma once
// Turns the raw byte counts of a transfer into the figures a progress report
// gives: never going back, never past the total, with a rate smoothed over
// the last few seconds and the time that is left at that rate.

#include <cstdint>
#include <deque>

namespace qm {

// What one progress report tells.
struct TqmTransferProgress {
    // The bytes moved so far.
    int64_t BytesProceed = 0;
    int64_t TotalBytes = 0; // 0: unknown
    // Bytes per second over the last few seconds; 0 while nothing moved.
    double BytesPerSecond = 0;
    // At that rate; -1 when unknown (no total, or nothing moves).
    int64_t MillisecondsLeft = -1;
};

// Follows one transfer: the figure, the rate over the last cRateWindowMs and the time left.
class TqmProgressMeter {
public:
    // The span the rate is taken over: long enough to smooth bursts, short
    // enough that a stall shows within it.
    static constexpr uint32_t cRateWindowMs = 3000;

    // A new transfer of ATotalBytes (0: unknown) that starts at ANow (ticks).
    void Start(int64_t ATotalBytes, uint32_t ANow);
    // Takes ADone (the raw figure; cut to the total, kept from going back)
    // at ANow. True when the figure moved.
    bool Update(int64_t ADone, uint32_t ANow);
    // The last report.
    const TqmTransferProgress& Progress() const { return FProgress; }

private:
    struct Sample {
        uint32_t Ticks;
        int64_t Done;
    };
    void UpdateRate(uint32_t ANow);

    TqmTransferProgress FProgress;
    std::deque<Sample> FSamples;
};

} // namespace qm
