// An FT232R as the host sees it over USB: its descriptors, the vendor
// requests on the control endpoint, bulk OUT into its transmit buffer and
// bulk IN in 64-byte packets that each begin with the two modem-status
// bytes. A front of the board beside the D2XX front: it drives the
// instrument's serial engine (sim/converter.h) itself, with its own buffers,
// packet timing and settings (the line's framing, the latency timer, the
// event and error characters), which it keeps across sessions as the chip
// does; the time-outs are each transfer's own.
//
// Every method returns 0 or a transfer's length on success, else a negative
// libusb error code, and may be called from any thread. The chip's state is
// guarded by the instrument's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "converter.h"
#include "driver_faults.h"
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
// last enumerated; the standard requests (ft232r_standard.cc) serve them as
// the chip does.
class Ft232r : public sim::Converter::Front {
  public:
    explicit Ft232r(sim::Instrument& instrument);
    ~Ft232r() override;

    // Descriptors as the device returns them.
    std::vector<std::uint8_t> deviceDescriptor() const;
    std::vector<std::uint8_t> configurationDescriptor() const;
    // String index 1 manufacturer, 2 product, 3 serial number; empty for
    // any other.
    std::string stringDescriptor(std::uint8_t index) const;
    // The string descriptor as the device sends it (UTF-16LE; index 0 the
    // language list, US English alone); empty when the device stalls it.
    std::vector<std::uint8_t> stringDescriptorBytes(std::uint8_t index) const;

    // The configuration the host has set (1, or 0 unconfigured), as
    // libusb_set_configuration or a SET_CONFIGURATION request sets it.
    int configuration();
    int setConfiguration(int value);

    // The interface claimed and released: while it is claimed the chip has
    // the line (what came before is not kept) and takes bulk transfers.
    int claim();
    void release();
    // A USB reset: the chip's settings go back to their power-on values, the
    // claim ends and it reads its EEPROM again.
    void busReset();
    // Plugged in again: the chip's settings at their power-on values and
    // its faults counted afresh (the instrument behind it has powered up on
    // its own).
    void powerUp();

    int control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                std::uint16_t index, std::uint8_t* data, std::uint16_t length);
    // timeoutMs 0: no limit, as in libusb.
    int bulkOut(const std::uint8_t* data, int length, int* transferred, unsigned timeoutMs);
    int bulkIn(std::uint8_t* data, int length, int* transferred, unsigned timeoutMs);

    // What the chip is set to, for tests.
    std::uint32_t lineRate();
    std::uint8_t latencyMs();

    // The chip's own buffers: 128 bytes towards the line, 256 from it (a
    // byte beyond them is lost), and while a bulk IN transfer is pending
    // the room left in it, since the host controller takes packets into
    // it as they come. A received byte is readable to the chip at once: it
    // runs the latency timer and the event character itself (fillPacket),
    // and the hand-over to the host (host_delivery.h).
    std::size_t transmitBytes() const override { return 128; }
    std::size_t receiveBytes() const override { return 256 + hostTransferRoom_; }
    std::int64_t readableAt(std::int64_t arrivalNs) const override { return arrivalNs; }
    int errorCharacter() const override { return errorOn_ ? errorChar_ : -1; }

  private:
    // These run with the instrument's lock held.
    int vendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index);
    int vendorIn(std::uint8_t request, std::uint8_t* data, std::uint16_t length);
    int standardRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint8_t* data, std::uint16_t length);
    int dataCharacteristics(std::uint16_t value);
    int setBitMode(std::uint8_t mode, std::uint8_t mask);
    std::uint8_t cbusPins();
    sim::Framing framing() const { return sim::Framing{rate_, parity_, dataBits_, stopBits_}; }
    // Whether a bulk endpoint takes transfers: configured and not halted.
    bool endpointReady(std::uint8_t endpoint) const;
    int unsupported(const char* what, unsigned value);
    void powerOnSettings();
    // Whether a request on the claimed interface may go on, counting it.
    bool usable(const char* call);
    // One packet's payload, waiting at most for the latency timer; *byEvent
    // when the event character sent it.
    int fillPacket(std::unique_lock<std::mutex>& lock, std::uint8_t* payload, int room,
                   bool* byEvent);
    void modemStatus(std::uint8_t* two);

    sim::Instrument& inst_;
    sim::Converter& conv_;
    sim::DriverFaults faults_;
    std::uint32_t rate_ = 9600;
    std::uint8_t parity_ = 0;  // D2XX codes: 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t dataBits_ = 8;
    std::uint8_t stopBits_ = 1;
    bool break_ = false;
    std::uint16_t flowControl_ = 0;
    std::uint8_t modemControl_ = 0;  // DTR bit 0, RTS bit 1
    std::uint8_t bitMode_ = 0;
    std::uint8_t latencyMs_ = 16;
    std::uint8_t eventChar_ = 0;
    bool eventOn_ = false;
    std::uint8_t errorChar_ = 0;
    bool errorOn_ = false;
    std::uint8_t cbusLatch_ = 0;  // CBUS bit-bang: directions in the high nibble, levels low
    // The USB device's own state, set by standard requests.
    std::uint8_t configuration_ = 1;  // the kernel configures it at enumeration
    bool remoteWakeupEnabled_ = false;
    bool haltIn_ = false, haltOut_ = false;
    std::size_t hostTransferRoom_ = 0;
    // The converter's counts, as last put in a packet's line status.
    std::uint64_t overrunsReported_ = 0;
    std::uint64_t framingErrorsReported_ = 0;
    std::uint64_t parityErrorsReported_ = 0;
};

}  // namespace usbsim
