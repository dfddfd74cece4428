/*
 * Converts between a Settings value and the EEPROM's words, and computes the checksum that closes
 * the image. Encoding validates its input first, fills the fixed fields in a byte array, appends
 * the strings at a running position, and adds the checksum last because it covers the words before
 * it. Decoding refuses nothing: it reports blank, checksum and layout findings separately and
 * bounds-checks each string entry before reading the string. Both directions work on the byte view
 * and share the same masks and table positions, so a layout change has to be made in both.
 */
#include "ft232r_eeprom.h"

#include <algorithm>

#include <cstdio>

namespace ft232r {

namespace {

constexpr std::uint8_t kStringDescriptor = 0x03;
constexpr std::uint8_t kEndpointSize = 0x40;
// Byte 126, the first one that strings and the PnP field must not reach.
constexpr std::size_t kChecksumByte = kChecksumWord * 2;

// Byte 0.
constexpr std::uint8_t kExternalOscillator = 0x02;
constexpr std::uint8_t kHighCurrentIo = 0x04;
// The opposite sense of loadVcp: the bit is set when loadVcp is false, so encode and decode both
// invert it.
constexpr std::uint8_t kD2xxDriver = 0x08;
// Byte 8.
constexpr std::uint8_t kAttributesBase = 0x80;
constexpr std::uint8_t kSelfPowered = 0x40;
constexpr std::uint8_t kRemoteWakeup = 0x20;
// Byte 0x0A.
constexpr std::uint8_t kPullDowns = 0x04;
constexpr std::uint8_t kSerialEnabled = 0x08;
// The string table: offset and length of each string.
constexpr std::size_t kManufacturerEntry = 0x0E;
constexpr std::size_t kProductEntry = 0x10;
constexpr std::size_t kSerialEntry = 0x12;
// Offsets stay below 128, so this bit never collides with one; getString masks it off again.
constexpr std::uint8_t kOffsetFlag = 0x80;

// Bytes above 0x7E fail whether char is signed or not: as negative values they fall below 0x20, as
// positive ones they exceed 0x7E. An empty string passes.
bool printable(const std::string& text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// Writes one string descriptor at *at and its entry in the table.
void putString(std::array<std::uint8_t, kBytes>& b, std::size_t entry, const std::string& text,
               std::size_t* at) {
    // Two header bytes plus two per character: "FTDI" at 0x18 takes 10 bytes, and its entry
    // becomes 0x98, 0x0A. There is no bounds check here; encode's limit on the total characters
    // keeps the writes inside the array and the length inside one byte.
    const std::size_t length = 2 + 2 * text.size();
    b[entry] = static_cast<std::uint8_t>(*at | kOffsetFlag);
    b[entry + 1] = static_cast<std::uint8_t>(length);
    b[(*at)++] = static_cast<std::uint8_t>(length);
    b[(*at)++] = kStringDescriptor;
    for (char c : text) {
        b[(*at)++] = static_cast<std::uint8_t>(c);
        b[(*at)++] = 0;
    }
}

// Reads the string of one table entry; false with the reason when the entry
// does not point at a string descriptor that ends before the checksum.
bool getString(const std::array<std::uint8_t, kBytes>& b, std::size_t entry, const char* name,
               std::string* text, std::string* problem) {
    text->clear();
    const std::size_t length = b[entry + 1];
    // Success with empty text, and the offset is not looked at. This is how encode leaves the
    // serial number's entry when it is disabled.
    if (length == 0)
        return true;  // no such string
    const std::size_t at = b[entry] & (kBytes - 1);
    // Must come before the reads below: it keeps the two header bytes and the text inside the
    // array. An odd length would make the loop pair the last byte with one beyond the string.
    if (length < 2 || length % 2 != 0 || at < kStringsStart || at + length > kChecksumByte) {
        *problem = std::string("the ") + name + " string lies outside the string area";
        return false;
    }
    // The length is stored twice, in the table and in the descriptor, and the two must agree.
    if (b[at] != length || b[at + 1] != kStringDescriptor) {
        *problem = std::string("the ") + name + " string is not a string descriptor";
        return false;
    }
    // Steps by UTF-16 units, so a character stored as a surrogate pair yields two marks.
    for (std::size_t i = at + 2; i < at + length; i += 2) {
        // Characters outside ASCII show as '?', as libusb shows them.
        const bool ascii = b[i + 1] == 0 && b[i] >= 0x20 && b[i] < 0x7F;
        text->push_back(ascii ? static_cast<char>(b[i]) : '?');
    }
    return true;
}

}  // namespace

// A field added to Settings must be added here too, or differing settings compare equal. The
// serial text counts even when serialEnabled is false, whereas decode returns it empty in that
// case.
bool Settings::operator==(const Settings& o) const {
    return vendorId == o.vendorId && productId == o.productId && releaseNumber == o.releaseNumber &&
           usbVersion == o.usbVersion && maxPowerMa == o.maxPowerMa &&
           selfPowered == o.selfPowered && remoteWakeup == o.remoteWakeup &&
           pullDownsInSuspend == o.pullDownsInSuspend && serialEnabled == o.serialEnabled &&
           highCurrentIo == o.highCurrentIo && externalOscillator == o.externalOscillator &&
           loadVcp == o.loadVcp && plugAndPlay == o.plugAndPlay && invert == o.invert &&
           cbus == o.cbus && manufacturer == o.manufacturer && description == o.description &&
           serial == o.serial;
}

// The last word is not read, so the result is the same before and after the checksum is stored.
std::uint16_t checksum(const Image& image) {
    std::uint16_t sum = 0xAAAA;
    for (std::size_t i = 0; i < kChecksumWord; ++i) {
        sum = static_cast<std::uint16_t>(sum ^ image[i]);
        // A rotation in 16 bits; the cast drops the bit that the shift carries out. With a first
        // word of 0x4000, 0xAAAA becomes 0xEAAA and then 0xD555.
        sum = static_cast<std::uint16_t>((sum << 1) | (sum >> 15));
    }
    return sum;
}

// On failure *image is left untouched, since it is assigned only after every check has passed.
bool encode(const Settings& s, Image* image, std::string* error) {
    // A disabled serial number is dropped before the checks, so its text can neither fail them nor
    // use up space.
    const std::string serial = s.serialEnabled ? s.serial : std::string();
    for (const std::string* text : {&s.manufacturer, &s.description, &serial}) {
        if (!printable(*text)) {
            *error = "the strings take printable ASCII characters only";
            return false;
        }
    }
    const std::size_t chars = s.manufacturer.size() + s.description.size() + serial.size();
    // The limit comes to 46 characters; the default manufacturer (4) and description (15) leave 27
    // for the serial number. Room for three headers is reserved even when the serial number is
    // disabled.
    if (chars > kMaxStringChars) {
        *error = "manufacturer, description and serial number take " + std::to_string(chars) +
                 " characters; the EEPROM holds " + std::to_string(kMaxStringChars);
        return false;
    }
    // One byte holds the current in 2 mA units: 500 becomes 250, and an odd value would lose 1 mA.
    if (s.maxPowerMa > 500 || s.maxPowerMa % 2 != 0) {
        *error = "the maximum current is an even number of mA up to 500";
        return false;
    }
    for (std::size_t i = 0; i < s.cbus.size(); ++i) {
        if (s.cbus[i] > (i == 4 ? kCbusClk6 : kCbusBitbangRd)) {
            *error = "CBUS" + std::to_string(i) + " has no function " + std::to_string(s.cbus[i]);
            return false;
        }
    }
    // Starts zeroed, so a disabled serial number's entry and the bytes after the PnP field are 0.
    std::array<std::uint8_t, kBytes> b{};
    b[0x00] = static_cast<std::uint8_t>((s.externalOscillator ? kExternalOscillator : 0) |
                                        (s.highCurrentIo ? kHighCurrentIo : 0) |
                                        (s.loadVcp ? 0 : kD2xxDriver));
    b[0x01] = kEndpointSize;
    auto put16 = [&b](std::size_t at, std::uint16_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    put16(0x02, s.vendorId);
    put16(0x04, s.productId);
    put16(0x06, s.releaseNumber);
    b[0x08] = static_cast<std::uint8_t>(kAttributesBase | (s.selfPowered ? kSelfPowered : 0) |
                                        (s.remoteWakeup ? kRemoteWakeup : 0));
    b[0x09] = static_cast<std::uint8_t>(s.maxPowerMa / 2);
    b[0x0A] = static_cast<std::uint8_t>((s.pullDownsInSuspend ? kPullDowns : 0) |
                                        (s.serialEnabled ? kSerialEnabled : 0));
    b[0x0B] = s.invert;
    put16(0x0C, s.usbVersion);
    // The lower-numbered pin takes the low nibble: the defaults 3, 2, 0, 1, 5 give the bytes 0x23,
    // 0x10 and 0x05.
    b[0x14] = static_cast<std::uint8_t>(s.cbus[0] | (s.cbus[1] << 4));
    b[0x15] = static_cast<std::uint8_t>(s.cbus[2] | (s.cbus[3] << 4));
    b[0x16] = s.cbus[4];
    // With the default strings and an 8-character serial number, the descriptors start at 0x18,
    // 0x22 and 0x42, and the PnP field at 0x54.
    std::size_t at = kStringsStart;
    putString(b, kManufacturerEntry, s.manufacturer, &at);
    putString(b, kProductEntry, s.description, &at);
    if (s.serialEnabled)
        putString(b, kSerialEntry, serial, &at);
    // With all 46 characters used, this field fills bytes 122 to 125, right up to the checksum.
    b[at++] = 0x02;
    b[at++] = 0x03;
    b[at++] = s.plugAndPlay ? 0 : 1;
    b[at++] = 0x00;
    *image = fromBytes(b.data());
    (*image)[kChecksumWord] = checksum(*image);
    return true;
}

Decoded decode(const Image& image) {
    Decoded d;
    d.blank = image == blankImage();
    d.storedChecksum = image[kChecksumWord];
    d.computedChecksum = checksum(image);
    d.checksumGood = d.storedChecksum == d.computedChecksum;
    const std::array<std::uint8_t, kBytes> b = toBytes(image);
    Settings& s = d.settings;
    s.externalOscillator = (b[0x00] & kExternalOscillator) != 0;
    s.highCurrentIo = (b[0x00] & kHighCurrentIo) != 0;
    s.loadVcp = (b[0x00] & kD2xxDriver) == 0;
    s.vendorId = static_cast<std::uint16_t>(b[0x02] | (b[0x03] << 8));
    s.productId = static_cast<std::uint16_t>(b[0x04] | (b[0x05] << 8));
    s.releaseNumber = static_cast<std::uint16_t>(b[0x06] | (b[0x07] << 8));
    s.selfPowered = (b[0x08] & kSelfPowered) != 0;
    s.remoteWakeup = (b[0x08] & kRemoteWakeup) != 0;
    // Can reach 510, which encode would refuse.
    s.maxPowerMa = static_cast<std::uint16_t>(b[0x09] * 2);
    s.pullDownsInSuspend = (b[0x0A] & kPullDowns) != 0;
    s.serialEnabled = (b[0x0A] & kSerialEnabled) != 0;
    s.invert = b[0x0B];
    s.usbVersion = static_cast<std::uint16_t>(b[0x0C] | (b[0x0D] << 8));
    s.cbus = {static_cast<std::uint8_t>(b[0x14] & 0x0F), static_cast<std::uint8_t>(b[0x14] >> 4),
              static_cast<std::uint8_t>(b[0x15] & 0x0F), static_cast<std::uint8_t>(b[0x15] >> 4),
              static_cast<std::uint8_t>(b[0x16] & 0x0F)};
    std::string problem;
    // Read into locals, so that a table with one bad entry leaves no string in the settings. The
    // chain stops at the first bad entry, and problem names that one.
    std::string manufacturer, description, serial;
    d.layoutGood = getString(b, kManufacturerEntry, "manufacturer", &manufacturer, &problem) &&
                   getString(b, kProductEntry, "product", &description, &problem) &&
                   getString(b, kSerialEntry, "serial number", &serial, &problem);
    if (d.layoutGood) {
        s.manufacturer = manufacturer;
        s.description = description;
        s.serial = s.serialEnabled ? serial : std::string();
    } else {
        s.manufacturer.clear();
        s.description.clear();
        s.serial.clear();
    }
    // The PnP field follows the last string.
    s.plugAndPlay = true;
    if (d.layoutGood) {
        // The table may list the strings in any order, so the field is sought after the highest
        // end; without strings that is the start of the area.
        std::size_t end = kStringsStart;
        for (std::size_t entry : {kManufacturerEntry, kProductEntry, kSerialEntry}) {
            if (b[entry + 1] != 0)
                end = std::max<std::size_t>(end, (b[entry] & (kBytes - 1)) + b[entry + 1]);
        }
        // The field counts only if it fits before the checksum and has the expected first two
        // bytes; otherwise plug-and-play stays on.
        if (end + 3 <= kChecksumByte && b[end] == 0x02 && b[end + 1] == 0x03)
            s.plugAndPlay = b[end + 2] == 0;
    }
    // A blank image also fails the other two tests (its checksum computes to 0xAAAA against 0xFFFF
    // stored), so it has to be named first.
    if (d.blank) {
        d.problem = "the EEPROM is blank";
    } else if (!d.checksumGood) {
        char text[80];
        std::snprintf(text, sizeof text, "checksum 0x%04X stored, 0x%04X computed",
                      d.storedChecksum, d.computedChecksum);
        d.problem = text;
    } else if (!d.layoutGood) {
        d.problem = problem;
    }
    return d;
}

// Shifts rather than a memory copy, so the host's byte order does not matter: 0x0403 becomes 03,
// 04.
std::array<std::uint8_t, kBytes> toBytes(const Image& image) {
    std::array<std::uint8_t, kBytes> b{};
    for (std::size_t i = 0; i < kWords; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(image[i]);
        b[2 * i + 1] = static_cast<std::uint8_t>(image[i] >> 8);
    }
    return b;
}

// Reads kBytes bytes without checking the pointer or the length.
Image fromBytes(const std::uint8_t* bytes) {
    Image image{};
    for (std::size_t i = 0; i < kWords; ++i)
        image[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return image;
}

Image blankImage() {
    Image image;
    image.fill(0xFFFF);
    return image;
}

}  // namespace ft232r
