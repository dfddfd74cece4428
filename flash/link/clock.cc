#include "flash/link/clock.h"

#include "timing.h"

namespace flash {

std::uint64_t SystemClock::nowMs() {
    return monotonicMs();
}

void SystemClock::sleepMs(std::uint32_t ms) {
    ::sleepMs(ms);
}

}  // namespace flash
