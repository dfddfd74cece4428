// The D2XX front of the board: the vendor's driver in front of the chip, as
// the FT_ functions of d2xx/d2xx.h see it. Sessions and their
// numbers, the settings an open resets, the read and write time-outs, the
// statuses, opening by serial number or description, and the faults of the
// driver's calls. Behind it the converter's serial engine (converter.h).
// Every method takes the unit's lock itself, except powerUp and the
// Converter::Front ones, which run with it held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "config.h"
#include "converter.h"
#include "d2xx.h"
#include "driver_faults.h"

namespace sim {

class ConverterEeprom;

class D2xxFront : public Converter::Front {
  public:
    D2xxFront(Converter& converter, const Config& cfg, ConverterEeprom& eeprom);

    // Flag 1 matches the serial number, flag 2 the description; *session
    // (when given) gets the number of the session it opened, counted over
    // the unit's life.
    FT_STATUS open(const char* text, FT_DWORD flags, std::uint64_t* session);
    std::uint64_t session();  // the open session's number, 0 when none is open
    FT_STATUS close();
    FT_STATUS setLatencyTimer(std::uint8_t ms);
    FT_STATUS setBaudRate(FT_DWORD baud);
    FT_STATUS setDataCharacteristics(std::uint8_t bits, std::uint8_t stop, std::uint8_t parity);
    FT_STATUS setTimeouts(FT_DWORD readMs, FT_DWORD writeMs);
    FT_STATUS purge(FT_DWORD mask);
    // Returns when toRead bytes are there or the read time-out has passed,
    // with what came.
    FT_STATUS read(void* buffer, FT_DWORD toRead, FT_DWORD* received);
    // A serial client's read: waits, at most the read time-out, until
    // something is readable, then returns all that is (up to size).
    FT_STATUS readArrived(void* buffer, FT_DWORD size, FT_DWORD* received);
    FT_STATUS write(const void* buffer, FT_DWORD toWrite, FT_DWORD* written);
    FT_STATUS setBitMode(std::uint8_t mask, std::uint8_t mode);
    FT_STATUS getDeviceInfo(FT_DWORD* type, FT_DWORD* id, char* serial, char* description);
    FT_STATUS setChars(std::uint8_t eventChar, bool eventOn, std::uint8_t errorChar, bool errorOn);
    bool isOpen();
    // The device list's FT_FLAGS_ bits, and its type, id and description.
    FT_DWORD listFlags();
    void deviceIdentity(FT_DWORD* type, FT_DWORD* id, std::string* description) const;

    // The unit plugged in again: no session, the faults count afresh.
    void powerUp();

    // The driver's transmit queue; its read buffer, sized from its largest
    // USB transfer (64 KiB), and the chip's own 256 bytes behind it (it
    // stops asking the chip for more while the read buffer is full). A
    // received byte becomes readable when the chip sends it: one latency
    // time after it came, or one frame after the event character
    // (host_delivery.h).
    std::size_t transmitBytes() const override { return 4096; }
    std::size_t receiveBytes() const override { return 64 * 1024 + 256; }
    std::int64_t readableAt(std::int64_t arrivalNs) const override;
    int errorCharacter() const override;
    void received(std::uint8_t byte) override;

  private:
    // Whether a call on the open session may go on, counting it.
    FT_STATUS call(const char* name);
    FT_STATUS take(std::unique_lock<std::mutex>& lock, void* buffer, FT_DWORD wanted, FT_DWORD size,
                   FT_DWORD* received);

    struct Settings {
        std::uint8_t latencyMs = 16;
        std::uint8_t eventChar = 0;
        bool eventOn = false;
        std::uint8_t errorChar = 0;
        bool errorOn = false;
        FT_DWORD readTimeoutMs = 0;
        FT_DWORD writeTimeoutMs = 0;
    };

    Converter& conv_;
    const Config& cfg_;
    ConverterEeprom& eeprom_;
    DriverFaults faults_;
    bool open_ = false;
    std::uint64_t session_ = 0;
    std::uint64_t sessions_ = 0;
    Settings settings_;
};

}  // namespace sim
