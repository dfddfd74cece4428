// The instrument's firmware as the simulation runs it: it greets with the
// identification text found behind the serial-number marker in flash,
// echoes what it receives, obeys "BAUD <rate>" and answers "CAP" with a
// block framed by the capture markers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash.h"
#include "config.h"

namespace sim {

constexpr std::uint32_t kFirmwareBaud = 9600;
constexpr std::int64_t kFirmwareStartNs = 100'000'000;  // clock set-up after reset

class FirmwarePort {
  public:
    virtual ~FirmwarePort() = default;
    virtual void send(const std::string& bytes) = 0;
    // Switches the UART once what was sent has left it.
    virtual void setBaud(std::uint32_t baud) = 0;
};

// An initial stack pointer into SRAM and a reset vector into flash.
bool holdsProgram(const Flash& flash, const ProductInfo& product, std::uint32_t offset = 0);

// The marker text with its serial field, as found in flash; empty when no
// marker is there. *model receives the model number.
std::string identification(const Flash& flash, std::string* model = nullptr);

class Firmware {
  public:
    Firmware(const Flash& flash, FirmwarePort& port) : flash_(flash), port_(port) {}
    void start();
    void onByte(std::uint8_t byte);

  private:
    void command(const std::string& line);

    const Flash& flash_;
    FirmwarePort& port_;
    std::string line_;
};

}  // namespace sim
