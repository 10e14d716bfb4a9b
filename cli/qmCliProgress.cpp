/*
 * Draws a single status line on standard error and keeps rewriting it in place. Both ways of
 * reporting bytes only store the latest figures and pass through a throttle, while a phase change
 * and a repeating timer bypass it. Drawing builds the text from the stored state, cuts it to the
 * terminal's width and notes that a line is on screen. Ending the line kills the timer and turns
 * the object inactive, so later reports do nothing.
 */
#include "cli/qmCliProgress.h"

#include "postgauge/core/qmMessageQueue.h"

#include <algorithm>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace qm;

namespace {

constexpr int barWidth = 16;
constexpr uint32_t redrawInterval = 200; // ms: a terminal needs no more
constexpr unsigned stallRedrawInterval = 500;

// The terminal's width, so that the line never wraps (a wrapped line cannot
// be redrawn in place).
size_t TerminalColumns() {
    winsize size{};
    // A width of 0 or 1 is refused too, since Draw subtracts one column and needs at least one
    // left.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
        return size.ws_col;
    return 80;
}

} // namespace

TqmCliProgress::TqmCliProgress(bool enabled)
    : FActive(enabled && StderrIsTerminal()), FStart(GetTickCount()) {
    if (FActive)
        FTimer = TqmMessageQueue::Current().SetTimer(stallRedrawInterval, [this] { Redraw(true); });
}

TqmCliProgress::~TqmCliProgress() {
    // The timer's callback holds this object's pointer, so it must not outlive it. After Abandon
    // both conditions here are false, and no second newline is printed.
    if (FTimer != 0)
        TqmMessageQueue::Current().KillTimer(FTimer);
    if (FDrawn)
        std::fputs("\n", stderr);
}

bool TqmCliProgress::StderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

void TqmCliProgress::Update(int64_t done, int64_t total) {
    if (!FActive)
        return;
    FLastDone = done;
    FLastTotal = total;
    FMeasured = false;
    Redraw(false);
}

void TqmCliProgress::Update(int64_t done, int64_t total, double bytesPerSecond, int64_t msLeft) {
    if (!FActive)
        return;
    FLastDone = done;
    FLastTotal = total;
    FRate = bytesPerSecond;
    FTimeLeft = msLeft;
    FMeasured = true;
    Redraw(false);
}

void TqmCliProgress::SetPhase(const std::string& phase) {
    if (!FActive || phase == FPhase)
        return;
    FPhase = phase;
    Redraw(true);
}

void TqmCliProgress::Redraw(bool always) {
    const uint32_t now = GetTickCount();
    // A report 150 ms after the last draw is not shown, but its figures stay stored for the next
    // draw or timer tick. The first draw is never held back.
    if (!always && FDrawn && TicksBetween(FLastDraw, now) < redrawInterval)
        return;
    FLastDraw = now;
    Draw();
}

void TqmCliProgress::Finish() {
    if (!FActive)
        return;
    if (FLastTotal > 0)
        FLastDone = FLastTotal;
    FTimeLeft = FLastTotal > 0 ? 0 : -1;
    Draw();
    Abandon();
}

void TqmCliProgress::Abandon() {
    if (!FActive)
        return;
    if (FDrawn)
        std::fputs("\n", stderr);
    FDrawn = false;
    FActive = false;
    if (FTimer != 0)
        TqmMessageQueue::Current().KillTimer(FTimer);
    FTimer = 0;
}

void TqmCliProgress::Draw() {
    std::string line;
    if (FMeasured || FLastDone > 0 || FLastTotal > 0) {
        // At least 1 ms is counted, so the division below is never by zero. 3 MiB after 1500 ms
        // gives 2 MiB/s.
        const double seconds = std::max<uint32_t>(TicksSince(FStart), 1) / 1000.0;
        const double rate = FMeasured ? FRate : double(FLastDone) / seconds;
        line = FormatLine(FLastDone, FLastTotal, rate, FMeasured ? FTimeLeft : -1, FPhase);
    } else {
        line = FPhase;
    }
    if (line.empty())
        return;
    line.resize(std::min(line.size(), TerminalColumns() - 1));
    // The escape sequence erases what a longer previous line left to the right.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    FDrawn = true;
}

std::string TqmCliProgress::FormatBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string TqmCliProgress::FormatTimeLeft(int64_t ms) {
    if (ms < 0)
        return "--:--";
    // Rounds up, so 6001 ms shows as 0:07 and 0:00 appears only when nothing is left.
    const int64_t seconds = (ms + 999) / 1000;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(
            text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
            static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

std::string TqmCliProgress::FormatLine(int64_t done, int64_t total, double bytesPerSecond,
                                       int64_t msLeft, const std::string& phase) {
    std::string line;
    if (!phase.empty())
        line = phase + " ";
    if (total > 0) {
        // Keeps filled within barWidth, as the unsigned subtraction for the padding would
        // otherwise wrap around. 12 of 24 bytes gives 8 marks and 50%.
        const int64_t clamped = std::clamp<int64_t>(done, 0, total);
        const auto filled = size_t(clamped * barWidth / total);
        char percent[16];
        std::snprintf(percent, sizeof percent, "] %3d%%  ", int(clamped * 100 / total));
        line += '[';
        line.append(filled, '#');
        line.append(size_t(barWidth) - filled, ' ');
        line += percent;
        line += FormatBytes(double(done));
        line += " / ";
        line += FormatBytes(double(total));
    } else {
        line += FormatBytes(double(done));
    }
    line += "  ";
    line += FormatBytes(bytesPerSecond);
    line += "/s";
    if (total > 0) {
        line += "  ";
        line += FormatTimeLeft(msLeft);
        line += " left";
    }
    return line;
}
