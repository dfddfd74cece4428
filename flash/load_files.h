// The files that write and verify put into flash: read and checked once,
// before any unit is touched, then placed for each unit with the image
// rules (the unit's serial number stamped into the firmware, calibration at
// its offset).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flash {

struct LoadFile {
    std::string path;
    std::vector<std::uint8_t> bytes;  // filled to a multiple of 4 bytes
    std::uint32_t fileSize = 0;
    bool calibration = false;
    bool hasMarker = false;  // firmware: a serial-number marker inside the image
};

// Reads every file and applies the checks that need no unit: readable, not
// empty, no longer than the largest flash programmed, a calibration file no
// longer than 2 KiB, at most one firmware and one calibration file that do
// not overlap. False with a line naming the file and the cause.
bool readLoadFiles(const std::vector<std::string>& paths, std::vector<LoadFile>* files,
                   std::string* error);

// One image in its place in one unit's flash.
struct Placed {
    const LoadFile* file;
    std::uint32_t offset;  // from the start of the flash
    std::vector<std::uint8_t> image;
};

// The files placed for a unit with this serial number and flash size. False
// with the cause when the part cannot take one of them.
bool placeFiles(const std::vector<LoadFile>& files, const std::string& serial,
                std::uint32_t flashLen, unsigned product, std::vector<Placed>* placed,
                std::string* error);

// The pages that the images cover, in increasing order.
std::vector<std::uint32_t> pagesCovering(const std::vector<Placed>& placed, std::uint32_t pageSize);

}  // namespace flash
