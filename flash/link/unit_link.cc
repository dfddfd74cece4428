/*
 * Creates a missing reset once, from the unit's port and clock.
 */
#include "flash/link/unit_link.h"

namespace flash {

ResetStrategy& resetOf(UnitSeams& seams) {
    if (!seams.reset)
        seams.reset = boardReset(*seams.port, *seams.clock);
    return *seams.reset;
}

}  // namespace flash
