// The SIM4180 settings: the text of comma-separated key=value pairs that
// the simulated driver library, the simulated libusb and the tests read.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace sim {

// Parses the SIM4180 text (comma-separated key=value pairs) on top of *config.
// Returns false with a one-line explanation in *error for an unknown key or a
// bad value.
bool parseSettings(const std::string& text, Config* config, std::string* error);

// The configuration of each unit of a bench, in unit order: with one unit,
// the config itself; with more, unit k has the serial number with its
// trailing number raised by k - 1 (a serial without one gets k appended) and
// the flash file with "-<serial>" before its extension. Fails with the reason
// when a derived serial number would be too long.
bool benchUnits(const Config& config, std::vector<Config>* units, std::string* error);

// One key=value of it, as the parser takes each (a value may hold a comma
// here: 4180sim passes its options this way).
bool applySetting(const std::string& key, const std::string& value, Config* config,
                  std::string* error);

}  // namespace sim
