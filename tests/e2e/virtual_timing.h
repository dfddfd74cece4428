// The program's sleep on the simulated instrument's virtual clock, with a
// hook that an end-to-end test may use to act at a given wait of the program
// (type a key, close the port).
#pragma once

#include <cstdint>
#include <functional>

// Called at the start of every sleepMs, on the sleeping thread, before the
// instrument's time moves on; null for none.
void setSleepHook(std::function<void(std::uint32_t ms)> hook);
