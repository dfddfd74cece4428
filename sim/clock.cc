/*
 * Converts between real and simulated time by a speed factor counted from construction, or, on the
 * virtual clock, moves time forward only when someone waits.
 */
#include "clock.h"

#include "wakeup.h"

namespace sim {

RealClock::RealClock(double speed) : speed_(speed), start_(std::chrono::steady_clock::now()) {}

std::int64_t RealClock::nowNs() {
    auto real = std::chrono::steady_clock::now() - start_;
    double ns =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count());
    return static_cast<std::int64_t>(ns * speed_);
}

void RealClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          std::int64_t deadlineNs) {
    // Tested first, as -1 would otherwise be a moment already past.
    if (deadlineNs == kForever) {
        cv.wait(lock);
        return;
    }
    preciseWakeups();
    // Wake a little late rather than early, so that the deadline has passed.
    auto realNs = static_cast<std::int64_t>(static_cast<double>(deadlineNs) / speed_) + 1;
    cv.wait_until(lock, start_ + std::chrono::nanoseconds(realNs));
}

// Returns at once, even for kForever, and time never runs backwards.
void VirtualClock::waitUntil(std::unique_lock<std::mutex>& /*lock*/,
                             std::condition_variable& /*cv*/, std::int64_t deadlineNs) {
    if (deadlineNs != kForever && deadlineNs > now_)
        now_ = deadlineNs;
}

}  // namespace sim
