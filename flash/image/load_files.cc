/*
 * Turns a list of paths into checked images, and those into what one unit gets. readLoadFiles
 * takes each path through readWhole, readImage and checkImage, measuring against the part that
 * largestPart makes up, and keeps the image unstamped. For each unit, imagesForUnit starts from
 * those kept images, checks them against that unit's own part and stamps a copy, so one list of
 * load files serves unit after unit. allSegments joins a unit's images into one flat list.
 */
#include "flash/image/load_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "flash/image/sha256.h"

namespace flash {

namespace {

// A HEX or S-record text of the largest flash is under 400 KiB, an ELF
// with its debugging sections a few MiB; anything far beyond is no load
// file, and is refused by its size before a byte of it is read.
constexpr std::uintmax_t kLargestFile = 16u << 20;

// What a path that is not a regular file names, for the refusal.
const char* kindOf(std::filesystem::file_type type) {
    switch (type) {
        case std::filesystem::file_type::directory:
            return "a directory";
        case std::filesystem::file_type::fifo:
            return "a FIFO (named pipe)";
        case std::filesystem::file_type::character:
            return "a character device";
        case std::filesystem::file_type::block:
            return "a block device";
        case std::filesystem::file_type::socket:
            return "a socket";
        default:
            return "not a regular file";
    }
}

bool readWhole(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
    // Looked at before it is opened: opening a FIFO waits for a writer,
    // and reading a device may never end.
    std::error_code why;
    // status follows symbolic links, so a link to a regular file is taken and a link to a device
    // is refused.
    const std::filesystem::file_status status = std::filesystem::status(path, why);
    // A missing file can come back as the type not_found with no error code set; ENOENT's text
    // then gives the message its cause.
    if (why || status.type() == std::filesystem::file_type::not_found) {
        *error = path + ": cannot open: " + (why ? why.message() : std::strerror(ENOENT));
        return false;
    }
    if (status.type() != std::filesystem::file_type::regular) {
        *error = path + ": " + kindOf(status.type()) +
                 ", not a regular file; a load file must be one";
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, why);
    if (why) {
        *error = path + ": cannot read its size: " + why.message();
        return false;
    }
    // A file of exactly 16 MiB still passes. The test also bounds the buffer below, which is sized
    // from this number.
    if (size > kLargestFile) {
        *error = path + ": " + std::to_string(size) + " bytes, more than the " +
                 std::to_string(kLargestFile) + " of the largest load file";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // The file's own size, and one byte more to tell a file that grew.
    bytes->resize(static_cast<std::size_t>(size) + 1);
    // A 1000-byte file is asked for 1001 bytes and gives 1000; 1001 means that it grew after its
    // size was taken.
    const std::size_t n = std::fread(bytes->data(), 1, bytes->size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *error = path + ": cannot read";
        return false;
    }
    if (n > size) {
        *error = path + ": the file grew while it was read";
        return false;
    }
    bytes->resize(n);
    return true;
}

}  // namespace

// Each maximum is taken on its own, so the result need not match a real row: rows of 128 KiB flash
// with 20 KiB SRAM and 64 KiB with 36 KiB would give 128 and 36.
stm32::Product largestPart() {
    stm32::Product part{0, 0, 0, nullptr, 0, 0, 0, stm32::kNoCalibration, {}};
    for (const stm32::Product& row : stm32::kProducts) {
        if (row.refusal != nullptr)
            continue;
        part.flashLen = std::max(part.flashLen, row.flashLen);
        part.sramLen = std::max(part.sramLen, row.sramLen);
        part.pageSize = std::max(part.pageSize, row.pageSize);
        // Not a maximum: the last row that has a calibration page sets the offset.
        if (row.calibrationOffset != stm32::kNoCalibration)
            part.calibrationOffset = row.calibrationOffset;
    }
    return part;
}

bool readLoadFiles(const std::vector<std::string>& paths, std::vector<LoadFile>* files,
                   std::string* error, const LoadOptions& options) {
    const stm32::Product part = largestPart();
    ReadOptions read;
    read.format = options.format;
    read.binOffsetGiven = options.binOffsetGiven;
    read.binOffset = options.binOffset;
    read.flashLen = part.flashLen;
    const LoadFile* firmware = nullptr;
    const LoadFile* calibration = nullptr;
    files->clear();
    // firmware and calibration point into *files, so push_back must not move its elements; making
    // room for every path up front rules that out.
    files->reserve(paths.size());
    for (const std::string& path : paths) {
        LoadFile file;
        file.path = path;
        std::vector<std::uint8_t> bytes;
        if (!readWhole(path, &bytes, error) ||
            !readImage(path, bytes.data(), bytes.size(), read, &file.image, error) ||
            !checkImage(path, file.image, part, options.checks, error))
            return false;
        file.inputSha256 = sha256Hex(bytes.data(), bytes.size());
        file.hasMarker = findSerialSlot(file.image, options.checks.restamp).found;
        if (options.requireMarker && !file.image.calibration && !file.hasMarker) {
            *error = unmarkedRefusal(path);
            return false;
        }
        files->push_back(std::move(file));
        const bool isCal = files->back().image.calibration;
        // A reference to the pointer, so that the assignment below fills the right one of the two.
        // If a.hex and b.hex are both firmware, b.hex is refused and a.hex is named as the first.
        const LoadFile*& slot = isCal ? calibration : firmware;
        if (slot != nullptr) {
            *error = path + ": a second " + (isCal ? "calibration" : "firmware") + " file (after " +
                     slot->path + ")";
            return false;
        }
        slot = &files->back();
    }
    // One firmware and one calibration cannot overlap: the firmware never
    // reaches the calibration page.
    return true;
}

bool imagesForUnit(const std::vector<LoadFile>& files, const std::string& serial,
                   const stm32::Product& part, const CheckOptions& checks, UnitImages* out,
                   std::string* error) {
    out->images.clear();
    // Reset first, so that a unit given only a calibration file does not show the stamp of the
    // unit before.
    out->stamp = StampResult{};
    for (const LoadFile& file : files) {
        if (!checkImage(file.path, file.image, part, checks, error))
            return false;
        // A copy: the load file keeps its placeholder for the next unit's serial.
        Image image = file.image;
        if (!image.calibration) {
            std::string why;
            if (!stampImage(&image, serial, checks.restamp, &out->stamp, &why)) {
                *error = file.path + ": " + why;
                return false;
            }
        }
        out->images.push_back(std::move(image));
    }
    return true;
}

// Copies in image order and does not sort; planWrite puts the segments in offset order itself.
std::vector<Segment> allSegments(const std::vector<Image>& images) {
    std::vector<Segment> segments;
    for (const Image& image : images)
        segments.insert(segments.end(), image.segments.begin(), image.segments.end());
    return segments;
}

}  // namespace flash
