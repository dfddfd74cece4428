#include "wakeup.h"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace sim {

void preciseWakeups() {
#if defined(__linux__)
    thread_local bool done = false;
    if (!done) {
        done = true;
        // The timer slack of this thread: 1 ns instead of the default 50 us.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
#endif
}

}  // namespace sim
