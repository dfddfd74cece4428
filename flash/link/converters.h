// The attached converters as the driver lists them, and the choice of the
// units to work on from the command line's selection.
#pragma once

#include <string>
#include <vector>

#include "d2xx.h"
#include "flash/cli/options.h"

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

// With --serial, --all or --description every converter chosen is a unit,
// the busy and inaccessible ones too (they are reported, not left out);
// without, the one usable converter.
enum class Chosen {
    Units,     // *units holds them (some may be unusable)
    NoUnit,    // nothing matches: exit status 3
    Ambiguous  // no selection and several usable converters
};

Chosen chooseUnits(const Options& options, const std::vector<Converter>& converters,
                   std::vector<Unit>* units);

}  // namespace flash
