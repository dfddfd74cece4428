// The programs' units, in a file of their own so that linking the unit's
// work does not link the driver and the system clock: tests give theirs.
#include "flash/link/d2xx_port.h"
#include "flash/link/unit_link.h"

namespace flash {

UnitSeams makeConverterUnit() {
    UnitSeams unit{std::make_unique<D2xxPort>(), std::make_unique<SystemClock>()};
    resetOf(unit);
    return unit;
}

}  // namespace flash
