// The units to work on, chosen by the command line's selection from the
// attached converters.
#pragma once

#include <vector>

#include "flash/cli/options.h"
#include "flash/link/converters.h"

namespace flash {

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
