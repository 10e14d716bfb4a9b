#include "cli/qmCliProgress.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int barWidth = 30;
constexpr uint32_t redrawInterval = 200; // ms: a terminal needs no more

} // namespace

TqmCliProgress::TqmCliProgress(bool enabled)
    : FActive(enabled && StderrIsTerminal()), FStart(GetTickCount()) {}

TqmCliProgress::~TqmCliProgress() {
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
    const uint32_t now = GetTickCount();
    if (FDrawn && TicksBetween(FLastDraw, now) < redrawInterval)
        return;
    FLastDraw = now;
    Draw(done, total);
}

void TqmCliProgress::Finish() {
    if (!FActive)
        return;
    Draw(FLastTotal > 0 ? FLastTotal : FLastDone, FLastTotal);
    std::fputs("\n", stderr);
    FDrawn = false;
    FActive = false;
}

void TqmCliProgress::Draw(int64_t done, int64_t total) {
    const double seconds = std::max<uint32_t>(TicksSince(FStart), 1) / 1000.0;
    std::fprintf(stderr, "\r%s\x1b[K", FormatLine(done, total, double(done) / seconds).c_str());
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

std::string TqmCliProgress::FormatLine(int64_t done, int64_t total, double bytesPerSecond) {
    std::string line;
    if (total > 0) {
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
    return line;
}
