// The FT232R's internal EEPROM image: 64 words (128 bytes) that the chip
// reads at enumeration for its USB descriptors, in the layout that libftdi1
// builds and decodes and the vendor's tools write. Encoding, decoding and
// the checksum, for the simulation's chip model and for the production
// programmer's identity checks. Pure code: no driver calls, no state.
//
// Byte map (word n is bytes 2n and 2n+1, low byte first):
//   00     bit 1 external oscillator, bit 2 high-current I/O, bit 3 D2XX
//          driver instead of the virtual COM port
//   01     0x40, the bulk endpoints' size
//   02-07  vendor id, product id, release number (bcdDevice)
//   08     configuration attributes: 0x80, bit 6 self powered, bit 5
//          remote wake-up
//   09     maximum bus current in units of 2 mA
//   0A     bit 2 pull-downs in suspend, bit 3 serial number enabled
//   0B     inverted lines: bit 0 TXD, RXD, RTS, CTS, DTR, DSR, DCD, bit 7 RI
//   0C-0D  USB version (bcdUSB)
//   0E-13  manufacturer, product and serial number string: each its byte
//          offset with bit 7 set, then its descriptor's length in bytes
//   14-16  CBUS0 to CBUS4 functions, a nibble each
//   18-    the strings as USB string descriptors (length, 0x03, UTF-16LE),
//          one after the other, then 02 03 00 00 (the legacy PnP field, its
//          third byte set when plug-and-play is off)
//   7E-7F  checksum over words 0 to 62
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ft232r {

constexpr std::size_t kWords = 64;
constexpr std::size_t kBytes = kWords * 2;
constexpr std::size_t kChecksumWord = kWords - 1;
constexpr std::size_t kStringsStart = 0x18;
// The three strings together, in characters: what fits between the first
// string and the checksum with the descriptor headers and the PnP field.
constexpr std::size_t kMaxStringChars = (kChecksumWord * 2 - kStringsStart - 3 * 2 - 4) / 2;

using Image = std::array<std::uint16_t, kWords>;

// CBUS pin functions as the chip numbers them (CBUS4 offers only 0 to 9).
enum Cbus : std::uint8_t {
    kCbusTxDen = 0,
    kCbusPwrEn = 1,
    kCbusRxLed = 2,
    kCbusTxLed = 3,
    kCbusTxRxLed = 4,
    kCbusSleep = 5,
    kCbusClk48 = 6,
    kCbusClk24 = 7,
    kCbusClk12 = 8,
    kCbusClk6 = 9,
    kCbusIoMode = 10,
    kCbusBitbangWr = 11,
    kCbusBitbangRd = 12,
};

// What the image holds. The defaults are the chip's factory settings (the
// FT232R datasheet's default EEPROM table) but for the serial number, which
// FTDI programs per chip.
struct Settings {
    std::uint16_t vendorId = 0x0403;
    std::uint16_t productId = 0x6001;
    std::uint16_t releaseNumber = 0x0600;
    std::uint16_t usbVersion = 0x0200;
    std::uint16_t maxPowerMa = 90;  // even, at most 500
    bool selfPowered = false;
    bool remoteWakeup = true;
    bool pullDownsInSuspend = false;
    bool serialEnabled = true;
    bool highCurrentIo = false;
    bool externalOscillator = false;
    bool loadVcp = true;  // false: the D2XX driver
    bool plugAndPlay = true;
    std::uint8_t invert = 0;
    std::array<std::uint8_t, 5> cbus = {kCbusTxLed, kCbusRxLed, kCbusTxDen, kCbusPwrEn, kCbusSleep};
    std::string manufacturer = "FTDI";
    std::string description = "FT232R USB UART";
    std::string serial;

    bool operator==(const Settings& other) const;
    bool operator!=(const Settings& other) const { return !(*this == other); }
};

// The checksum the chip expects in the last word: 0xAAAA, then for each of
// words 0 to 62 an exclusive or with the word and a rotation left by one.
std::uint16_t checksum(const Image& image);

// Builds the image; false with the reason in *error when a string holds
// anything but printable ASCII, the strings together exceed
// kMaxStringChars, or a value does not fit its field.
bool encode(const Settings& settings, Image* image, std::string* error);

struct Decoded {
    bool blank = false;         // every word 0xFFFF: never programmed
    bool checksumGood = false;  // the last word matches
    bool layoutGood = false;    // the string table points at string descriptors
    std::uint16_t storedChecksum = 0;
    std::uint16_t computedChecksum = 0;
    std::string problem;  // why it is not valid, empty when it is
    Settings settings;    // the strings only when the layout is good

    bool valid() const { return checksumGood && layoutGood; }
};

// Reads the image. A bad checksum still decodes what the layout allows, for
// showing; only a valid image is what the chip enumerates with.
Decoded decode(const Image& image);

// The image as the 128 bytes the chip stores, and back.
std::array<std::uint8_t, kBytes> toBytes(const Image& image);
Image fromBytes(const std::uint8_t* bytes);

// Every word 0xFFFF.
Image blankImage();

}  // namespace ft232r
