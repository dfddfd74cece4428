// An FT232R as the host sees it over USB: its descriptors, the vendor
// requests on the control endpoint, bulk OUT into its transmit buffer and
// bulk IN in 64-byte packets that each begin with the two modem-status
// bytes. Behind it sits the simulated instrument's converter side (line,
// board, processor), whose front (sim/front.h) the model makes itself; its
// settings (latency timer, event and error characters, time-outs) are the
// instrument's, kept by the chip across sessions.
//
// Every method returns 0 or a transfer's length on success, else a negative
// libusb error code, and may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "instrument.h"

namespace usbsim {

constexpr std::uint16_t kFtdiVendor = 0x0403;
constexpr std::uint16_t kFt232rProduct = 0x6001;
constexpr std::uint16_t kFt232rRelease = 0x0600;  // bcdDevice: how hosts tell an FT232R
constexpr int kPacketBytes = 64;                  // wMaxPacketSize of both bulk endpoints
constexpr std::uint8_t kBulkInEndpoint = 0x81;
constexpr std::uint8_t kBulkOutEndpoint = 0x02;

// The rate an FT232R divisor request (SET_BAUD_RATE's value and index) gives
// on the line: 3 MHz over a 14-bit integer plus eighths, 0 and 1 standing for
// 3 and 2 Mbaud.
std::uint32_t ft232rRate(std::uint16_t value, std::uint16_t index);

// The EEPROM's vendor requests (ft232r_eeprom.cc): read a word (0x90, the
// word address in index, two bytes in), write one (0x91, the word in value)
// and erase (0x92, which the FT232R's internal EEPROM does not take). True
// when the request was one of them, its result in *result.
bool eepromRequest(sim::Instrument& instrument, std::uint8_t requestType, std::uint8_t request,
                   std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                   std::uint16_t length, int* result);

// A control request that the chip does not know, or a setting this model
// does not carry, is written to stderr once with what it was and stalls.
// Descriptors and strings are what the chip read from its EEPROM when it
// last enumerated.
class Ft232r {
  public:
    explicit Ft232r(sim::Instrument& instrument);

    // Descriptors as the device returns them.
    std::vector<std::uint8_t> deviceDescriptor() const;
    std::vector<std::uint8_t> configurationDescriptor() const;
    // String index 1 manufacturer, 2 product, 3 serial number; empty for
    // any other.
    std::string stringDescriptor(std::uint8_t index) const;

    // The interface claimed and released: the converter is in use.
    int claim();
    void release();
    // A USB reset: the chip's settings go back to their power-on values and
    // it reads its EEPROM again.
    void busReset();
    // Plugged in again: the chip's settings at their power-on values (the
    // instrument behind it has powered up on its own).
    void powerUp();

    int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                std::uint16_t index, std::uint8_t* data, std::uint16_t length);
    // timeoutMs 0: no limit, as in libusb.
    int bulkOut(const std::uint8_t* data, int length, int* transferred, unsigned timeoutMs);
    int bulkIn(std::uint8_t* data, int length, int* transferred, unsigned timeoutMs);

    // What the chip is set to, for tests.
    std::uint32_t lineRate();
    std::uint8_t latencyMs();

  private:
    int vendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index);
    int vendorIn(std::uint8_t request, std::uint8_t* data, std::uint16_t length);
    int unsupported(const char* what, unsigned value);
    int setInstrumentTimeouts(unsigned readMs, unsigned writeMs);
    // One packet's payload, waiting at most for the latency timer; *byEvent
    // when the event character sent it.
    int fillPacket(std::uint8_t* payload, int room, bool* byEvent);
    std::uint8_t lineStatus();

    sim::Instrument& inst_;
    std::mutex m_;
    // The latency timer, the event and error characters and the time-outs
    // live in the instrument's converter (converterSettings), one copy.
    std::uint32_t rate_ = 9600;
    std::uint16_t flowControl_ = 0;
    std::uint8_t modemControl_ = 0;  // DTR bit 0, RTS bit 1
    std::uint8_t bitMode_ = 0;
    std::uint64_t overrunsReported_ = 0;  // the instrument's count, as last put in a packet
};

}  // namespace usbsim
