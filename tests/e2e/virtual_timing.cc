// The program's sleep and clock on the simulated instrument's virtual clock:
// every wait of the program lets the instrument's time pass by that much.
#include "sim4180.h"
#include "timing.h"

void sleepMs(std::uint32_t ms) {
    if (sim::Instrument* inst = sim::driverInstrument())
        inst->advanceMs(ms);
}

std::uint64_t monotonicMs() {
    sim::Instrument* inst = sim::driverInstrument();
    return inst != nullptr ? inst->nowUs() / 1000 : 0;
}
