/*
 * Holds the flash cells in memory and, once a file is attached, copies every changed range to it.
 * Erasing, programming and loading change the cells first and then pass the range to persist(),
 * which does nothing while no file is open. Bad ranges never reach the cells: programming refuses
 * them, erasing ignores them and loading cuts them at the end.
 */
#include "flash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

Flash::Flash(std::uint32_t size, std::uint32_t pageSize)
    : cells_(size, 0xFF), pageSize_(pageSize) {}

bool Flash::attachFile(const std::string& path, std::string* error) {
    path_ = path;
    file_.open(path, std::ios::in | std::ios::out | std::ios::binary);
    if (file_.is_open()) {
        file_.seekg(0, std::ios::end);
        auto length = static_cast<long long>(file_.tellg());
        if (length != static_cast<long long>(cells_.size())) {
            *error = "flash file " + path + " holds " + std::to_string(length) +
                     " bytes, the product's flash is " + std::to_string(cells_.size());
            return false;
        }
        file_.seekg(0);
        file_.read(reinterpret_cast<char*>(cells_.data()), static_cast<std::streamsize>(length));
        if (!file_) {
            *error = "cannot read flash file " + path;
            return false;
        }
        return true;
    }
    // The failed open left its error flag set. The second open uses trunc because that mode
    // creates a file that does not exist.
    file_.clear();
    file_.open(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file_.is_open()) {
        *error = "cannot create flash file " + path;
        return false;
    }
    // persist() returns nothing, but it leaves a failure in the stream's state, which the next
    // check reads.
    persist(0, size());
    if (!file_) {
        *error = "cannot write flash file " + path;
        return false;
    }
    return true;
}

std::uint32_t Flash::word(std::uint32_t offset) const {
    // Subtracting after the first test avoids the wrap that offset + 4 would have near the top of
    // 32 bits.
    if (offset > size() || size() - offset < 4)
        return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(cells_[offset]) |
           static_cast<std::uint32_t>(cells_[offset + 1]) << 8 |
           static_cast<std::uint32_t>(cells_[offset + 2]) << 16 |
           static_cast<std::uint32_t>(cells_[offset + 3]) << 24;
}

void Flash::erasePage(std::uint32_t page) {
    if (page >= pages())
        return;
    std::memset(cells_.data() + std::size_t{page} * pageSize_, 0xFF, pageSize_);
    persist(page * pageSize_, pageSize_);
}

void Flash::eraseAll() {
    // memset, not a loop of bytes: a megabyte of instrumented stores per
    // mass erase is most of a sanitizer build's time.
    std::memset(cells_.data(), 0xFF, cells_.size());
    persist(0, size());
}

bool Flash::program(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) {
    if (offset > size() || size() - offset < length)
        return false;
    // Half-word by half-word, as the flash controller programs: an erased
    // half-word takes any value, one that is not erased takes 0x0000 alone;
    // any other value leaves it as it was and raises the programming error.
    bool allWritten = true;
    // Rounded down to a half-word: offset 5 with length 2 starts at 4 and visits the half-words at
    // 4 and 6.
    const std::uint32_t first = offset & ~1u;
    for (std::uint32_t h = first; h < offset + length; h += 2) {
        // A byte outside the request keeps its present value. With cell 4 at 0x12, programming
        // 0x34 at 5 alone wants 0x12 0x34 over a half-word that is not erased, and is refused.
        std::uint8_t want[2] = {cells_[h], h + 1 < size() ? cells_[h + 1] : std::uint8_t{0xFF}};
        for (std::uint32_t k = 0; k < 2; ++k) {
            if (h + k >= offset && h + k < offset + length)
                want[k] = data[h + k - offset];
        }
        const bool erased = cells_[h] == 0xFF && (h + 1 >= size() || cells_[h + 1] == 0xFF);
        if (!erased && (want[0] != 0x00 || want[1] != 0x00)) {
            allWritten = false;
            // Later half-words are still tried, so a false result can leave part of the data
            // written.
            continue;
        }
        cells_[h] = want[0];
        if (h + 1 < size())
            cells_[h + 1] = want[1];
    }
    // The extra byte covers the second half of a last half-word that was only partly requested;
    // min keeps it inside the flash.
    persist(first, std::min(size() - first, offset + length - first + 1));
    return allWritten;
}

void Flash::load(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) {
    if (offset > size())
        return;
    length = std::min(length, size() - offset);
    std::copy_n(data, length, cells_.begin() + offset);
    persist(offset, length);
}

void Flash::persist(std::uint32_t offset, std::uint32_t length) {
    if (!file_.is_open() || length == 0)
        return;
    // Without this, one failed write would make all later ones fail too.
    file_.clear();
    file_.seekp(offset);
    file_.write(reinterpret_cast<const char*>(cells_.data() + offset), length);
    // Flushing brings a write error out here, before the check.
    file_.flush();
    if (!file_ && !reportedFailure_) {
        reportedFailure_ = true;
        std::fprintf(stderr, "sim4180: cannot write flash file %s\n", path_.c_str());
    }
}

}  // namespace sim
