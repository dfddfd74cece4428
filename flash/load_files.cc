/*
 * Loads the files once into shared LoadFile objects, then makes a separate set of images for each
 * unit. readLoadFiles() does the checks that need no unit, and placeFiles() those that depend on
 * the flash size, before stamping the serial. pagesCovering() then works out the pages from the
 * placed images. Each Placed points back at its LoadFile, so the vector of files must stay alive
 * and unchanged while placements are in use.
 */
#include "flash/load_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "stm32/stm32.h"

namespace flash {

namespace {

bool readWhole(const std::string& path, std::vector<std::uint8_t>* bytes, std::uint32_t limit,
               std::string* error) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // One byte beyond the limit tells an oversized file.
    bytes->assign(static_cast<std::size_t>(limit) + 1, 0);
    const std::size_t n = std::fread(bytes->data(), 1, bytes->size(), file);
    // A short count is normal for a file below the limit, so only ferror tells a failed read from
    // the end of the file. It has to be asked before fclose.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *error = path + ": cannot read";
        return false;
    }
    bytes->resize(n);
    return true;
}

}  // namespace

bool readLoadFiles(const std::vector<std::string>& paths, std::vector<LoadFile>* files,
                   std::string* error) {
    const std::uint32_t largest = stm32::largestProgrammableFlash();
    const LoadFile* firmware = nullptr;
    const LoadFile* calibration = nullptr;
    files->clear();
    // The firmware and calibration pointers below point into this vector. Reserving the full count
    // keeps push_back from reallocating and leaving them dangling.
    files->reserve(paths.size());
    for (const std::string& path : paths) {
        LoadFile file;
        file.path = path;
        if (!readWhole(path, &file.bytes, largest, error))
            return false;
        // Later steps rely on this: pagesCovering() subtracts one from the image size, which would
        // wrap for an empty image at offset 0.
        if (file.bytes.empty()) {
            *error = path + ": the file is empty";
            return false;
        }
        if (file.bytes.size() > largest) {
            *error = path + ": more than " + std::to_string(largest) +
                     " bytes, larger than any flash that is programmed";
            return false;
        }
        file.fileSize = static_cast<std::uint32_t>(file.bytes.size());
        // Rounds up to whole words: 1025 bytes become 1028, and 1028 stay as they are. fileSize
        // keeps the unpadded length for the size check in placeFiles().
        file.bytes.resize((file.fileSize + 3) / 4 * 4);
        stm32::padToWord(file.bytes.data(), file.fileSize,
                         static_cast<std::uint32_t>(file.bytes.size()));
        const auto m = static_cast<std::uint32_t>(file.bytes.size());
        // The content decides the kind, not the file name or the order of the paths.
        file.calibration = stm32::isCalibration(file.bytes.data(), m);
        if (file.calibration && m > stm32::kCalibrationMaxLen) {
            *error = path + ": a calibration file of " + std::to_string(m) + " bytes, more than " +
                     std::to_string(stm32::kCalibrationMaxLen);
            return false;
        }
        if (!file.calibration) {
            const stm32::SerialField field = stm32::findSerialField(file.bytes.data(), m, m);
            file.hasMarker = field.found && field.offset < m;
        }
        files->push_back(std::move(file));
        // A reference to the pointer for this file's kind, so the same test and assignment serve
        // both; a pointer already set means a second file of that kind.
        const LoadFile*& slot = files->back().calibration ? calibration : firmware;
        if (slot != nullptr) {
            *error = path + ": a second " +
                     (files->back().calibration ? "calibration" : "firmware") + " file (after " +
                     slot->path + ")";
            return false;
        }
        slot = &files->back();
    }
    // Checked after the loop because the two files may come in either order. Firmware that ends
    // exactly at the offset is accepted.
    if (firmware != nullptr && calibration != nullptr &&
        firmware->bytes.size() > stm32::kCalibrationOffset) {
        *error = firmware->path + ": the firmware reaches into the calibration at 0x1F000";
        return false;
    }
    return true;
}

bool placeFiles(const std::vector<LoadFile>& files, const std::string& serial,
                std::uint32_t flashLen, unsigned product, std::vector<Placed>* placed,
                std::string* error) {
    char part[64];
    std::snprintf(part, sizeof part, "product 0x%x has %u KiB of flash", product, flashLen / 1024);
    placed->clear();
    for (const LoadFile& file : files) {
        // The image is a copy, so stamping one unit's serial leaves the shared bytes unchanged for
        // the others.
        Placed p{&file, 0, file.bytes};
        const auto m = static_cast<std::uint32_t>(p.image.size());
        if (file.calibration) {
            // Needs an exact match: a larger flash is refused as well as a smaller one.
            if (flashLen != stm32::kCalibrationFlashLen) {
                *error =
                    file.path + ": calibration goes only on parts with 128 KiB of flash; " + part;
                return false;
            }
            p.offset = stm32::kCalibrationOffset;
        } else {
            if (!stm32::fileSizeAcceptable(file.fileSize, flashLen)) {
                *error = file.path + ": " + std::to_string(file.fileSize) + " bytes; " + part;
                return false;
            }
            // Searched again in the copy; the earlier search in readLoadFiles() kept only whether
            // a marker was there.
            const stm32::SerialField field = stm32::findSerialField(p.image.data(), m, m);
            stm32::stampSerial(p.image.data(), m, field, serial.c_str());
        }
        placed->push_back(std::move(p));
    }
    return true;
}

std::vector<std::uint32_t> pagesCovering(const std::vector<Placed>& placed,
                                         std::uint32_t pageSize) {
    // The set merges a page that two images share and yields the pages in order.
    std::set<std::uint32_t> pages;
    for (const Placed& p : placed) {
        // The last byte, not the one after it, so an image ending on a page boundary does not
        // claim the next page. With 1024-byte pages, 2048 bytes at 0x1F000 end at 0x1F7FF and
        // cover pages 124 and 125.
        const std::uint32_t last = p.offset + static_cast<std::uint32_t>(p.image.size()) - 1;
        for (std::uint32_t page = p.offset / pageSize; page <= last / pageSize; ++page)
            pages.insert(page);
    }
    return std::vector<std::uint32_t>(pages.begin(), pages.end());
}

}  // namespace flash
