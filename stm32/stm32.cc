#include "stm32/stm32.h"

#include <array>
#include <cstring>

namespace stm32 {

// ---- products ----

const char* const kUnknownProductRefusal = "***** Unknown device ID, can't program *****";

// Rows with a refusal are passed over, so the 0x100000 of 0x430 does not count and the result is
// 0x20000.
std::uint32_t largestProgrammableFlash() {
    std::uint32_t largest = 0;
    for (const Product& row : kProducts) {
        if (row.refusal == nullptr && row.flashLen > largest)
            largest = row.flashLen;
    }
    return largest;
}

// ---- the unique ID ----

UniqueIdPlace uniqueIdPlace(unsigned productId) {
    const Product* row = findProduct(productId);
    if (row == nullptr || row->uniqueIdAddress == 0)
        return {false, 0};
    return {true, row->uniqueIdAddress};
}

// RM0008, RM0041 (F1) and RM0091 (F05x) put the option bytes at
// 0x1FFFF800; the flash size register is the row's.
SystemPlaces systemPlaces(unsigned productId) {
    const Product* row = findProduct(productId);
    if (row == nullptr || row->flashSizeAddress == 0)
        return {false, 0, 0};
    return {true, kOptionBytesAddress, row->flashSizeAddress};
}

// ---- frames ----

std::uint8_t checksum(const std::uint8_t* bytes, std::size_t count) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum ^ bytes[i]);
    return sum;
}

void commandFrame(std::uint8_t cmd, std::uint8_t* out) {
    out[0] = cmd;
    out[1] = static_cast<std::uint8_t>(cmd ^ 0xFF);
}

void addressFrame(std::uint32_t address, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(address >> 24);
    out[1] = static_cast<std::uint8_t>(address >> 16);
    out[2] = static_cast<std::uint8_t>(address >> 8);
    out[3] = static_cast<std::uint8_t>(address);
    out[4] = checksum(out, 4);
}

std::size_t dataFrame(const std::uint8_t* data, std::size_t count, std::uint8_t* out) {
    // The count goes out less one so that 256 fits in a byte, as 0xFF. It must be 1 to 256: 0
    // would wrap to 0xFF as well.
    out[0] = static_cast<std::uint8_t>(count - 1);
    std::memcpy(out + 1, data, count);
    out[1 + count] = checksum(out, 1 + count);
    return count + 2;
}

void readCountFrame(std::size_t count, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(count - 1);
    out[1] = static_cast<std::uint8_t>(out[0] ^ 0xFF);
}

std::size_t eraseFrameLen(std::uint8_t eraseCmd, std::size_t pages) {
    // Two pages take 1 + 2 + 1 = 4 bytes with Erase and 2 + 4 + 1 = 7 with the two-byte form.
    const std::size_t width = eraseCmd == kCmdErase ? 1 : 2;
    return width + pages * width + 1;
}

std::size_t pageEraseFrame(std::uint8_t eraseCmd, const std::uint32_t* pages, std::size_t count,
                           std::uint8_t* out) {
    std::size_t len = 0;
    const bool wide = eraseCmd != kCmdErase;
    // The wide form sends the high byte first. The narrow form sends the low byte alone, so page
    // numbers there must stay below 256.
    auto put = [&](std::uint32_t value) {
        if (wide)
            out[len++] = static_cast<std::uint8_t>(value >> 8);
        out[len++] = static_cast<std::uint8_t>(value);
    };
    // At least one page is required: a count of zero would wrap to 0xFF or 0xFFFF, the values that
    // open a mass erase.
    put(static_cast<std::uint32_t>(count - 1));
    for (std::size_t i = 0; i < count; ++i) put(pages[i]);
    out[len] = checksum(out, len);
    return len + 1;
}

std::size_t massEraseFrame(std::uint8_t eraseCmd, std::uint8_t* out) {
    if (eraseCmd == kCmdErase) {
        out[0] = 0xFF;
        // This is the complement of 0xFF; checksum over that single byte would give 0xFF instead.
        out[1] = 0x00;
        return 2;
    }
    out[0] = 0xFF;
    out[1] = 0xFF;
    out[2] = 0x00;
    return 3;
}

// ---- image rules ----

namespace {

// length leaves out the terminating zero, and fieldAt is where the placeholder starts: 24 + 8 =
// 32, 27 + 8 = 35. Both must be kept in step with text by hand.
struct Marker {
    const char* text;
    std::uint32_t length;
    std::uint32_t fieldAt;
};

constexpr std::array<Marker, 3> kMarkers{{
    {"Terix Technology, 4180, 12345678", 32, 24},
    {"Terix Technology, 4190, 12345678", 32, 24},
    {"Drommel Equipment, 772310, 12345678", 35, 27},
}};
constexpr std::uint32_t kFieldShort = kSerialFieldShort;
constexpr std::uint32_t kFieldLong = kSerialFieldLong;
constexpr char kCalibrationTag[4] = {'P', 'C', 'A', 'L'};

}  // namespace

std::uint32_t padToWord(std::uint8_t* image, std::uint32_t n, std::uint32_t capacity) {
    // An n beyond capacity is cut to it, and filling stops there even if the length is then no
    // multiple of 4.
    std::uint32_t m = n < capacity ? n : capacity;
    while (m % 4 != 0 && m < capacity) image[m++] = 0xFF;
    return m;
}

bool isCalibration(const std::uint8_t* image, std::uint32_t length) {
    return length >= sizeof kCalibrationTag &&
           std::memcmp(image, kCalibrationTag, sizeof kCalibrationTag) == 0;
}

SerialField findSerialField(const std::uint8_t* buffer, std::uint32_t bufferLen,
                            std::uint32_t searchLen) {
    for (std::uint32_t i = 0; i < searchLen && i < bufferLen; ++i) {
        for (const Marker& marker : kMarkers) {
            // The first byte alone rules out almost every place, without a
            // call per place and marker.
            if (marker.length > bufferLen - i ||
                buffer[i] != static_cast<std::uint8_t>(marker.text[0]) ||
                std::memcmp(buffer + i, marker.text, marker.length) != 0)
                continue;
            const std::uint32_t field = i + marker.fieldAt;
            const std::uint32_t after = field + kFieldShort;
            // A field that ends exactly at the buffer's end has no byte behind it and counts as
            // short.
            const bool zeroAfter = after < bufferLen && buffer[after] == 0x00;
            return {true, field, zeroAfter ? kFieldLong : kFieldShort};
        }
    }
    return {false, 0, 0};
}

MarkerPrefix findMarkerPrefix(const std::uint8_t* buffer, std::uint32_t bufferLen) {
    for (std::uint32_t i = 0; i < bufferLen; ++i) {
        for (const Marker& marker : kMarkers) {
            // Only the text before the field is compared, so a field that is already stamped still
            // matches.
            if (marker.fieldAt > bufferLen - i ||
                std::memcmp(buffer + i, marker.text, marker.fieldAt) != 0)
                continue;
            return {true, i + marker.fieldAt};
        }
    }
    return {false, 0};
}

std::uint32_t stampSerial(std::uint8_t* buffer, std::uint32_t bufferLen, const SerialField& field,
                          const char* serial) {
    // This test must precede the subtraction below, which would wrap for an offset past the end.
    if (!field.found || field.offset >= bufferLen)
        return 0;
    std::uint32_t k = static_cast<std::uint32_t>(strnlen(serial, field.room));
    if (k > bufferLen - field.offset)
        k = bufferLen - field.offset;
    std::memcpy(buffer + field.offset, serial, k);
    return k;
}

}  // namespace stm32
