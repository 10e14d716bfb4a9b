/*
 * Adds seconds and nanoseconds as 64-bit milliseconds, then keeps the low 32 bits.
 */
#include "postgauge/core/qmTicks.h"

#include <time.h>

namespace qm {

uint32_t GetTickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint32_t(uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u);
}

} // namespace qm
