#include "flash/link/clock.h"

#include <chrono>

#include "timing.h"

namespace flash {

std::uint64_t SystemClock::nowMs() {
    return monotonicMs();
}

void SystemClock::sleepMs(std::uint32_t ms) {
    ::sleepMs(ms);
}

std::uint64_t SystemClock::nowUs() {
    // The standard library's steady clock is monotonic on every platform.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace flash
