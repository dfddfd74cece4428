// The STM32's flash: erased cells read 0xFF, erase by page or all at once,
// programming over erased cells (and 0x0000 over any). Optionally mirrored
// in a file that is loaded at start and written back on every change.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace sim {

class Flash {
  public:
    Flash(std::uint32_t size, std::uint32_t pageSize);
    // Loads the file when it exists (it must hold exactly the flash size),
    // else creates it erased. From then on every change is written back.
    bool attachFile(const std::string& path, std::string* error);

    std::uint32_t size() const { return static_cast<std::uint32_t>(cells_.size()); }
    std::uint32_t pageSize() const { return pageSize_; }
    std::uint32_t pages() const { return size() / pageSize_; }
    const std::vector<std::uint8_t>& cells() const { return cells_; }
    std::uint32_t word(std::uint32_t offset) const;  // little-endian, 0xFFFFFFFF outside

    void erasePage(std::uint32_t page);
    void eraseAll();
    // Programs half-word by half-word as the F1 does (PM0075): over a
    // half-word that is not erased only 0x0000 is written; other values
    // leave it as it is, and the result is false (the programming error).
    bool program(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length);
    // Sets cells directly, as a test fixture or a factory would.
    void load(std::uint32_t offset, const std::uint8_t* data, std::uint32_t length);

  private:
    void persist(std::uint32_t offset, std::uint32_t length);

    std::vector<std::uint8_t> cells_;
    std::uint32_t pageSize_;
    std::string path_;
    std::fstream file_;
    bool reportedFailure_ = false;
};

}  // namespace sim
