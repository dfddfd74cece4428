// The STM32's option bytes as the F1 keeps them at 0x1FFFF800: readout
// protection (RDP), the user byte, two data bytes and the four write
// protection bytes (WRP0 to WRP3, one bit a 4 KiB sector, 0 = protected),
// each followed by its complement. They outlive every reset, and with a
// flash file they live beside it (PATH.options), so that a part protected
// by one program is still protected for the next one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr std::uint32_t kProtectionSectorSize = 0x1000;
// RDP's value that leaves readout protection off; any other turns it on.
constexpr std::uint8_t kReadoutKey = 0xA5;

class OptionBytes {
  public:
    explicit OptionBytes(std::uint32_t flashSize);

    // Loads the file when it exists (16 bytes, as Read Memory gives them),
    // else creates it from the present state. From then on every change is
    // written back.
    bool attachFile(const std::string& path, std::string* error);
    static std::string pathFor(const std::string& flashPath) { return flashPath + ".options"; }

    bool readoutProtected() const { return bytes_[0] != kReadoutKey; }
    void setReadoutProtection(bool on);
    std::uint32_t sectors() const { return sectors_; }
    // Sectors past the 32 bits of WRP0 to WRP3 share the last bit.
    bool sectorProtected(std::uint32_t sector) const;
    void protectSector(std::uint32_t sector);
    void unprotectAll();
    // Byte `offset` (0 to 15) of the block at 0x1FFFF800.
    std::uint8_t byte(std::uint32_t offset) const { return bytes_[offset % bytes_.size()]; }

  private:
    void set(std::uint32_t index, std::uint8_t value);  // a byte and its complement
    void save();

    std::array<std::uint8_t, 16> bytes_{};
    std::uint32_t sectors_;
    std::string path_;
    bool reportedFailure_ = false;
};

}  // namespace sim
