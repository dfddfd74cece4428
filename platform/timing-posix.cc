#include "timing.h"

#include <cerrno>
#include <ctime>

void sleepMs(std::uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal (the control-event thread takes them, but others may arrive)
    // must not cut a hold short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::uint64_t monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}
