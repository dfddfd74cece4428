/*
 * Forwards flash::Port calls to one simulated converter, turning their arguments into the driver's
 * constants and its results back into the port's types. No open flag is kept here: the instrument
 * itself is asked, and SimClock reads and advances that same instrument's time. EEPROM words and
 * port cycling bypass the driver-style calls and their status, so those methods check for an open
 * port themselves.
 */
#include "sim_port.h"

#include "sim/converter_eeprom.h"

namespace flashtest {

FT_STATUS SimPort::open(const std::string& name, OpenBy by) {
    // The port is its instrument's: by location it opens that one.
    return inst_.open(name.c_str(), by == OpenBy::Serial        ? FT_OPEN_BY_SERIAL_NUMBER
                                    : by == OpenBy::Description ? FT_OPEN_BY_DESCRIPTION
                                                                : FT_OPEN_BY_LOCATION);
}

void SimPort::close() {
    // The destructor calls close() too, so a port never opened, or closed already, must pass
    // through quietly.
    if (inst_.isOpen())
        inst_.close();
}

FT_STATUS SimPort::setBaudRate(std::uint32_t baud) {
    return inst_.setBaudRate(baud);
}

FT_STATUS SimPort::setDataCharacteristics(std::uint8_t bits, std::uint8_t stop,
                                          std::uint8_t parity) {
    return inst_.setDataCharacteristics(bits, stop, parity);
}

FT_STATUS SimPort::setLatencyTimer(std::uint8_t ms) {
    return inst_.setLatencyTimer(ms);
}

FT_STATUS SimPort::setTimeouts(std::uint32_t readMs, std::uint32_t writeMs) {
    return inst_.setTimeouts(readMs, writeMs);
}

FT_STATUS SimPort::setEventChar(std::uint8_t byte) {
    // The event character is switched on; the error character stays off, its 0 a mere filler.
    return inst_.setChars(byte, true, 0, false);
}

FT_STATUS SimPort::read(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) {
    FT_DWORD n = 0;
    // *got is set on failure too: 0 if the call stored no count.
    const FT_STATUS status = inst_.read(out, count, &n);
    *got = n;
    return status;
}

FT_STATUS SimPort::write(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* done) {
    FT_DWORD n = 0;
    const FT_STATUS status = inst_.write(bytes, count, &n);
    *done = n;
    return status;
}

FT_STATUS SimPort::purge(bool receive, bool transmit) {
    // Asking for both directions gives 1 | 2 = 3; asking for neither passes an empty mask.
    return inst_.purge((receive ? FT_PURGE_RX : 0u) | (transmit ? FT_PURGE_TX : 0u));
}

FT_STATUS SimPort::setPinMode(std::uint8_t outputs, bool bitBang) {
    return inst_.setBitMode(outputs, bitBang ? FT_BITMODE_SYNC_BITBANG : FT_BITMODE_RESET);
}

FT_STATUS SimPort::identity(Identity* out) {
    // One byte over the driver's size and zeroed, so the text ends even when a field is full, and
    // reads as empty if the call fills nothing in.
    char serial[FT_SERIAL_NUMBER_SIZE + 1] = {};
    char description[FT_DESCRIPTION_SIZE + 1] = {};
    const FT_STATUS status = inst_.getDeviceInfo(&out->type, &out->id, serial, description);
    out->serial = serial;
    out->description = description;
    return status;
}

FT_STATUS SimPort::readEepromWord(std::uint32_t word, std::uint16_t* value) {
    // On a closed port *value keeps what the caller had in it.
    if (!inst_.isOpen())
        return FT_INVALID_HANDLE;
    *value = inst_.eeprom().read(word);
    return FT_OK;
}

FT_STATUS SimPort::writeEepromWord(std::uint32_t word, std::uint16_t value) {
    if (!inst_.isOpen())
        return FT_INVALID_HANDLE;
    inst_.eeprom().write(word, value);
    return FT_OK;
}

FT_STATUS SimPort::cyclePort() {
    if (!inst_.isOpen())
        return FT_INVALID_HANDLE;
    inst_.cyclePort();
    return FT_OK;
}

}  // namespace flashtest
