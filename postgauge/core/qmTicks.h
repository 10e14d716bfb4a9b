#pragma once
// A monotonic 32-bit millisecond tick count; it wraps after about 49.7 days,
// so elapsed times are always computed as unsigned differences.

#include <cstdint>

namespace qm {

uint32_t GetTickCount();

// Milliseconds from start to now, correct across one wrap-around.
inline uint32_t TicksSince(uint32_t start) {
    return GetTickCount() - start;
}
inline uint32_t TicksBetween(uint32_t start, uint32_t end) {
    return end - start;
}

constexpr int INFINITE = -1;

} // namespace qm
