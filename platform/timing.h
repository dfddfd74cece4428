// Sleeping and a monotonic millisecond clock. The program's waits (acknowledge
// pauses, reset holds, the receive step's poll interval) all go through here,
// so that the unit tests can run them on a virtual clock.
#pragma once

#include <cstdint>

void sleepMs(std::uint32_t ms);
std::uint64_t monotonicMs();
