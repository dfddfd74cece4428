#include "wakeup.h"

namespace sim {

// Windows has no per-thread slack to take back; the simulation runs there
// only under Wine for the tests, where timing is not measured.
void preciseWakeups() {}

}  // namespace sim
