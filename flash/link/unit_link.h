// What one unit is worked through: its byte link, its clock and the reset of
// its processor; and the one factory of the programs' units, for the batch
// commands and the station alike.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "flash/link/clock.h"
#include "flash/link/port.h"
#include "flash/link/reset.h"

namespace flash {

struct UnitSeams {
    std::unique_ptr<ByteLink> port;
    std::unique_ptr<Clock> clock;
    // Null: the instrument board's (boardReset), made when the unit starts.
    std::unique_ptr<ResetStrategy> reset = nullptr;
};
using MakeSeams = std::function<UnitSeams(std::size_t unit)>;

// The reset, the board's where none was given.
ResetStrategy& resetOf(UnitSeams& seams);

// A unit as the programs have it: the converter through the driver
// interface (D2xxPort), the system's clock and the board's bit-bang reset.
// A link of another kind is made here.
UnitSeams makeConverterUnit();

}  // namespace flash
