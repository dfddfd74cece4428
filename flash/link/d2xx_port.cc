#include "flash/link/d2xx_port.h"

namespace flash {

FT_STATUS D2xxPort::open(const std::string& name, OpenBy by) {
    close();
    const FT_DWORD flag = by == OpenBy::Serial ? FT_OPEN_BY_SERIAL_NUMBER : FT_OPEN_BY_DESCRIPTION;
    return FT_OpenEx(const_cast<char*>(name.c_str()), flag, &handle_);
}

void D2xxPort::close() {
    if (handle_ != nullptr)
        FT_Close(handle_);
    handle_ = nullptr;
}

FT_STATUS D2xxPort::setBaudRate(std::uint32_t baud) {
    return FT_SetBaudRate(handle_, baud);
}

FT_STATUS D2xxPort::setDataCharacteristics(std::uint8_t bits, std::uint8_t stop,
                                           std::uint8_t parity) {
    return FT_SetDataCharacteristics(handle_, bits, stop, parity);
}

FT_STATUS D2xxPort::setLatencyTimer(std::uint8_t ms) {
    return FT_SetLatencyTimer(handle_, ms);
}

FT_STATUS D2xxPort::setTimeouts(std::uint32_t readMs, std::uint32_t writeMs) {
    return FT_SetTimeouts(handle_, readMs, writeMs);
}

FT_STATUS D2xxPort::setEventChar(std::uint8_t byte) {
    return FT_SetChars(handle_, byte, 1, 0, 0);
}

FT_STATUS D2xxPort::read(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) {
    FT_DWORD n = 0;
    const FT_STATUS status = FT_Read(handle_, out, count, &n);
    *got = n;
    return status;
}

FT_STATUS D2xxPort::write(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* done) {
    FT_DWORD n = 0;
    const FT_STATUS status = FT_Write(handle_, const_cast<std::uint8_t*>(bytes), count, &n);
    *done = n;
    return status;
}

FT_STATUS D2xxPort::purge(bool receive, bool transmit) {
    return FT_Purge(handle_, (receive ? FT_PURGE_RX : 0u) | (transmit ? FT_PURGE_TX : 0u));
}

FT_STATUS D2xxPort::setPinMode(std::uint8_t outputs, bool bitBang) {
    return FT_SetBitMode(handle_, outputs, bitBang ? FT_BITMODE_SYNC_BITBANG : FT_BITMODE_RESET);
}

FT_STATUS D2xxPort::identity(Identity* out) {
    char serial[FT_SERIAL_NUMBER_SIZE + 1] = {};
    char description[FT_DESCRIPTION_SIZE + 1] = {};
    const FT_STATUS status = FT_GetDeviceInfo(handle_, &out->type, &out->id, serial, description, nullptr);
    out->serial = serial;
    out->description = description;
    return status;
}

FT_STATUS D2xxPort::readEepromWord(std::uint32_t word, std::uint16_t* value) {
    FT_WORD w = 0;
    const FT_STATUS status = FT_ReadEE(handle_, word, &w);
    *value = w;
    return status;
}

FT_STATUS D2xxPort::writeEepromWord(std::uint32_t word, std::uint16_t value) {
    return FT_WriteEE(handle_, word, value);
}

FT_STATUS D2xxPort::cyclePort() {
    return FT_CyclePort(handle_);
}

FT_STATUS D2xxPort::driverVersion(FT_DWORD* version) {
    return FT_GetDriverVersion(handle_, version);
}

}  // namespace flash
