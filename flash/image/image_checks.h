// What makes a read image fit to go into a unit, before any unit is
// touched: plausibility (a firmware's vector table, no calibration as
// firmware), the calibration page that a firmware never reaches, a dump of
// a stamped unit; then, per unit, the serial number stamped into the
// firmware's field. Pure code over the image and the part's facts.
#pragma once

#include <cstdint>
#include <string>

#include "flash/image/image.h"
#include "stm32/stm32.h"

namespace flash {

struct CheckOptions {
    bool force = false;    // pass the plausibility checks (the vector table)
    bool restamp = false;  // a stamped field takes this unit's serial number
};

// Every check the image fails first, as one line naming the check and the
// file ("fw.hex: refused by the stack-pointer check: ..."); true when it
// passes all. A calibration image is checked as one (size, part); a
// firmware as one. --force never passes the calibration page.
bool checkImage(const std::string& name, const Image& image, const stm32::Product& part,
                const CheckOptions& options, std::string* error);

// The serial-number field of a firmware image: the first marker's, found
// by its text before the field, whatever the field holds.
struct SerialSlot {
    bool found = false;
    std::size_t segment = 0;   // index into image.segments
    std::uint32_t offset = 0;  // in that segment's bytes
    std::uint32_t room = 0;    // 8, or 16 when a zero byte follows the first 8
    bool placeholder = false;  // the field holds "12345678"
};
SerialSlot findSerialSlot(const Image& image, bool restamp);

struct StampResult {
    bool marker = false;  // false: nothing stamped, the record says null
    std::string stamped;  // the text put into the field
};

// Puts the unit's serial number into the firmware's field: the serial, then
// zero bytes to the end of the field's room. False with the reason (no
// serial, one that does not fit the room, a character that the firmware
// cannot show) before anything is changed; the caller fails the unit before
// its erase. An image without a marker is left as it is (marker false); the
// caller prints noMarkerWarning once.
bool stampImage(Image* image, const std::string& serial, bool restamp, StampResult* result,
                std::string* error);

std::string noMarkerWarning(const std::string& name);
// Why write and station refuse a firmware without a marker.
std::string unmarkedRefusal(const std::string& name);

}  // namespace flash
