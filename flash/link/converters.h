// The attached converters as the driver lists them, and the units worked
// on (cli/select.h chooses them from the command line's selection).
#pragma once

#include <string>
#include <vector>

#include "d2xx.h"

namespace flash {

// NoSerial: listed without a serial number, which the units are opened by.
enum class Access { Usable, Busy, NoAccess, NoSerial };

struct Converter {
    unsigned index = 0;
    std::string description;
    std::string serial;
    FT_DWORD type = 0;
    Access access = Access::Usable;
    FT_DWORD id = 0;        // USB vendor id << 16 | product id
    FT_DWORD location = 0;  // the driver's location id: where on the bus it is plugged
};

// Every converter the driver lists. False with the driver's complaint when
// it cannot list them.
bool listConverters(std::vector<Converter>* converters, std::string* error);

// A chip type as people name it ("FT232R"), or its number.
std::string typeName(FT_DWORD type);
const char* accessName(Access access);

// A unit to work on; a named unit that cannot be used carries the reason.
struct Unit {
    std::string serial;
    std::string description;
    std::string unusable;  // empty: it can be opened
};

}  // namespace flash
