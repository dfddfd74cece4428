// The converter one unit is programmed through, in three parts that the
// bootloader session and the unit's work are given: the byte link (the
// line and its bytes: every unit has one), and two capabilities a converter
// may have, its pins in synchronous bit-bang (what the board's reset is
// wired to) and its EEPROM (the identity's serial and description). One
// handle each, so that a test can put N simulated converters on their own
// clocks side by side in one process.
//
// Port is the FT232R converter, all three. D2xxPort (d2xx_port.h) is the
// production port; flash/tests/sim_port.h has the simulation's. A link of
// another kind (a plain serial port, its reset on DTR and RTS) would be a
// ByteLink with a ResetStrategy of its own (reset.h) and no EEPROM.
//
// Every call returns the driver's status (FT_OK or an FT_STATUS code) so that
// an error line names the driver's own number.
#pragma once

#include <cstdint>
#include <string>

#include "d2xx.h"

namespace flash {

struct BitBangPins;
struct ConverterEeprom;

struct ByteLink {
    enum class OpenBy { Serial, Description };
    struct Identity {
        FT_DWORD type = 0;
        FT_DWORD id = 0;
        std::string serial;
        std::string description;
    };

    virtual ~ByteLink() = default;

    virtual FT_STATUS open(const std::string& name, OpenBy by) = 0;
    // Harmless when not open.
    virtual void close() = 0;

    // The line: rate, 8 data bits, 1 stop bit and the parity (FT_PARITY_*),
    // the latency timer, and the time-outs of read() and write().
    virtual FT_STATUS setBaudRate(std::uint32_t baud) = 0;
    virtual FT_STATUS setDataCharacteristics(std::uint8_t bits, std::uint8_t stop,
                                             std::uint8_t parity) = 0;
    virtual FT_STATUS setLatencyTimer(std::uint8_t ms) = 0;
    virtual FT_STATUS setTimeouts(std::uint32_t readMs, std::uint32_t writeMs) = 0;
    // The byte that makes the converter hand over its buffer at once;
    // FT_NOT_SUPPORTED from a driver without the call.
    virtual FT_STATUS setEventChar(std::uint8_t byte) = 0;

    // Returns when count bytes are there or the read time-out has passed;
    // *got says how many came.
    virtual FT_STATUS read(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) = 0;
    virtual FT_STATUS write(const std::uint8_t* bytes, std::uint32_t count,
                            std::uint32_t* done) = 0;
    virtual FT_STATUS purge(bool receive, bool transmit) = 0;

    virtual FT_STATUS identity(Identity* out) = 0;
    // The device's driver version (FT_GetDriverVersion), for a bench
    // report; FT_NOT_SUPPORTED where the driver gives none.
    virtual FT_STATUS driverVersion(FT_DWORD* version) {
        (void)version;
        return FT_NOT_SUPPORTED;
    }

    // The capabilities this link has; null where it has none.
    virtual BitBangPins* pins() { return nullptr; }
    virtual ConverterEeprom* eeprom() { return nullptr; }
};

// The converter's pins: synchronous bit-bang with `outputs` driven (each
// write() of the link sets the pins, each sets a sample to read()), or back
// to the serial line.
struct BitBangPins {
    virtual ~BitBangPins() = default;
    virtual FT_STATUS setPinMode(std::uint8_t outputs, bool bitBang) = 0;
};

// The converter's EEPROM a word at a time (FT_ReadEE, FT_WriteEE), and the
// converter leaving the bus to enumerate again with what it holds
// (FT_CyclePort): after that the link is good only for close().
struct ConverterEeprom {
    virtual ~ConverterEeprom() = default;
    virtual FT_STATUS readEepromWord(std::uint32_t word, std::uint16_t* value) = 0;
    virtual FT_STATUS writeEepromWord(std::uint32_t word, std::uint16_t value) = 0;
    virtual FT_STATUS cyclePort() = 0;
};

// The FT232R converter: a byte link with bit-bang pins and an EEPROM.
struct Port : ByteLink, BitBangPins, ConverterEeprom {
    BitBangPins* pins() override { return this; }
    ConverterEeprom* eeprom() override { return this; }
};

}  // namespace flash
