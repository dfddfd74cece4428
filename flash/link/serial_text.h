// A converter's serial number is whatever its EEPROM holds: any bytes, of
// any length the driver passes on. These are its safe forms: for file
// names (nothing written outside the folder the user named) and for the
// screen and the table (no byte that a terminal would act on).
#pragma once

#include <string>

namespace flash {

// The serial's ASCII letters, digits, '-' and '_', in their order; every
// other byte is left out, so no separator, dot or drive letter remains.
// Empty when nothing is left.
std::string fileNameSerial(const std::string& serial);

// The serial for people: printable ASCII as it is, a backslash doubled, any
// other byte (control, non-ASCII) as \xHH.
std::string displaySerial(const std::string& serial);
// Any other text from outside (a file name, a description, an error, a
// ledger's field) for the screen and the tables, by the same rule: no byte
// that a terminal acts on, no tab or line feed that would forge a row.
inline std::string displayText(const std::string& text) {
    return displaySerial(text);
}

// Whether a serial as listed fills the driver's field, so that the
// converter's own may be longer and cut (and then cannot be opened by it).
bool serialFillsField(const std::string& serial);

}  // namespace flash
