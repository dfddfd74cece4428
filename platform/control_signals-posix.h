// The signals that stand for the console's control events on this platform.
// One thread takes them (ctrl_event-posix.cc); every other thread keeps them
// blocked.
#pragma once

#include <csignal>

inline sigset_t controlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}
