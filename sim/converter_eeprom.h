// The simulated converter's EEPROM: the FT232R's 64 words of configuration,
// which the chip reads when it enumerates, and a read-only factory area
// behind them. Kept in a file beside the flash file when there is one, so
// that what a program writes is still there in the next run. Every method
// may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ft232r_eeprom.h"
#include "config.h"

namespace sim {

// What the host sees of the converter after it enumerated: from a valid
// EEPROM its values and strings; from a blank or corrupt one the chip's
// defaults, without a serial number.
struct Enumerated {
    std::uint16_t vendorId = 0x0403;
    std::uint16_t productId = 0x6001;
    std::uint16_t usbVersion = 0x0200;  // bcdUSB
    // The configuration descriptor's attributes and MaxPower.
    bool selfPowered = false;
    bool remoteWakeup = true;
    std::uint16_t maxPowerMa = 90;
    // What each CBUS pin does (ft232r::Cbus); only kCbusIoMode pins take CBUS bit-bang.
    std::array<std::uint8_t, 5> cbus = ft232r::Settings().cbus;
    std::string manufacturer = "FTDI";
    std::string description = "FT232R USB UART";
    std::string serial;  // empty: the device has no serial number string
};

// The description the simulation gives a programmed converter.
constexpr const char* kProgrammedDescription = "Terix USB UART";

class ConverterEeprom {
  public:
    // The EEPROM of one unit: its file (flash path + ".eeprom") when the
    // flash is kept in a file and the EEPROM file exists, else made as
    // config.eeprom says (and then written to that file). Null with the
    // reason in *error when the file cannot be used.
    static std::unique_ptr<ConverterEeprom> create(const Config& config, std::string* error);
    static std::string pathFor(const std::string& flashPath);

    // Word access as the chip gives it: the address's low 7 bits count,
    // words 0x40 to 0x7F are the factory area and take no writes.
    std::uint16_t read(std::uint32_t address);
    // false when the write did not take (the eeprom-stuck fault).
    bool write(std::uint32_t address, std::uint16_t value);
    ft232r::Image image();

    // The strings of the last enumeration; reenumerate() reads them from the
    // EEPROM as it is now.
    Enumerated enumerated();
    void reenumerate();

  private:
    ConverterEeprom() = default;
    void persist();

    std::mutex m_;
    ft232r::Image image_{};
    ft232r::Image factory_{};
    std::string path_;
    bool stuck_ = false;
    bool reportedFailure_ = false;
    Enumerated enumerated_;
};

// A serial number as FTDI programs into its chips (two characters of lot,
// six of the chip, such as A50285BI), the same for the same seed.
std::string vendorStyleSerial(const std::string& seed);

// A unique ID for a processor, the same for the same seed: two coordinates
// on the wafer, the wafer number and seven characters of lot.
UniqueId uniqueIdFrom(const std::string& seed);

}  // namespace sim
