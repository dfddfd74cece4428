// A converter's serial number is whatever its EEPROM holds: any bytes, of
// any length the driver passes on. These are its safe forms: for file
// names (nothing written outside the folder the user named) and for the
// screen and the table (no byte that a terminal would act on).
#pragma once

#include <string>
#include <vector>

namespace flash {

// The serial's ASCII letters, digits, '-' and '_', in their order; every
// other byte is left out, so no separator, dot or drive letter remains.
// Empty when nothing is left.
std::string fileNameSerial(const std::string& serial);

// The serial for people: printable ASCII as it is, a backslash doubled, any
// other byte (control, non-ASCII) as \xHH.
std::string displaySerial(const std::string& serial);

// Whether a serial as listed fills the driver's field, so that the
// converter's own may be longer and cut (and then cannot be opened by it).
bool serialFillsField(const std::string& serial);

struct UnitOutput {
    std::string path;     // where the unit's output goes
    std::string refusal;  // non-empty: the unit cannot be given a file
};

// The output file of each unit, in the order of serials. One unit gets path
// itself; with several each gets "-" and its serial's file-name form before
// the extension of path's last part (out/cal.bin: out/cal-TX1.bin), so every
// file lies in the folder that path names. A unit whose serial leaves nothing
// for a file name, or whose file would be another unit's (letter case
// ignored, as Windows does), is refused alone.
std::vector<UnitOutput> unitOutputPaths(const std::string& path,
                                        const std::vector<std::string>& serials);

}  // namespace flash
