// Load files in the forms firmware comes in (raw binary, Intel HEX, Motorola
// S-record, ELF32 for ARM), read into segments at their places in the flash
// behind one interface. Pure code: the caller reads the file, and nothing
// here knows a unit; the part's flash size bounds the places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace flash {

enum class ImageFormat { Auto, Bin, Ihex, Srec, Elf };

// "bin", "ihex", "srec", "elf" ("auto" for Auto): the --format words and
// the record's.
const char* formatName(ImageFormat format);
// A --format word; false for any other text.
bool parseFormat(const std::string& word, ImageFormat* format);

// The format the bytes are in: ELF by its magic, HEX and S-record by their
// first record's start, anything else a raw binary.
ImageFormat detectFormat(const std::uint8_t* data, std::size_t size);

// A flash address as an offset from the flash's start: 0x08000000 is offset
// 0, and so is 0, where the part shows its flash when it starts from it.
// False for an address that lies in neither range of a flash of flashLen.
bool flashOffsetOf(std::uint64_t address, std::uint32_t flashLen, std::uint32_t* offset);

struct Segment {
    std::uint32_t offset = 0;  // from the start of the flash
    std::vector<std::uint8_t> bytes;
};

struct Image {
    ImageFormat format = ImageFormat::Bin;  // as read: never Auto
    bool calibration = false;               // a raw PCAL file, placed at 0x1F000
    // Increasing offsets; neither overlapping nor touching (adjacent data is
    // one segment); never empty.
    std::vector<Segment> segments;
};

struct ReadOptions {
    ImageFormat format = ImageFormat::Auto;
    // Where a raw binary goes (--address); without it offset 0, and a PCAL
    // file its calibration offset.
    bool binOffsetGiven = false;
    std::uint32_t binOffset = 0;
    // No data may lie at or beyond this offset.
    std::uint32_t flashLen = 0;
};

// The file's bytes as an image. False with one line that starts with the
// name and says where (line, record or segment) and what is wrong: a bad
// checksum, a broken or unknown record, overlapping data, data outside the
// flash, a truncated file, an ELF that is not 32-bit little-endian ARM.
bool readImage(const std::string& name, const std::uint8_t* data, std::size_t size,
               const ReadOptions& options, Image* image, std::string* error);

// The image's bytes as one buffer from offset 0 to its end, gaps filled
// with fill: what the image puts into an erased flash.
std::vector<std::uint8_t> flatten(const Image& image, std::uint8_t fill = 0xFF);

}  // namespace flash
