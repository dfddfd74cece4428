/*
 * Carries out the driver's calls on the converter's serial engine and answers them with D2XX
 * statuses. Opening matches the unit against its enumerated names, resets the session's settings
 * and connects this object to the converter, which from then on consults it about delivery times,
 * the error character and received bytes. Reads, writes and setting changes first pass one common
 * gate, which checks the session, the bus and the injected faults, and only then look at their
 * arguments. Stored time-outs become absolute deadlines anew at each transfer. The converter's
 * lock guards the session state and settings throughout.
 */
#include "d2xx_front.h"

#include <cstdio>

#include "converter_eeprom.h"
#include "host_delivery.h"

namespace sim {

namespace {

constexpr FT_DWORD kDeviceType = 5;  // an FT232R
constexpr std::int64_t kMs = 1'000'000;

// Times are in nanoseconds. kMs makes the product 64 bits wide, so 5000 ms gives now +
// 5,000,000,000, which 32 bits could not hold.
std::int64_t deadlineAfter(std::int64_t now, FT_DWORD ms) {
    return ms == 0 ? kForever : now + ms * kMs;  // 0 waits without limit, as D2XX
}

}  // namespace

D2xxFront::D2xxFront(Converter& converter, const Config& cfg, ConverterEeprom& eeprom)
    : conv_(converter), cfg_(cfg), eeprom_(eeprom), faults_(cfg.faults) {}

std::int64_t D2xxFront::readableAt(std::int64_t arrivalNs) const {
    return delivery::byLatencyTimer(arrivalNs, settings_.latencyMs);
}

// -1 lies outside the byte range, so 0 remains usable as an error character.
int D2xxFront::errorCharacter() const {
    return settings_.errorOn ? settings_.errorChar : -1;
}

void D2xxFront::received(std::uint8_t byte) {
    // The event character sends everything held so far.
    if (settings_.eventOn && byte == settings_.eventChar)
        conv_.readableBy(delivery::byEventCharacter(conv_.now()));
}

// The caller must hold the lock. The order decides the status: without a session the handle is
// invalid even if the unit is also off the bus, and the fault check sees only calls that passed
// both earlier tests.
FT_STATUS D2xxFront::call(const char* name) {
    if (!open_)
        return FT_INVALID_HANDLE;
    if (!conv_.onBus())
        return FT_IO_ERROR;
    if (faults_.refused(name))
        return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS D2xxFront::open(const char* text, FT_DWORD flags, std::uint64_t* session) {
    // Taken before the unit's lock, so the EEPROM is not asked while that lock is held.
    const Enumerated names = eeprom_.enumerated();
    auto lock = conv_.lock();
    if (faults_.refused("OpenEx"))
        return FT_IO_ERROR;
    // A null text is refused for every flag, even for opening by location, which never compares
    // it.
    if (!conv_.onBus() || text == nullptr)
        return FT_DEVICE_NOT_FOUND;
    // The flags are compared whole, not bit by bit, so a combination of them matches nothing. A
    // unit without a serial number cannot be opened by an empty one.
    const bool match = (flags == FT_OPEN_BY_SERIAL_NUMBER && !names.serial.empty() &&
                        names.serial == text) ||
                       (flags == FT_OPEN_BY_DESCRIPTION && names.description == text) ||
                       flags == FT_OPEN_BY_LOCATION;  // the caller chose this unit by its place
    if (!match)
        return FT_DEVICE_NOT_FOUND;
    // Tested after the match, so that a caller trying several units can tell a taken one from one
    // that does not fit.
    if (open_ || conv_.hasFront() || cfg_.faults.busy || cfg_.faults.noAccess)
        return FT_DEVICE_NOT_OPENED;
    open_ = true;
    // Counted up before use, so the first session is 1 and 0 can mean none. close and powerUp
    // leave sessions_ alone; an old handle's number therefore never equals a later session's.
    session_ = ++sessions_;
    if (session != nullptr)
        *session = session_;
    // Each session starts at 9600 8N1, latency 16 ms, no time-outs, both
    // characters off.
    const Settings fresh;
    // The two character values keep their old bytes, which have no effect while both switches are
    // off; setChars sets value and switch together.
    settings_.readTimeoutMs = fresh.readTimeoutMs;
    settings_.writeTimeoutMs = fresh.writeTimeoutMs;
    settings_.latencyMs = fresh.latencyMs;
    settings_.eventOn = false;
    settings_.errorOn = false;
    conv_.setFraming(Framing{9600, 0});
    conv_.connect(*this);
    return FT_OK;
}

// Does not go through call(), so a session can still be closed when the unit is off the bus or a
// fault refuses other calls.
FT_STATUS D2xxFront::close() {
    auto lock = conv_.lock();
    if (!open_)
        return FT_INVALID_HANDLE;
    open_ = false;
    session_ = 0;
    conv_.disconnect(*this);
    return FT_OK;
}

void D2xxFront::powerUp() {
    open_ = false;
    session_ = 0;
    faults_.reset();
}

bool D2xxFront::isOpen() {
    auto lock = conv_.lock();
    return open_;
}

std::uint64_t D2xxFront::session() {
    auto lock = conv_.lock();
    return session_;
}

FT_DWORD D2xxFront::listFlags() {
    auto lock = conv_.lock();
    FT_DWORD flags = 0;
    if (open_ || cfg_.faults.busy)
        flags |= FT_FLAGS_OPENED;
    if (cfg_.faults.noAccess)
        flags |= FT_FLAGS_NO_ACCESS;
    return flags;
}

void D2xxFront::deviceIdentity(FT_DWORD* type, FT_DWORD* id, std::string* description) const {
    // The id holds the vendor in the upper half and the product in the lower: 0x0403 and 0x6001
    // give 0x04036001. Unlike in getDeviceInfo, all three pointers must be valid.
    const Enumerated names = eeprom_.enumerated();
    *type = kDeviceType;
    *id = static_cast<FT_DWORD>(names.vendorId) << 16 | names.productId;
    *description = names.description;
}

FT_STATUS D2xxFront::setLatencyTimer(std::uint8_t ms) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("SetLatencyTimer"); s != FT_OK)
        return s;
    if (ms < 1)
        return FT_INVALID_PARAMETER;
    settings_.latencyMs = ms;
    return FT_OK;
}

FT_STATUS D2xxFront::setBaudRate(FT_DWORD baud) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("SetBaudRate"); s != FT_OK)
        return s;
    if (baud < 183 || baud > 3000000)
        return FT_INVALID_BAUD_RATE;
    // Framing is set as a whole, so the present parity is carried over; setDataCharacteristics
    // does the same with the baud rate.
    conv_.setFraming(Framing{baud, conv_.framing().parity});
    return FT_OK;
}

FT_STATUS D2xxFront::setDataCharacteristics(std::uint8_t bits, std::uint8_t stop,
                                            std::uint8_t parity) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("SetDataCharacteristics"); s != FT_OK)
        return s;
    // The simulated line carries 8 data bits and one stop bit only.
    if (bits != FT_BITS_8 || stop != FT_STOP_BITS_1 || parity > 2)
        return FT_INVALID_PARAMETER;
    conv_.setFraming(Framing{conv_.framing().baud, parity});
    return FT_OK;
}

FT_STATUS D2xxFront::setTimeouts(FT_DWORD readMs, FT_DWORD writeMs) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("SetTimeouts"); s != FT_OK)
        return s;
    // Zero in either means no limit. A new value counts from the next transfer, since each
    // computes its deadline when it starts.
    settings_.readTimeoutMs = readMs;
    settings_.writeTimeoutMs = writeMs;
    return FT_OK;
}

FT_STATUS D2xxFront::setChars(std::uint8_t eventChar, bool eventOn, std::uint8_t errorChar,
                              bool errorOn) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("SetChars"); s != FT_OK)
        return s;
    settings_.eventChar = eventChar;
    settings_.eventOn = eventOn;
    settings_.errorChar = errorChar;
    settings_.errorOn = errorOn;
    return FT_OK;
}

FT_STATUS D2xxFront::purge(FT_DWORD mask) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("Purge"); s != FT_OK)
        return s;
    if ((mask & FT_PURGE_RX) != 0)
        conv_.purgeReceive();
    if ((mask & FT_PURGE_TX) != 0)
        conv_.purgeTransmit();
    return FT_OK;
}

// wanted is the count that ends the wait, size the most that is delivered: read passes 100 and 100
// for 100 bytes, readArrived 1 and 4096 for a 4096-byte buffer. *received is written only on
// success.
FT_STATUS D2xxFront::take(std::unique_lock<std::mutex>& lock, void* buffer, FT_DWORD wanted,
                          FT_DWORD size, FT_DWORD* received) {
    std::size_t taken = 0;
    switch (conv_.take(lock, *this, static_cast<std::uint8_t*>(buffer), wanted, size,
                       deadlineAfter(conv_.now(), settings_.readTimeoutMs), &taken)) {
        case Converter::Took::Ok:
            *received = static_cast<FT_DWORD>(taken);
            return FT_OK;
        case Converter::Took::Closed:
            return FT_INVALID_HANDLE;
        case Converter::Took::Gone:
            break;
    }
    return FT_IO_ERROR;
}

FT_STATUS D2xxFront::read(void* buffer, FT_DWORD toRead, FT_DWORD* received) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("Read"); s != FT_OK)
        return s;
    if (buffer == nullptr || received == nullptr)
        return FT_INVALID_PARAMETER;
    return take(lock, buffer, toRead, toRead, received);
}

FT_STATUS D2xxFront::readArrived(void* buffer, FT_DWORD size, FT_DWORD* received) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("Read"); s != FT_OK)
        return s;
    // A size of 0 is refused here because the wait is for one byte, which would have no room.
    if (buffer == nullptr || received == nullptr || size == 0)
        return FT_INVALID_PARAMETER;
    return take(lock, buffer, 1, size, received);
}

FT_STATUS D2xxFront::write(const void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("Write"); s != FT_OK)
        return s;
    if (buffer == nullptr || written == nullptr)
        return FT_INVALID_PARAMETER;
    *written = 0;
    // Stops at zero because toWrite is unsigned and would wrap: 2 bytes shortened by 3 become 0.
    for (int less = faults_.shortBy(); less > 0 && toWrite > 0; --less) --toWrite;
    const Converter::Sent sent =
        conv_.send(lock, *this, static_cast<const std::uint8_t*>(buffer), toWrite,
                   deadlineAfter(conv_.now(), settings_.writeTimeoutMs), faults_.bytesUntilGone());
    // Counted before the status is chosen, so bytes sent before the unit went still count, and
    // *written reports them even with FT_IO_ERROR.
    faults_.wrote(sent.count);
    *written = static_cast<FT_DWORD>(sent.count);
    return sent.gone ? FT_IO_ERROR : FT_OK;
}

FT_STATUS D2xxFront::setBitMode(std::uint8_t mask, std::uint8_t mode) {
    auto lock = conv_.lock();
    if (FT_STATUS s = call("SetBitMode"); s != FT_OK)
        return s;
    if (mode == FT_BITMODE_SYNC_BITBANG)
        conv_.startBitBang(mask);
    else if (mode == FT_BITMODE_RESET)
        conv_.stopBitBang(true);
    else
        return FT_INVALID_PARAMETER;  // other bit modes are not simulated
    conv_.changed();
    return FT_OK;
}

FT_STATUS D2xxFront::getDeviceInfo(FT_DWORD* type, FT_DWORD* id, char* serial,
                                   char* description) {
    const Enumerated names = eeprom_.enumerated();
    auto lock = conv_.lock();
    if (FT_STATUS s = call("GetDeviceInfo"); s != FT_OK)
        return s;
    if (type != nullptr)
        *type = kDeviceType;
    if (id != nullptr)
        *id = static_cast<FT_DWORD>(names.vendorId) << 16 | names.productId;
    // The sizes include the terminating zero: at most 15 characters of serial number and 63 of
    // description, longer ones cut. The caller's buffers must hold 16 and 64 bytes.
    if (serial != nullptr)
        std::snprintf(serial, 16, "%s", names.serial.c_str());
    if (description != nullptr)
        std::snprintf(description, 64, "%s", names.description.c_str());
    return FT_OK;
}

}  // namespace sim
