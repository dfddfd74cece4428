// Waking on time. A real converter hands a finished USB transfer to its
// reader at once; a simulated one must not add a wake-up latency of its own
// to every wait, or a host's timing on it means less than on the bench.
#pragma once

namespace sim {

// Asks the system to wake the calling thread from timed waits as close to
// their deadline as it can (Linux lets a thread's timed waits run up to
// 50 us late by default). Cheap to call again.
void preciseWakeups();

}  // namespace sim
