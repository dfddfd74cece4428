/*
 * Sleeping and the millisecond clock, the latter counted from system start.
 */
#include "timing.h"

#include <windows.h>

void sleepMs(std::uint32_t ms) {
    Sleep(ms);
}

std::uint64_t monotonicMs() {
    return GetTickCount64();
}
