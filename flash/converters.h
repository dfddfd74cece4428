// The attached converters as the driver lists them, and the choice of the
// units to work on from the command line's selection.
#pragma once

#include <string>
#include <vector>

#include "d2xx.h"
#include "flash/options.h"

namespace flash {

enum class Access { Usable, Busy, NoAccess };

struct Converter {
    unsigned index = 0;
    std::string description;
    std::string serial;
    FT_DWORD type = 0;
    Access access = Access::Usable;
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

enum class Chosen {
    Units,     // *units holds them (some may be unusable)
    NoUnit,    // nothing usable matches: exit status 3
    Ambiguous  // no selection and several usable converters
};

Chosen chooseUnits(const Options& options, const std::vector<Converter>& converters,
                   std::vector<Unit>* units);

}  // namespace flash
