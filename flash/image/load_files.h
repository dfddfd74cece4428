// The files that write and verify put into flash: read in their formats and
// checked once, before any unit is touched, against the largest part that
// is programmed; then, for each unit, checked again against the part it
// named and stamped with its serial number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/image/image.h"
#include "flash/image/image_checks.h"
#include "stm32/stm32.h"

namespace flash {

struct LoadFile {
    std::string path;
    std::string inputSha256;  // of the file's bytes as read
    Image image;              // as read: the placeholder still in the field
    bool hasMarker = false;   // firmware: a serial-number field to stamp
};

struct LoadOptions {
    ImageFormat format = ImageFormat::Auto;  // --format
    bool binOffsetGiven = false;             // --address: where a raw binary goes
    std::uint32_t binOffset = 0;             // a flash offset
    CheckOptions checks;                     // --force, --restamp
    // write, station without --allow-unstamped: a firmware must carry a
    // serial-number marker, so that every unit's firmware knows its serial.
    bool requireMarker = false;
};

// Reads every file and refuses, with a line naming the file and the cause,
// what no unit can take: a file that cannot be read or parsed, one that
// fails an image check on every part, a second firmware or calibration
// file, a firmware without a marker where one is required.
bool readLoadFiles(const std::vector<std::string>& paths, std::vector<LoadFile>* files,
                   std::string* error, const LoadOptions& options = {});

// The most any programmed part holds: the flash and SRAM the checks before
// any unit measure against, and the calibration page where a part has one.
stm32::Product largestPart();

// What one unit gets: each file's image, checked against the unit's part,
// the firmware stamped with the unit's serial number.
struct UnitImages {
    std::vector<Image> images;  // one per load file, in their order
    StampResult stamp;          // marker false: nothing stamped
};

// False with the cause (the check refused, or the serial cannot be
// stamped) before anything touches the unit's flash.
bool imagesForUnit(const std::vector<LoadFile>& files, const std::string& serial,
                   const stm32::Product& part, const CheckOptions& checks, UnitImages* out,
                   std::string* error);

// Every segment of the images, for the write plan.
std::vector<Segment> allSegments(const std::vector<Image>& images);

}  // namespace flash
