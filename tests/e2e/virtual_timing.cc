// The program's sleep and clock on the simulated instrument's virtual clock:
// every wait of the program lets the instrument's time pass by that much.
#include "virtual_timing.h"

#include <utility>

#include "sim4180.h"
#include "timing.h"

namespace {
std::function<void(std::uint32_t)> sleepHook;
}  // namespace

void setSleepHook(std::function<void(std::uint32_t ms)> hook) {
    sleepHook = std::move(hook);
}

void sleepMs(std::uint32_t ms) {
    if (sleepHook)
        sleepHook(ms);
    if (sim::Instrument* inst = sim::driverInstrument())
        inst->advanceMs(ms);
}

std::uint64_t monotonicMs() {
    sim::Instrument* inst = sim::driverInstrument();
    return inst != nullptr ? inst->nowUs() / 1000 : 0;
}
