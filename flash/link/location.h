// A converter's place on the USB bus: the driver's location id (D2XX's
// LocId; on libftdi1 the bus and hub ports, a hexadecimal digit each), as
// list shows it and --location takes it. Pure: no driver calls.
#pragma once

#include <string>

#include "d2xx.h"

namespace flash {

// A location as list shows it ("0x13").
std::string locationText(FT_DWORD location);
// --location's value: the location id in hexadecimal (0x13) or decimal, or
// as bus and hub ports (1-3, 1-2.4: one digit each, the id's digits). False
// when it is neither.
bool parseLocation(const std::string& text, FT_DWORD* location);

}  // namespace flash
