// The FT232R's EEPROM requests on the control endpoint, as libftdi1 and the
// vendor's driver send them: vendor IN 0x90 with the word address in index
// reads two bytes, low byte first; vendor OUT 0x91 writes value at index.
// The chip takes them whether or not the interface is claimed.
#include "converter_eeprom.h"
#include "ft232r.h"
#include "libusb_abi.h"

namespace usbsim {

namespace {

constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xC0;
constexpr std::uint8_t kReadEeprom = 0x90;
constexpr std::uint8_t kWriteEeprom = 0x91;
constexpr std::uint8_t kEraseEeprom = 0x92;

}  // namespace

bool eepromRequest(sim::Instrument& instrument, std::uint8_t requestType, std::uint8_t request,
                   std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                   std::uint16_t length, int* result) {
    if (requestType == kVendorIn && request == kReadEeprom) {
        if (length < 2 || data == nullptr) {
            *result = LIBUSB_ERROR_OVERFLOW;  // the chip sends two bytes
            return true;
        }
        const std::uint16_t word = instrument.eeprom().read(index);
        data[0] = static_cast<std::uint8_t>(word);
        data[1] = static_cast<std::uint8_t>(word >> 8);
        *result = 2;
        return true;
    }
    if (requestType == kVendorOut && request == kWriteEeprom) {
        // A write that does not take is acknowledged all the same.
        instrument.eeprom().write(index, value);
        *result = 0;
        return true;
    }
    if (requestType == kVendorOut && request == kEraseEeprom) {
        *result = LIBUSB_ERROR_PIPE;  // the internal EEPROM has no erase
        return true;
    }
    return false;
}

}  // namespace usbsim
