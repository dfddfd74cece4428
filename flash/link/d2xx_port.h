// The production port: one converter through the driver interface (d2xx.h),
// closed with the object.
#pragma once

#include "flash/link/port.h"

namespace flash {

// Holds one driver handle for a single converter and implements the byte link, the pins and the
// EEPROM on it, so a mode or time-out set through one part affects the others. Copying is deleted
// because two objects with the same handle would each close it. The destructor calls close()
// whether or not open() ever succeeded, which the interface allows. A new object starts with a
// null handle, and open() comes before the calls that talk to the converter.
class D2xxPort : public Port {
  public:
    D2xxPort() = default;
    ~D2xxPort() override { close(); }
    D2xxPort(const D2xxPort&) = delete;
    D2xxPort& operator=(const D2xxPort&) = delete;

    FT_STATUS open(const std::string& name, OpenBy by) override;
    void close() override;
    FT_STATUS setBaudRate(std::uint32_t baud) override;
    FT_STATUS setDataCharacteristics(std::uint8_t bits, std::uint8_t stop,
                                     std::uint8_t parity) override;
    FT_STATUS setLatencyTimer(std::uint8_t ms) override;
    FT_STATUS setTimeouts(std::uint32_t readMs, std::uint32_t writeMs) override;
    FT_STATUS setEventChar(std::uint8_t byte) override;
    FT_STATUS read(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) override;
    FT_STATUS write(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* done) override;
    FT_STATUS purge(bool receive, bool transmit) override;
    FT_STATUS setPinMode(std::uint8_t outputs, bool bitBang) override;
    FT_STATUS identity(Identity* out) override;
    FT_STATUS readEepromWord(std::uint32_t word, std::uint16_t* value) override;
    FT_STATUS writeEepromWord(std::uint32_t word, std::uint16_t value) override;
    FT_STATUS cyclePort() override;
    FT_STATUS driverVersion(FT_DWORD* version) override;

  private:
    FT_HANDLE handle_ = nullptr;
};

}  // namespace flash
