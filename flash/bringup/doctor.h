// 4180flash doctor: a read-only check of a bench for its first report. It
// names the driver libraries, every converter with its EEPROM decoded, and
// for each chosen unit walks the bootloader's whole way (the reset with the
// pins read back, synchronisation, Get, Get Version, Get ID, unique ID,
// option bytes, flash size register, readout protection, the answer time of
// Get, the calibration page's digest) and the reset into the program with
// the first bytes it sends. It writes nothing to any unit: no flash, no
// option byte, no EEPROM word.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "driver_libraries.h"
#include "flash/link/clock.h"
#include "flash/link/converters.h"
#include "flash/link/port.h"

namespace flash {

// One step of a unit's check: whether it went through, and why not.
struct DoctorStep {
    bool tried = false;
    bool ok = false;
    std::string error;
};

// A converter as the driver lists it, and its EEPROM when it could be read.
struct ConverterCheck {
    Converter listed;
    DoctorStep eeprom;  // opened and read (only usable converters are opened)
    std::string eepromState;  // "good", "bad checksum", "blank", or why it is not valid
    std::uint16_t storedChecksum = 0;
    std::uint16_t computedChecksum = 0;
    std::string manufacturer, description, serial;
    std::uint16_t vendorId = 0, productId = 0;
    std::uint16_t maxPowerMa = 0;
    bool selfPowered = false, remoteWakeup = false, serialEnabled = false;
    bool loadVcp = false;  // false: the D2XX driver
    std::uint8_t invert = 0;
    std::array<std::uint8_t, 5> cbus{};
    DoctorStep driverVersionStep;
    std::string driverVersion;
};

struct UnitCheck {
    std::string serial;
    std::string description;
    DoctorStep open, setUp;
    // The reset into the bootloader: what the pins were set to and what the
    // bit-bang read back after each step.
    DoctorStep resetIntoLoader;
    std::vector<std::uint8_t> loaderPins, loaderSamples;
    DoctorStep sync, get, getVersion, getId;
    int bootloaderVersion = -1;
    std::vector<std::uint8_t> commands;  // Get's list of command codes
    int versionFromGetVersion = -1;
    std::array<std::uint8_t, 2> getVersionOptionBytes{};
    unsigned product = 0;
    std::string productNote;  // empty: a part this program writes; else why not
    DoctorStep protection;
    bool readoutProtection = false;
    DoctorStep uniqueId, optionBytes, flashSize, calibration;
    std::string uid;
    std::vector<std::uint8_t> optionByteValues;
    std::uint32_t flashSizeKiB = 0;
    std::uint32_t calibrationAddress = 0;
    std::string calibrationSha256;  // the 2 KiB page's digest, never its bytes
    bool calibrationTagged = false;  // it starts with PCAL
    // The answer time of Get: the command sent to the last byte of the
    // answer, each of kLatencyGets, in microseconds.
    DoctorStep latency;
    std::vector<std::uint64_t> latencyUs;
    DoctorStep resetIntoProgram;
    std::vector<std::uint8_t> programPins, programSamples;
    // What the program sent at 9600 8N1 in the time allowed after its reset.
    DoctorStep programOutput;
    std::vector<std::uint8_t> firstBytes;

    bool ok() const;
};

struct DoctorReport {
    std::string toolVersion;
    std::string time;  // UTC, ISO 8601
    std::vector<DriverLibrary> libraries;
    std::string libraryVersion;  // FT_GetLibraryVersion's, as text; empty: none
    std::string libraryVersionError;
    std::string listError;  // the converters could not be listed
    std::vector<ConverterCheck> converters;
    std::vector<UnitCheck> units;
};

constexpr int kLatencyGets = 20;
// How long the program's first bytes are waited for after its reset, and
// how many are kept.
constexpr std::uint32_t kFirstBytesMs = 2000;
constexpr std::size_t kFirstBytesKept = 64;

// The converter as listed, opened by its serial (usable ones only) to read
// its EEPROM and driver version; closed again.
ConverterCheck checkConverter(const Converter& listed, ByteLink& port);

// One unit, from opening its converter to the reset into its program. The
// port is closed; it is opened by the unit's serial and closed again.
UnitCheck checkUnit(const std::string& serial, const std::string& description, ByteLink& port,
                    Clock& clock, std::uint32_t resetHoldMs);

// Minimum, median and maximum of the answer times (all 0 when none).
struct Spread {
    std::uint64_t min = 0, median = 0, max = 0;
};
Spread spreadOf(std::vector<std::uint64_t> us);

// The whole report as one JSON object (a line feed at the end), and as the
// summary a technician reads.
std::string doctorJson(const DoctorReport& report);
std::string doctorSummary(const DoctorReport& report);

}  // namespace flash
