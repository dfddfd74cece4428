// The FT232R chip model. Facts from FTDI's FT232R datasheet and its
// application notes on the baud divisor (AN232B-05), the latency timer
// (AN232B-04) and bit-bang mode (AN232R-01).
#include "ft232r.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "converter_eeprom.h"
#include "host_delivery.h"
#include "libusb_abi.h"

namespace usbsim {

namespace {

constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xC0;

// Vendor requests.
constexpr std::uint8_t kReset = 0x00;
constexpr std::uint8_t kModemControl = 0x01;
constexpr std::uint8_t kFlowControl = 0x02;
constexpr std::uint8_t kBaudRate = 0x03;
constexpr std::uint8_t kDataCharacteristics = 0x04;
constexpr std::uint8_t kPollModemStatus = 0x05;
constexpr std::uint8_t kEventChar = 0x06;
constexpr std::uint8_t kErrorChar = 0x07;
constexpr std::uint8_t kSetLatency = 0x09;
constexpr std::uint8_t kGetLatency = 0x0A;
constexpr std::uint8_t kBitMode = 0x0B;
constexpr std::uint8_t kReadPins = 0x0C;

// The FT232R's bit modes (it has no MPSSE, MCU host or opto-isolated mode).
constexpr std::uint8_t kBitModeReset = 0x00;
constexpr std::uint8_t kBitModeAsyncBitBang = 0x01;
constexpr std::uint8_t kBitModeSyncBitBang = 0x04;
constexpr std::uint8_t kBitModeCbusBitBang = 0x20;

// The data characteristics request's value: data bits, parity, stop bits
// (0 one, 1 one and a half, 2 two) and the break.
constexpr unsigned kStopOne = 0;
constexpr unsigned kStopTwo = 2;
constexpr std::uint16_t kBreakBit = 0x4000;

// The reset request's values: the whole serial engine, or one FIFO. The
// names are the chip's: "RX" is what it has taken from the host for the line.
constexpr std::uint16_t kResetSio = 0;
constexpr std::uint16_t kPurgeFromHost = 1;
constexpr std::uint16_t kPurgeToHost = 2;

// Modem-status byte: bit 0 is always set; CTS, DSR, RI and DCD above it.
// The inputs are active low: D3 CTS#, D5 DSR#, D6 DCD#, D7 RI#.
constexpr std::uint8_t kModemStatusBase = 0x01;
// Line-status byte: the transmitter's holding register and shift register
// are empty; since the last packet the receive buffer overflowed, or a frame
// came with a parity or framing error.
constexpr std::uint8_t kTransmitterEmpty = 0x60;
constexpr std::uint8_t kOverrun = 0x02;
constexpr std::uint8_t kParityError = 0x04;
constexpr std::uint8_t kFramingError = 0x08;

constexpr int kPayloadBytes = kPacketBytes - 2;

constexpr std::int64_t kMs = 1'000'000;

}  // namespace

std::uint32_t ft232rRate(std::uint16_t value, std::uint16_t index) {
    // The fraction's three bits are value bits 14 and 15 and index bit 0; they
    // code eighths out of order.
    static constexpr std::uint32_t kEighths[8] = {0, 4, 2, 1, 3, 5, 6, 7};
    const std::uint32_t integer = value & 0x3FFFu;
    const std::uint32_t code = (value >> 14) | ((index & 1u) << 2);
    if (integer == 0)
        return 3000000;
    if (integer == 1)
        return 2000000;
    const std::uint32_t eighths = integer * 8 + kEighths[code];
    return (24000000u + eighths / 2) / eighths;
}

Ft232r::Ft232r(sim::Instrument& instrument)
    : inst_(instrument), conv_(instrument.converter()), faults_(instrument.config().faults) {}

Ft232r::~Ft232r() {
    auto lock = conv_.lock();
    conv_.disconnect(*this);
}

std::vector<std::uint8_t> Ft232r::deviceDescriptor() const {
    const sim::Enumerated names = inst_.eeprom().enumerated();
    const std::uint16_t vendor = names.vendorId;
    const std::uint16_t product = names.productId;
    return {
        18,
        1,  // length, DEVICE
        static_cast<std::uint8_t>(names.usbVersion & 0xFF),
        static_cast<std::uint8_t>(names.usbVersion >> 8),
        0,
        0,
        0,  // class per interface
        8,  // control endpoint packet
        static_cast<std::uint8_t>(vendor & 0xFF),
        static_cast<std::uint8_t>(vendor >> 8),
        static_cast<std::uint8_t>(product & 0xFF),
        static_cast<std::uint8_t>(product >> 8),
        kFt232rRelease & 0xFF,
        kFt232rRelease >> 8,  //
        1,
        2,
        static_cast<std::uint8_t>(names.serial.empty() ? 0 : 3),  // manufacturer, product, serial
        1};                                                       // one configuration
}

// The attributes and the current come from the EEPROM (0x80 always set,
// bit 6 self powered, bit 5 remote wake-up; MaxPower in 2 mA units).
std::vector<std::uint8_t> Ft232r::configurationDescriptor() const {
    const sim::Enumerated names = inst_.eeprom().enumerated();
    const auto attributes = static_cast<std::uint8_t>(0x80 | (names.selfPowered ? 0x40 : 0) |
                                                      (names.remoteWakeup ? 0x20 : 0));
    return {9,
            2,
            32,
            0,
            1,
            1,
            0,
            attributes,
            static_cast<std::uint8_t>(std::min(names.maxPowerMa / 2, 0xFF)),  // 1 interface
            9,
            4,
            0,
            0,
            2,
            0xFF,
            0xFF,
            0xFF,
            2,  // vendor class, 2 endpoints
            7,
            5,
            kBulkInEndpoint,
            2,
            kPacketBytes,
            0,
            0,
            7,
            5,
            kBulkOutEndpoint,
            2,
            kPacketBytes,
            0,
            0};
}

std::string Ft232r::stringDescriptor(std::uint8_t index) const {
    const sim::Enumerated names = inst_.eeprom().enumerated();
    switch (index) {
        case 1:
            return names.manufacturer;
        case 2:
            return names.description;
        case 3:
            return names.serial;
        default:
            return std::string();
    }
}

int Ft232r::claim() {
    auto lock = conv_.lock();
    if (faults_.refused("OpenEx") || !conv_.onBus())
        return LIBUSB_ERROR_IO;
    const sim::Faults& faults = inst_.config().faults;
    if (conv_.hasFront() || faults.busy || faults.noAccess)
        return LIBUSB_ERROR_IO;
    conv_.setFraming(framing());
    conv_.setBreak(break_);
    conv_.connect(*this);
    // A loss of an earlier session is not this one's.
    overrunsReported_ = conv_.overruns();
    framingErrorsReported_ = conv_.framingErrors();
    parityErrorsReported_ = conv_.parityErrors();
    return 0;
}

void Ft232r::release() {
    auto lock = conv_.lock();
    conv_.setBreak(false);
    conv_.disconnect(*this);
}

void Ft232r::busReset() {
    {
        auto lock = conv_.lock();
        powerOnSettings();
        conv_.disconnect(*this);
    }
    inst_.eeprom().reenumerate();
}

void Ft232r::powerUp() {
    auto lock = conv_.lock();
    powerOnSettings();
    faults_.reset();
}

void Ft232r::powerOnSettings() {
    rate_ = 9600;
    parity_ = 0;
    flowControl_ = 0;
    modemControl_ = 0;
    bitMode_ = 0;
    latencyMs_ = 16;
    eventChar_ = 0;
    eventOn_ = false;
    errorChar_ = 0;
    errorOn_ = false;
    dataBits_ = 8;
    stopBits_ = 1;
    break_ = false;
    cbusLatch_ = 0;
    configuration_ = 1;
    remoteWakeupEnabled_ = false;
    haltIn_ = haltOut_ = false;
    if (conv_.connected(*this)) {
        conv_.setFraming(framing());
        conv_.setBreak(false);
    }
}

int Ft232r::configuration() {
    auto lock = conv_.lock();
    return configuration_;
}

int Ft232r::setConfiguration(int value) {
    if (value != 0 && value != 1)
        return LIBUSB_ERROR_NOT_FOUND;
    auto lock = conv_.lock();
    configuration_ = static_cast<std::uint8_t>(value);
    haltIn_ = haltOut_ = false;
    return 0;
}

bool Ft232r::endpointReady(std::uint8_t endpoint) const {
    return configuration_ == 1 && !(endpoint == kBulkInEndpoint ? haltIn_ : haltOut_);
}

std::uint32_t Ft232r::lineRate() {
    auto lock = conv_.lock();
    return rate_;
}

std::uint8_t Ft232r::latencyMs() {
    auto lock = conv_.lock();
    return latencyMs_;
}

bool Ft232r::usable(const char* call) {
    return conv_.connected(*this) && conv_.onBus() && !faults_.refused(call);
}

int Ft232r::unsupported(const char* what, unsigned value) {
    std::fprintf(stderr, "usbsim: FT232R %s 0x%x is not simulated; the request stalls\n", what,
                 value);
    return LIBUSB_ERROR_PIPE;
}

int Ft232r::control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                    std::uint16_t index, std::uint8_t* data, std::uint16_t length) {
    int result = 0;
    if (eepromRequest(inst_, requestType, request, value, index, data, length, &result))
        return result;
    auto lock = conv_.lock();
    if (requestType == kVendorOut)
        return vendorOut(request, value, index);
    if (requestType == kVendorIn)
        return vendorIn(request, data, length);
    if ((requestType & 0x60) == 0)
        return standardRequest(requestType, request, value, index, data, length);
    return unsupported("control request type", requestType);
}

// A refused request (refuse:CALL, by the D2XX call that sends it) stalls.
int Ft232r::vendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index) {
    switch (request) {
        case kReset:
            if (value != kResetSio && value != kPurgeFromHost && value != kPurgeToHost)
                return unsupported("reset value", value);
            if (faults_.refused("Purge"))
                return LIBUSB_ERROR_IO;
            if (value != kPurgeFromHost) {
                conv_.purgeReceive();
                overrunsReported_ = conv_.overruns();  // the loss goes with the bytes
            }
            if (value != kPurgeToHost)
                conv_.purgeTransmit();
            return 0;
        case kModemControl: {
            // Low byte the levels, high byte which of DTR and RTS to set.
            const std::uint8_t mask = static_cast<std::uint8_t>(value >> 8) & 0x03;
            modemControl_ = static_cast<std::uint8_t>((modemControl_ & ~mask) | (value & mask));
            return 0;
        }
        case kFlowControl:
            // The board wires no handshake lines; CTS# and DSR# (D3, D5) are
            // pulled low with the reset lines, so CTS and DSR read asserted
            // and no mode ever holds the transmitter.
            flowControl_ = index & 0xFF00;
            return 0;
        case kBaudRate:
            if (faults_.refused("SetBaudRate"))
                return LIBUSB_ERROR_IO;
            rate_ = ft232rRate(value, index);
            if (conv_.connected(*this))
                conv_.setFraming(framing());
            return 0;
        case kDataCharacteristics:
            return dataCharacteristics(value);
        case kEventChar:
        case kErrorChar: {
            if (faults_.refused("SetChars"))
                return LIBUSB_ERROR_IO;
            // The error character stands for a byte lost to a framing or
            // parity error.
            const auto character = static_cast<std::uint8_t>(value & 0xFF);
            const bool on = (value & 0x100) != 0;
            if (request == kEventChar) {
                eventChar_ = character;
                eventOn_ = on;
            } else {
                errorChar_ = character;
                errorOn_ = on;
            }
            return 0;
        }
        case kSetLatency: {
            const std::uint8_t ms = static_cast<std::uint8_t>(value & 0xFF);
            if (ms == 0)
                return unsupported("latency timer", ms);
            if (faults_.refused("SetLatencyTimer"))
                return LIBUSB_ERROR_IO;
            latencyMs_ = ms;
            return 0;
        }
        case kBitMode:
            return setBitMode(static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value & 0xFF));
        default:
            return unsupported("vendor request", request);
    }
}

// 7 or 8 data bits, any of the five parities, 1 or 2 stop bits, the break.
int Ft232r::dataCharacteristics(std::uint16_t value) {
    const unsigned bits = value & 0xFF;
    const unsigned parity = (value >> 8) & 0x07;
    const unsigned stop = (value >> 11) & 0x07;
    if (bits != 7 && bits != 8)
        return unsupported("data bits", bits);
    if (parity > sim::kParitySpace)
        return unsupported("parity", parity);
    if (stop != kStopOne && stop != kStopTwo)
        return unsupported("stop bits code", stop);  // 1.5 among them
    if (faults_.refused("SetDataCharacteristics"))
        return LIBUSB_ERROR_IO;
    dataBits_ = static_cast<std::uint8_t>(bits);
    parity_ = static_cast<std::uint8_t>(parity);
    stopBits_ = stop == kStopTwo ? 2 : 1;
    break_ = (value & kBreakBit) != 0;
    if (conv_.connected(*this)) {
        conv_.setFraming(framing());
        conv_.setBreak(break_);
    }
    return 0;
}

// Bit-bang on the data bus (asynchronous or synchronous, the mask choosing
// the outputs) or on the CBUS pins (the mask's high nibble the directions of
// CBUS0 to CBUS3, its low nibble their levels), or back to the UART.
int Ft232r::setBitMode(std::uint8_t mode, std::uint8_t mask) {
    if (mode != kBitModeReset && mode != kBitModeAsyncBitBang && mode != kBitModeSyncBitBang &&
        mode != kBitModeCbusBitBang)
        return unsupported("bit mode", mode);
    if (faults_.refused("SetBitMode"))
        return LIBUSB_ERROR_IO;
    if (mode == kBitModeSyncBitBang || mode == kBitModeAsyncBitBang)
        conv_.startBitBang(mask, mode == kBitModeSyncBitBang);
    else
        conv_.stopBitBang(true);
    if (mode == kBitModeCbusBitBang)
        cbusLatch_ = mask;
    conv_.changed();
    bitMode_ = mode;
    return 0;
}

// CBUS0 to CBUS3 as the read-pins request gives them in CBUS bit-bang: a
// pin whose EEPROM function is I/O mode reads what it drives, or high as an
// input (the chip's pull-up); any other shows its function's idle level.
std::uint8_t Ft232r::cbusPins() {
    const sim::Enumerated names = inst_.eeprom().enumerated();
    std::uint8_t levels = 0;
    for (int pin = 0; pin < 4; ++pin) {
        bool high = true;
        switch (names.cbus[static_cast<std::size_t>(pin)]) {
            case ft232r::kCbusIoMode:
                high = (cbusLatch_ & (0x10 << pin)) == 0 || (cbusLatch_ & (1 << pin)) != 0;
                break;
            case ft232r::kCbusTxDen:  // low while nothing is sent
                high = false;
                break;
            case ft232r::kCbusPwrEn:  // low once configured
                high = configuration_ == 0;
                break;
            case ft232r::kCbusClk48:
            case ft232r::kCbusClk24:
            case ft232r::kCbusClk12:
            case ft232r::kCbusClk6:
                high = false;  // a clock: the model reads it low
                break;
            default:  // the LEDs, SLEEP# and the bit-bang strobes, all active low
                break;
        }
        if (high)
            levels |= static_cast<std::uint8_t>(1u << pin);
    }
    return levels;
}

void Ft232r::modemStatus(std::uint8_t* two) {
    const std::uint8_t pins = conv_.pins();
    std::uint8_t status = kModemStatusBase;
    if ((pins & 0x08) == 0)
        status |= 0x10;  // CTS
    if ((pins & 0x20) == 0)
        status |= 0x20;  // DSR
    if ((pins & 0x80) == 0)
        status |= 0x40;  // RI
    if ((pins & 0x40) == 0)
        status |= 0x80;  // DCD
    two[0] = status;
    two[1] = conv_.transmitPending() == 0 ? kTransmitterEmpty : 0;
}

int Ft232r::vendorIn(std::uint8_t request, std::uint8_t* data, std::uint16_t length) {
    std::uint8_t reply[2] = {};
    int size = 0;
    switch (request) {
        case kPollModemStatus:
            modemStatus(reply);
            size = 2;
            break;
        case kGetLatency:
            reply[0] = latencyMs_;
            size = 1;
            break;
        case kReadPins:
            reply[0] = bitMode_ == kBitModeCbusBitBang ? cbusPins() : conv_.pins();
            size = 1;
            break;
        default:
            return unsupported("vendor request", request);
    }
    size = std::min<int>(size, length);
    if (size > 0) {
        if (data == nullptr)
            return LIBUSB_ERROR_INVALID_PARAM;
        std::memcpy(data, reply, static_cast<std::size_t>(size));
    }
    return size;
}

int Ft232r::bulkOut(const std::uint8_t* data, int length, int* transferred, unsigned timeoutMs) {
    *transferred = 0;
    auto lock = conv_.lock();
    if (!endpointReady(kBulkOutEndpoint))
        return configuration_ == 0 ? LIBUSB_ERROR_IO : LIBUSB_ERROR_PIPE;
    if (!usable("Write"))
        return LIBUSB_ERROR_IO;
    std::size_t n = static_cast<std::size_t>(std::max(length, 0));
    for (int less = faults_.shortBy(); less > 0 && n > 0; --less) --n;
    const std::int64_t deadline = timeoutMs == 0 ? sim::kForever : conv_.now() + timeoutMs * kMs;
    const sim::Converter::Sent sent =
        conv_.send(lock, *this, data, n, deadline, faults_.bytesUntilGone());
    faults_.wrote(sent.count);
    *transferred = static_cast<int>(sent.count);
    if (sent.gone)
        return LIBUSB_ERROR_IO;
    // The chip takes no more while its buffer is full: the transfer's time
    // ran out with the rest still on the host.
    return *transferred < length ? LIBUSB_ERROR_TIMEOUT : 0;
}

// The chip answers an IN token with what it holds once a packet's worth is
// there, or when the latency timer runs out (with no data at all, just the
// status), or at once after the event character when that is on.
int Ft232r::fillPacket(std::unique_lock<std::mutex>& lock, std::uint8_t* payload, int room,
                       bool* byEvent) {
    *byEvent = false;
    const unsigned latency = latencyMs_;
    const bool eventOn = eventOn_;
    const std::uint8_t event = eventChar_;
    std::size_t got = 0;
    if (!eventOn) {
        const std::int64_t deadline = conv_.present() + static_cast<std::int64_t>(latency) * kMs;
        if (conv_.take(lock, *this, payload, static_cast<std::size_t>(room),
                       static_cast<std::size_t>(room), deadline, &got) != sim::Converter::Took::Ok)
            return LIBUSB_ERROR_IO;
        return static_cast<int>(got);
    }
    // One byte at a time, so that the packet goes as soon as the event
    // character is in it. The timer counts in whole microseconds and each
    // wait in whole milliseconds.
    const std::uint64_t deadlineUs = static_cast<std::uint64_t>(conv_.present() / 1000) + latency * 1000ull;
    while (got < static_cast<std::size_t>(room)) {
        const std::uint64_t nowUs = static_cast<std::uint64_t>(conv_.present() / 1000);
        if (nowUs >= deadlineUs)
            break;
        const auto waitMs = static_cast<std::int64_t>((deadlineUs - nowUs + 999) / 1000);
        std::size_t one = 0;
        if (conv_.take(lock, *this, payload + got, 1, 1, conv_.present() + waitMs * kMs, &one) !=
            sim::Converter::Took::Ok)
            return LIBUSB_ERROR_IO;
        if (one == 1 && payload[got++] == event) {
            *byEvent = true;
            break;
        }
    }
    return static_cast<int>(got);
}

int Ft232r::bulkIn(std::uint8_t* data, int length, int* transferred, unsigned timeoutMs) {
    *transferred = 0;
    if (length < 2)
        return LIBUSB_ERROR_OVERFLOW;  // not even the status fits
    auto lock = conv_.lock();
    if (!endpointReady(kBulkInEndpoint))
        return configuration_ == 0 ? LIBUSB_ERROR_IO : LIBUSB_ERROR_PIPE;
    if (!usable("Read"))
        return LIBUSB_ERROR_IO;
    const std::uint64_t startUs = static_cast<std::uint64_t>(conv_.now() / 1000);
    int total = 0;
    // What the transfer can still take beyond this packet.
    auto roomAfter = [&](int at) {
        const int left = length - at;
        return static_cast<std::size_t>(left / kPacketBytes * kPayloadBytes +
                                        std::max(0, left % kPacketBytes - 2));
    };
    int result = 0;
    for (;;) {
        const int room = std::min(kPacketBytes, length - total);
        if (room < 2)
            break;  // the host's buffer is full: the transfer is complete
        const int payload = std::min(room - 2, kPayloadBytes);
        hostTransferRoom_ = roomAfter(total + room);
        bool byEvent = false;
        const int got = fillPacket(lock, data + total + 2, payload, &byEvent);
        if (got < 0) {
            result = got;
            break;
        }
        // Every packet leads with the two status bytes.
        modemStatus(data + total);
        const std::uint64_t lost = conv_.overruns();
        if (lost != overrunsReported_)
            data[total + 1] |= kOverrun;
        overrunsReported_ = lost;
        if (conv_.framingErrors() != framingErrorsReported_)
            data[total + 1] |= kFramingError;
        if (conv_.parityErrors() != parityErrorsReported_)
            data[total + 1] |= kParityError;
        framingErrorsReported_ = conv_.framingErrors();
        parityErrorsReported_ = conv_.parityErrors();
        total += 2 + got;
        if (byEvent) {
            // The host has it at the end of the next frame (host_delivery.h);
            // the transfer is complete, so the chip's own buffer holds what
            // comes meanwhile.
            hostTransferRoom_ = 0;
            conv_.advanceTo(lock, sim::delivery::byEventCharacter(conv_.lastTakenReadableAt()));
            break;
        }
        if (got < kPayloadBytes)
            break;  // a short packet ends the transfer
        if (timeoutMs != 0 &&
            static_cast<std::uint64_t>(conv_.present() / 1000) - startUs >= timeoutMs * 1000ull) {
            result = LIBUSB_ERROR_TIMEOUT;
            break;
        }
    }
    hostTransferRoom_ = 0;
    *transferred = total;
    return result;
}

}  // namespace usbsim
