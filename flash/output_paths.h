// Where read and backup-calibration put each unit's bytes, and the check
// that the place can be written, made before any unit is touched.
#pragma once

#include <string>

namespace flash {

// With several units each output file gets the unit's serial number before
// its extension: out.bin becomes out-TX4180S1.bin, out becomes out-TX4180S1,
// .hidden becomes .hidden-TX4180S1. With one unit the path as given.
std::string outPathFor(const std::string& path, const std::string& serial, bool several);

// False with the cause when the file cannot be written; a file this check
// made is removed again, an existing one is left as it was.
bool outputWritable(const std::string& path, std::string* error);

}  // namespace flash
