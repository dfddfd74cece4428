/*
 * Reduces a serial to characters fit for file names, or escapes it for display. Filtering can make
 * different serials equal, while escaping keeps them distinct.
 */
#include "flash/link/serial_text.h"

#include <cstdio>

#include "d2xx.h"

namespace flash {

namespace {

bool fileNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

}  // namespace

std::string fileNameSerial(const std::string& serial) {
    std::string out;
    for (char c : serial) {
        if (fileNameByte(c))
            out.push_back(c);
    }
    return out;
}

std::string displaySerial(const std::string& serial) {
    std::string out;
    for (char c : serial) {
        // Where char is signed, a byte such as 0xE9 would be negative and print as more than two
        // hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out.push_back(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        }
    }
    return out;
}

bool serialFillsField(const std::string& serial) {
    // The one added is the terminating null, which shares the driver's field with the text.
    return serial.size() + 1 >= FT_SERIAL_NUMBER_SIZE;
}

std::string unitLabel(const std::string& serial, const std::string& location) {
    // The location stands in only for an empty serial.
    if (serial.empty() && !location.empty())
        return "at " + location;
    return displaySerial(serial);
}

}  // namespace flash
