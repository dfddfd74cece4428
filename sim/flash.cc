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
    file_.clear();
    file_.open(path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file_.is_open()) {
        *error = "cannot create flash file " + path;
        return false;
    }
    persist(0, size());
    if (!file_) {
        *error = "cannot write flash file " + path;
        return false;
    }
    return true;
}

std::uint32_t Flash::word(std::uint32_t offset) const {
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
    for (std::uint32_t i = 0; i < length; ++i) {
        if (cells_[offset + i] != 0xFF)
            return false;
    }
    std::copy_n(data, length, cells_.begin() + offset);
    persist(offset, length);
    return true;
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
    file_.clear();
    file_.seekp(offset);
    file_.write(reinterpret_cast<const char*>(cells_.data() + offset), length);
    file_.flush();
    if (!file_ && !reportedFailure_) {
        reportedFailure_ = true;
        std::fprintf(stderr, "sim4180: cannot write flash file %s\n", path_.c_str());
    }
}

}  // namespace sim
