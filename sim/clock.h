// Simulated time. The instrument's times (bytes on the wire, flash
// operations, the firmware's start-up) run on one of these clocks: real time
// multiplied by a speed factor, or a virtual clock that jumps to the moment
// a waiter waits for, for single-threaded tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sim {

constexpr std::int64_t kForever = -1;

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::int64_t nowNs() = 0;
    // Waits, with lock released, until the simulated time deadlineNs (kForever:
    // no limit) or until cv is notified. Spurious returns are allowed.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::int64_t deadlineNs) = 0;
    virtual bool isVirtual() const = 0;
};

class RealClock : public Clock {
  public:
    explicit RealClock(double speed);
    std::int64_t nowNs() override;
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   std::int64_t deadlineNs) override;
    bool isVirtual() const override { return false; }

  private:
    double speed_;
    std::chrono::steady_clock::time_point start_;
};

class VirtualClock : public Clock {
  public:
    std::int64_t nowNs() override { return now_; }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   std::int64_t deadlineNs) override;
    bool isVirtual() const override { return true; }

  private:
    std::int64_t now_ = 0;
};

}  // namespace sim
