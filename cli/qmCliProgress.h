#pragma once
// A progress line on standard error: the phase, bytes, percentage, rate and
// time left, redrawn in place at most a few times a second, and on a timer
// while a transfer waits, so that a stall shows as one. It draws only when
// standard error is a terminal (and the caller asked for it), so piped or
// logged runs stay clean.

#include "postgauge/core/qmTicks.h"

#include <cstdint>
#include <string>

class TqmCliProgress {
public:
    // enabled false (or stderr not a terminal) makes every call a no-op.
    explicit TqmCliProgress(bool enabled = true);
    ~TqmCliProgress(); // ends the line if one was drawn
    TqmCliProgress(const TqmCliProgress&) = delete;
    TqmCliProgress& operator=(const TqmCliProgress&) = delete;

    // True when the line will be drawn.
    bool Active() const { return FActive; }
    // Reports done of total bytes (total <= 0: unknown, no percentage); the
    // rate is taken from the start.
    void Update(int64_t done, int64_t total);
    // The same with a rate and the time left that the caller measured
    // (msLeft < 0: unknown).
    void Update(int64_t done, int64_t total, double bytesPerSecond, int64_t msLeft);
    // The phase shown in front ("sending", "waiting", ...).
    void SetPhase(const std::string& phase);
    // Draws the final state and ends the line.
    void Finish();
    // Ends the line as it stands (the run was broken off).
    void Abandon();

    // The text of one line, e.g. "sending [#####     ]  50%  12.0 MiB / 24.0 MiB
    // 100.0 MiB/s  0:07 left".
    static std::string FormatLine(int64_t done, int64_t total, double bytesPerSecond,
                                  int64_t msLeft = -1, const std::string& phase = {});
    static std::string FormatBytes(double bytes);
    // "m:ss" or "h:mm:ss"; "--:--" when unknown (below 0).
    static std::string FormatTimeLeft(int64_t ms);

    // True when standard error is a terminal.
    static bool StderrIsTerminal();

private:
    void Draw();
    void Redraw(bool always);

    bool FActive;
    bool FDrawn = false;
    bool FMeasured = false;
    uint32_t FStart;
    uint32_t FLastDraw = 0;
    int64_t FLastDone = 0;
    int64_t FLastTotal = 0;
    double FRate = 0;
    int64_t FTimeLeft = -1;
    std::string FPhase;
    unsigned FTimer = 0;
};
