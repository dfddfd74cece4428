// One unit's simulated time line: events in nanoseconds on a clock (real
// time times the speed, or virtual), the lock that guards the unit, and
// waiting for the next event. Every state change of a unit happens in an
// event at its time; a caller first runs what is due (sync), then looks.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "clock.h"

namespace sim {

class TimeLine {
  public:
    TimeLine(bool virtualTime, double speed) {
        if (virtualTime)
            clock.reset(new VirtualClock());
        else
            clock.reset(new RealClock(speed));
    }

    // Runs fn at simulated time t (at once if t has passed, in order). With
    // `generation`, fn is dropped unless *generation still equals `expected`
    // when its time comes: a reset or a purge cancels what was scheduled
    // before it. Kept here rather than in a wrapping lambda, so that an
    // event a byte schedules stays within std::function's own storage.
    void at(std::int64_t t, std::function<void()> fn, const std::uint64_t* generation = nullptr,
            std::uint64_t expected = 0) {
        events.push({std::max(t, simNow), seq++, std::move(fn), generation, expected});
    }
    std::int64_t nextEvent() const { return events.empty() ? kForever : events.top().t; }
    // Runs every event up to the clock's present.
    void sync() {
        const std::int64_t now = clock->nowNs();
        while (!events.empty() && events.top().t <= now) {
            // Moved out before the pop: the heap orders by t and seq only,
            // which the move leaves as they are.
            Event e = std::move(const_cast<Event&>(events.top()));
            events.pop();
            simNow = std::max(simNow, e.t);
            if (e.generation == nullptr || *e.generation == e.expected)
                e.fn();
        }
        simNow = std::max(simNow, now);
    }
    // Lets simulated time pass up to deadline.
    void advanceTo(std::unique_lock<std::mutex>& lock, std::int64_t deadline) {
        while (simNow < deadline) {
            waitFor(lock, deadline, kForever);
            sync();
        }
    }
    // Waits for the next event, for `also` or for a notification, but not
    // past deadline.
    void waitFor(std::unique_lock<std::mutex>& lock, std::int64_t deadline, std::int64_t also) {
        std::int64_t next = deadline;
        for (std::int64_t t : {nextEvent(), also}) {
            if (t != kForever && (next == kForever || t < next))
                next = t;
        }
        clock->waitUntil(lock, cv, next);
    }

    std::unique_ptr<Clock> clock;
    std::mutex m;               // guards the unit
    std::condition_variable cv;  // notified on every change a waiter may want
    std::int64_t simNow = 0;

  private:
    struct Event {
        std::int64_t t;
        std::uint64_t seq;
        std::function<void()> fn;
        const std::uint64_t* generation;
        std::uint64_t expected;
        bool operator>(const Event& o) const { return t != o.t ? t > o.t : seq > o.seq; }
    };
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
    std::uint64_t seq = 0;
};

}  // namespace sim
