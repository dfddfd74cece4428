// The time the bootloader session and the unit's work wait on, given to
// them like their port: the platform's clock in the program, the simulated
// converter's own virtual clock in the tests.
#pragma once

#include <cstdint>

namespace flash {

struct Clock {
    virtual ~Clock() = default;
    virtual std::uint64_t nowMs() = 0;
    virtual void sleepMs(std::uint32_t ms) = 0;
    // A finer reading for measuring answer times (microseconds from any
    // fixed start: only differences mean anything).
    virtual std::uint64_t nowUs() { return nowMs() * 1000; }

    // A moment ms from now on this clock.
    class Deadline {
      public:
        bool passed() const { return clock_->nowMs() >= atMs_; }

      private:
        friend struct Clock;
        Deadline(Clock* clock, std::uint64_t atMs) : clock_(clock), atMs_(atMs) {}
        Clock* clock_;
        std::uint64_t atMs_;
    };
    Deadline deadline(std::uint32_t ms) { return Deadline(this, nowMs() + ms); }
};

// The platform's monotonic clock and sleep (platform/timing.h).
class SystemClock : public Clock {
  public:
    std::uint64_t nowMs() override;
    void sleepMs(std::uint32_t ms) override;
    std::uint64_t nowUs() override;
};

}  // namespace flash
