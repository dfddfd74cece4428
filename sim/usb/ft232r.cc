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

// The reset request's values: the whole serial engine, or one FIFO. The
// names are the chip's: "RX" is what it has taken from the host for the line.
constexpr std::uint16_t kResetSio = 0;
constexpr std::uint16_t kPurgeFromHost = 1;
constexpr std::uint16_t kPurgeToHost = 2;

// The chip's own buffers: 128 bytes towards the line, 256 from it (a byte
// beyond them is lost). A received byte is readable for this model at once:
// it runs the latency timer and the event character itself (fillPacket).
constexpr sim::Front kFt232rFront{128, 256, true};

// Modem-status byte: bit 0 is always set; CTS, DSR, RI and DCD above it.
// The inputs are active low: D3 CTS#, D5 DSR#, D6 DCD#, D7 RI#.
constexpr std::uint8_t kModemStatusBase = 0x01;
// Line-status byte: the transmitter's holding register and shift register
// are empty; the receive buffer overflowed since the last packet.
constexpr std::uint8_t kTransmitterEmpty = 0x60;
constexpr std::uint8_t kOverrun = 0x02;

constexpr int kPayloadBytes = kPacketBytes - 2;

int libusbStatus(FT_STATUS status) {
    return status == FT_OK ? 0 : LIBUSB_ERROR_IO;
}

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

Ft232r::Ft232r(sim::Instrument& instrument) : inst_(instrument) {
    inst_.setFront(kFt232rFront);
}

std::vector<std::uint8_t> Ft232r::deviceDescriptor() const {
    const sim::Enumerated names = inst_.eeprom().enumerated();
    const std::uint16_t vendor = names.vendorId;
    const std::uint16_t product = names.productId;
    return {
        18,
        1,  // length, DEVICE
        0x00,
        0x02,  // USB 2.0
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

std::vector<std::uint8_t> Ft232r::configurationDescriptor() const {
    return {9,
            2,
            32,
            0,
            1,
            1,
            0,
            0xA0,
            45,  // 1 interface, bus powered, 90 mA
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
    // The instrument behind the chip is this one alone: its description
    // names it, serial number or none.
    const sim::Enumerated names = inst_.eeprom().enumerated();
    // The chip keeps its settings between sessions; the converter side starts
    // each one afresh, so it is given them back (the time-outs are the
    // transfers' own).
    sim::Instrument::Settings kept = inst_.converterSettings();
    if (inst_.open(names.description.c_str(), FT_OPEN_BY_DESCRIPTION) != FT_OK)
        return LIBUSB_ERROR_IO;
    kept.readTimeoutMs = 0;
    kept.writeTimeoutMs = 0;
    inst_.setConverterSettings(kept);
    std::lock_guard<std::mutex> guard(m_);
    overrunsReported_ = inst_.receiveOverruns();  // a loss of an earlier session is not this one's
    return libusbStatus(inst_.setBaudRate(rate_));
}

void Ft232r::release() {
    inst_.close();
}

void Ft232r::busReset() {
    powerUp();
    inst_.cyclePort();
}

void Ft232r::powerUp() {
    {
        std::lock_guard<std::mutex> guard(m_);
        rate_ = 9600;
        flowControl_ = 0;
        modemControl_ = 0;
        bitMode_ = 0;
    }
    inst_.setConverterSettings(sim::Instrument::Settings{});
}

std::uint32_t Ft232r::lineRate() {
    std::lock_guard<std::mutex> guard(m_);
    return rate_;
}

std::uint8_t Ft232r::latencyMs() {
    return inst_.converterSettings().latencyMs;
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
    if (requestType == kVendorOut)
        return vendorOut(request, value, index);
    if (requestType == kVendorIn)
        return vendorIn(request, data, length);
    return unsupported("control request type", requestType);
}

int Ft232r::vendorOut(std::uint8_t request, std::uint16_t value, std::uint16_t index) {
    std::lock_guard<std::mutex> guard(m_);
    switch (request) {
        case kReset:
            if (value == kResetSio) {
                overrunsReported_ = inst_.receiveOverruns();
                return libusbStatus(inst_.purge(FT_PURGE_RX | FT_PURGE_TX));
            }
            if (value == kPurgeFromHost)
                return libusbStatus(inst_.purge(FT_PURGE_TX));
            if (value == kPurgeToHost) {
                overrunsReported_ = inst_.receiveOverruns();  // the loss goes with the bytes
                return libusbStatus(inst_.purge(FT_PURGE_RX));
            }
            return unsupported("reset value", value);
        case kModemControl: {
            // Low byte the levels, high byte which of DTR and RTS to set.
            const std::uint8_t mask = static_cast<std::uint8_t>(value >> 8) & 0x03;
            modemControl_ = static_cast<std::uint8_t>((modemControl_ & ~mask) | (value & mask));
            return 0;
        }
        case kFlowControl:
            // The board wires no handshake lines and asserts CTS and DSR (their
            // pins are pulled low), so no mode ever holds the transmitter.
            flowControl_ = index & 0xFF00;
            return 0;
        case kBaudRate: {
            const std::uint32_t rate = ft232rRate(value, index);
            int status = libusbStatus(inst_.setBaudRate(rate));
            if (status == 0)
                rate_ = rate;
            return status;
        }
        case kDataCharacteristics: {
            const unsigned bits = value & 0xFF;
            const unsigned parity = (value >> 8) & 0x07;
            const unsigned stop = (value >> 11) & 0x03;
            if ((value & 0x4000) != 0)
                return unsupported("line break", value);
            if (bits != 8 || stop != 0 || parity > 2)
                return unsupported("data characteristics", value);
            return libusbStatus(inst_.setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1,
                                                             static_cast<std::uint8_t>(parity)));
        }
        case kEventChar:
        case kErrorChar: {
            // The converter inserts the error character for a byte lost to
            // a framing or parity error, as the D2XX front does.
            const sim::Instrument::Settings now = inst_.converterSettings();
            const auto character = static_cast<std::uint8_t>(value & 0xFF);
            const bool on = (value & 0x100) != 0;
            return request == kEventChar
                       ? libusbStatus(inst_.setChars(character, on, now.errorChar, now.errorOn))
                       : libusbStatus(inst_.setChars(now.eventChar, now.eventOn, character, on));
        }
        case kSetLatency: {
            const std::uint8_t ms = static_cast<std::uint8_t>(value & 0xFF);
            if (ms == 0)
                return unsupported("latency timer", ms);
            return libusbStatus(inst_.setLatencyTimer(ms));
        }
        case kBitMode: {
            const std::uint8_t mask = static_cast<std::uint8_t>(value & 0xFF);
            const std::uint8_t mode = static_cast<std::uint8_t>(value >> 8);
            if (mode != FT_BITMODE_RESET && mode != FT_BITMODE_SYNC_BITBANG)
                return unsupported("bit mode", mode);
            int status = libusbStatus(inst_.setBitMode(mask, mode));
            if (status == 0)
                bitMode_ = mode;
            return status;
        }
        default:
            return unsupported("vendor request", request);
    }
}

std::uint8_t Ft232r::lineStatus() {
    return inst_.transmitPending() == 0 ? kTransmitterEmpty : 0;
}

int Ft232r::vendorIn(std::uint8_t request, std::uint8_t* data, std::uint16_t length) {
    std::uint8_t reply[2] = {};
    int size = 0;
    switch (request) {
        case kPollModemStatus: {
            const std::uint8_t pins = inst_.pins();
            std::uint8_t status = kModemStatusBase;
            if ((pins & 0x08) == 0)
                status |= 0x10;  // CTS
            if ((pins & 0x20) == 0)
                status |= 0x20;  // DSR
            if ((pins & 0x80) == 0)
                status |= 0x40;  // RI
            if ((pins & 0x40) == 0)
                status |= 0x80;  // DCD
            reply[0] = status;
            reply[1] = lineStatus();
            size = 2;
            break;
        }
        case kGetLatency:
            reply[0] = latencyMs();
            size = 1;
            break;
        case kReadPins:
            reply[0] = inst_.pins();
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

int Ft232r::setInstrumentTimeouts(unsigned readMs, unsigned writeMs) {
    const sim::Instrument::Settings now = inst_.converterSettings();
    if (readMs == now.readTimeoutMs && writeMs == now.writeTimeoutMs)
        return 0;
    return libusbStatus(inst_.setTimeouts(readMs, writeMs));
}

int Ft232r::bulkOut(const std::uint8_t* data, int length, int* transferred, unsigned timeoutMs) {
    *transferred = 0;
    {
        std::lock_guard<std::mutex> guard(m_);
        int status = setInstrumentTimeouts(inst_.converterSettings().latencyMs, timeoutMs);
        if (status < 0)
            return status;
    }
    FT_DWORD written = 0;
    FT_STATUS status = inst_.write(data, static_cast<FT_DWORD>(std::max(length, 0)), &written);
    *transferred = static_cast<int>(written);
    if (status != FT_OK)
        return LIBUSB_ERROR_IO;
    // The chip takes no more while its buffer is full: the transfer's time
    // ran out with the rest still on the host.
    return *transferred < length ? LIBUSB_ERROR_TIMEOUT : 0;
}

// The chip answers an IN token with what it holds once a packet's worth is
// there, or when the latency timer runs out (with no data at all, just the
// status), or at once after the event character when that is on.
int Ft232r::fillPacket(std::uint8_t* payload, int room, bool* byEvent) {
    *byEvent = false;
    std::unique_lock<std::mutex> lock(m_);
    const sim::Instrument::Settings settings = inst_.converterSettings();
    const unsigned latency = settings.latencyMs;
    const bool eventOn = settings.eventOn;
    const std::uint8_t event = settings.eventChar;
    // A transfer out may set its own write time-out meanwhile: keep it.
    auto writeTimeoutMs = [this] { return inst_.converterSettings().writeTimeoutMs; };
    if (!eventOn) {
        int status = setInstrumentTimeouts(latency, writeTimeoutMs());
        lock.unlock();
        if (status < 0)
            return status;
        FT_DWORD got = 0;
        if (inst_.read(payload, static_cast<FT_DWORD>(room), &got) != FT_OK)
            return LIBUSB_ERROR_IO;
        return static_cast<int>(got);
    }
    // One byte at a time, so that the packet goes as soon as the event
    // character is in it.
    const std::uint64_t deadlineUs = inst_.nowUs() + latency * 1000ull;
    int got = 0;
    while (got < room) {
        const std::uint64_t now = inst_.nowUs();
        if (now >= deadlineUs)
            break;
        const unsigned waitMs = static_cast<unsigned>((deadlineUs - now + 999) / 1000);
        int status = setInstrumentTimeouts(waitMs, writeTimeoutMs());
        if (status < 0)
            return status;
        lock.unlock();
        FT_DWORD one = 0;
        FT_STATUS read = inst_.read(payload + got, 1, &one);
        lock.lock();
        if (read != FT_OK)
            return LIBUSB_ERROR_IO;
        if (one == 1 && payload[got++] == event) {
            *byEvent = true;
            break;
        }
    }
    return got;
}

int Ft232r::bulkIn(std::uint8_t* data, int length, int* transferred, unsigned timeoutMs) {
    *transferred = 0;
    if (length < 2)
        return LIBUSB_ERROR_OVERFLOW;  // not even the status fits
    const std::uint64_t startUs = inst_.nowUs();
    int total = 0;
    // What the transfer can still take beyond this packet.
    auto roomAfter = [&](int at) {
        const int left = length - at;
        return static_cast<std::size_t>(left / kPacketBytes * kPayloadBytes +
                                        std::max(0, left % kPacketBytes - 2));
    };
    struct Done {
        sim::Instrument& inst;
        ~Done() { inst.setHostTransferRoom(0); }
    } done{inst_};
    for (;;) {
        const int room = std::min(kPacketBytes, length - total);
        if (room < 2)
            break;  // the host's buffer is full: the transfer is complete
        const int payload = std::min(room - 2, kPayloadBytes);
        inst_.setHostTransferRoom(roomAfter(total + room));
        bool byEvent = false;
        const int got = fillPacket(data + total + 2, payload, &byEvent);
        if (got < 0) {
            *transferred = total;
            return got;
        }
        // Every packet leads with the two status bytes.
        vendorIn(kPollModemStatus, data + total, 2);
        const std::uint64_t lost = inst_.receiveOverruns();
        {
            std::lock_guard<std::mutex> guard(m_);
            if (lost != overrunsReported_)
                data[total + 1] |= kOverrun;
            overrunsReported_ = lost;
        }
        total += 2 + got;
        if (byEvent) {
            // The host has it at the end of the next frame (host_delivery.h);
            // the transfer is complete, so the chip's own buffer holds what
            // comes meanwhile.
            inst_.setHostTransferRoom(0);
            inst_.advanceToNs(static_cast<std::uint64_t>(sim::delivery::byEventCharacter(
                static_cast<std::int64_t>(inst_.lastReadVisibleNs()))));
            break;
        }
        if (got < kPayloadBytes)
            break;  // a short packet ends the transfer
        if (timeoutMs != 0 && inst_.nowUs() - startUs >= timeoutMs * 1000ull) {
            *transferred = total;
            return LIBUSB_ERROR_TIMEOUT;
        }
    }
    *transferred = total;
    return 0;
}

}  // namespace usbsim
