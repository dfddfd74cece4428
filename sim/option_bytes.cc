/*
 * Keeps the option byte block as an image in memory and, once a path is attached, mirrors it to
 * that file. The protection calls change bytes through set(), which keeps each value and its
 * complement in step, and then call save(), which rewrites the whole file. Queries read only the
 * value bytes, at the even offsets.
 */
#include "option_bytes.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace sim {

namespace {

constexpr std::uint32_t kRdp = 0;
constexpr std::uint32_t kUser = 1;
constexpr std::uint32_t kData0 = 2;
constexpr std::uint32_t kData1 = 3;
constexpr std::uint32_t kWrp0 = 4;
constexpr std::uint32_t kWrpBits = 32;

}  // namespace

// A flash smaller than one protection sector still counts as one.
OptionBytes::OptionBytes(std::uint32_t flashSize)
    : sectors_(std::max<std::uint32_t>(1, flashSize / kProtectionSectorSize)) {
    // No protection, the user byte erased; the data bytes read 0x00, as the
    // simulation has always given them.
    set(kRdp, kReadoutKey);
    set(kUser, 0xFF);
    set(kData0, 0x00);
    set(kData1, 0x00);
    for (std::uint32_t i = 0; i < 4; ++i) set(kWrp0 + i, 0xFF);
}

void OptionBytes::set(std::uint32_t index, std::uint8_t value) {
    bytes_[2 * index] = value;
    bytes_[2 * index + 1] = static_cast<std::uint8_t>(~value);
}

bool OptionBytes::attachFile(const std::string& path, std::string* error) {
    path_ = path;
    std::ifstream in(path, std::ios::binary);
    if (in.is_open()) {
        // One byte more than the block, so that a longer file shows up as a count of 17 instead of
        // passing for 16.
        std::array<std::uint8_t, 17> got{};
        in.read(reinterpret_cast<char*>(got.data()), got.size());
        if (in.gcount() != static_cast<std::streamsize>(bytes_.size())) {
            *error = "option bytes file " + path + " holds " + std::to_string(in.gcount()) +
                     " bytes, not 16";
            return false;
        }
        std::copy_n(got.begin(), bytes_.size(), bytes_.begin());
        return true;
    }
    // A file that does not open is taken as missing. save() returns nothing, so its failure is
    // read from reportedFailure_.
    save();
    if (reportedFailure_) {
        *error = "cannot create option bytes file " + path;
        return false;
    }
    return true;
}

void OptionBytes::setReadoutProtection(bool on) {
    set(kRdp, on ? 0x00 : kReadoutKey);
    save();
}

bool OptionBytes::sectorProtected(std::uint32_t sector) const {
    // Sector 10 is bit 2 of WRP1: index 5, so bytes_[10] is tested against 0x04.
    const std::uint32_t bit = std::min(sector, kWrpBits - 1);
    return (bytes_[2 * (kWrp0 + bit / 8)] & (1u << (bit % 8))) == 0;
}

void OptionBytes::protectSector(std::uint32_t sector) {
    const std::uint32_t bit = std::min(sector, kWrpBits - 1);
    const std::uint32_t index = kWrp0 + bit / 8;
    set(index, static_cast<std::uint8_t>(bytes_[2 * index] & ~(1u << (bit % 8))));
    save();
}

void OptionBytes::unprotectAll() {
    for (std::uint32_t i = 0; i < 4; ++i) set(kWrp0 + i, 0xFF);
    save();
}

void OptionBytes::save() {
    if (path_.empty())
        return;
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    out.flush();
    // A failed write is reported once; later ones stay silent and the image in memory goes on
    // being used.
    if (!out && !reportedFailure_) {
        reportedFailure_ = true;
        std::fprintf(stderr, "sim4180: cannot write option bytes file %s\n", path_.c_str());
    }
}

}  // namespace sim
