#pragma once
// A progress bar on standard error: bytes, percentage and rate, redrawn in
// place at most a few times a second. It draws only when standard error is a
// terminal (and the caller asked for it), so piped or logged runs stay clean.

#include "core/qmTicks.h"

#include <cstdint>
#include <string>

class TqmCliProgress {
public:
    // enabled false (or stderr not a terminal) makes every call a no-op.
    explicit TqmCliProgress(bool enabled = true);
    ~TqmCliProgress(); // ends the bar's line if one was drawn
    TqmCliProgress(const TqmCliProgress&) = delete;
    TqmCliProgress& operator=(const TqmCliProgress&) = delete;

    // True when the bar will be drawn.
    bool Active() const { return FActive; }
    // Reports done of total bytes (total <= 0: unknown, no percentage).
    void Update(int64_t done, int64_t total);
    // Draws the final state and ends the line.
    void Finish();

    // The text of one bar, e.g. "[#####     ]  50%  12.0 MiB / 24.0 MiB  100.0 MiB/s".
    static std::string FormatLine(int64_t done, int64_t total, double bytesPerSecond);
    static std::string FormatBytes(double bytes);

    // True when standard error is a terminal.
    static bool StderrIsTerminal();

private:
    void Draw(int64_t done, int64_t total);

    bool FActive;
    bool FDrawn = false;
    uint32_t FStart;
    uint32_t FLastDraw = 0;
    int64_t FLastDone = 0;
    int64_t FLastTotal = 0;
};
