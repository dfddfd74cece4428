// What both programmers know about the instrument's STM32 and its ROM
// bootloader (AN3155): the product table, the frames the host sends with
// their checksums, and the rules that turn a load file into the image that
// goes into flash. Pure code: no driver calls, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace stm32 {

constexpr std::uint32_t kFlashBase = 0x08000000;

// Bootloader bytes.
constexpr std::uint8_t kAck = 0x79;
constexpr std::uint8_t kNack = 0x1F;
constexpr std::uint8_t kSync = 0x7F;

// Bootloader commands.
constexpr std::uint8_t kCmdGet = 0x00;
constexpr std::uint8_t kCmdGetVersion = 0x01;
constexpr std::uint8_t kCmdGetId = 0x02;
constexpr std::uint8_t kCmdReadMemory = 0x11;
constexpr std::uint8_t kCmdGo = 0x21;
constexpr std::uint8_t kCmdWriteMemory = 0x31;
constexpr std::uint8_t kCmdErase = 0x43;
constexpr std::uint8_t kCmdExtendedErase = 0x44;

// Largest data block of one Read Memory or Write Memory command.
constexpr std::uint32_t kBlockSize = 0x100;

// ---- products ----

constexpr std::uint32_t kSramBase = 0x20000000;

// The flash's erase units in order: pages of one size on the parts of the
// table, sectors of several sizes on others (an F4's 16, 64 and 128 KiB),
// as runs of equal ones. The bootloader's erase names them by their index.
struct SectorRun {
    std::uint32_t count;
    std::uint32_t size;
};
constexpr std::size_t kMaxSectorRuns = 4;

struct FlashLayout {
    std::array<SectorRun, kMaxSectorRuns> runs{};

    constexpr std::uint32_t sectors() const {
        std::uint32_t n = 0;
        for (const SectorRun& r : runs) n += r.count;
        return n;
    }
    constexpr std::uint64_t size() const {
        std::uint64_t n = 0;
        for (const SectorRun& r : runs) n += std::uint64_t{r.count} * r.size;
        return n;
    }
    // The sector that holds offset; sectors() for an offset past the end.
    constexpr std::uint32_t sectorOf(std::uint64_t offset) const {
        std::uint32_t first = 0;
        for (const SectorRun& r : runs) {
            const std::uint64_t len = std::uint64_t{r.count} * r.size;
            if (offset < len)
                return first + static_cast<std::uint32_t>(offset / r.size);
            offset -= len;
            first += r.count;
        }
        return first;
    }
    constexpr std::uint64_t startOf(std::uint32_t sector) const {
        std::uint64_t at = 0;
        for (const SectorRun& r : runs) {
            if (sector < r.count)
                return at + std::uint64_t{sector} * r.size;
            at += std::uint64_t{r.count} * r.size;
            sector -= r.count;
        }
        return at;
    }
    // 0 past the end.
    constexpr std::uint32_t sizeOf(std::uint32_t sector) const {
        for (const SectorRun& r : runs) {
            if (sector < r.count)
                return r.size;
            sector -= r.count;
        }
        return 0;
    }
};

// Pages of one size all through.
constexpr FlashLayout uniformPages(std::uint64_t flashLen, std::uint32_t pageSize) {
    return FlashLayout{{{{static_cast<std::uint32_t>(flashLen / pageSize), pageSize}}}};
}

// calibrationOffset of a part that takes no calibration file.
constexpr std::uint32_t kNoCalibration = 0xFFFFFFFF;

// One row per part: everything the programmers need to know of it.
struct Product {
    unsigned id;
    std::uint32_t flashLen;
    std::uint32_t pageSize;  // the erase unit: a page (the smallest sector where they differ)
    const char* refusal;     // nullptr: the programmers handle this part
    std::uint32_t sramLen;   // from kSramBase; the top is a firmware's first stack pointer
    // Where Read Memory finds the 96-bit unique ID (kUniqueIdLen bytes) and
    // the flash size data register (16 bits, the flash in KiB); 0: not known.
    std::uint32_t uniqueIdAddress;
    std::uint32_t flashSizeAddress;
    // Where the calibration file goes (flash offset, kCalibrationMaxLen
    // bytes at most, a page of its own that a firmware write keeps), or
    // kNoCalibration.
    std::uint32_t calibrationOffset;
    FlashLayout layout;
};

// RM0008 (F101/F102/F103/F105/F107: 0x410, 0x412, 0x414, 0x418, 0x430) and
// RM0041 (F100: 0x420, 0x428) give the unique ID at 0x1FFFF7E8 and the
// flash size register at 0x1FFFF7E0; RM0091 (F05x: 0x440) 0x1FFFF7AC and
// 0x1FFFF7CC.
constexpr std::uint32_t kUniqueIdF1 = 0x1FFFF7E8;
constexpr std::uint32_t kFlashSizeF1 = 0x1FFFF7E0;
constexpr std::uint32_t kUniqueIdF0 = 0x1FFFF7AC;
constexpr std::uint32_t kFlashSizeF0 = 0x1FFFF7CC;

// The instrument's calibration page: flash offset 0x1F000 on the parts
// with 128 KiB of flash.
constexpr std::uint32_t kCalibrationOffset = 0x1F000;

// Every known part names its own page size: a 2 KiB page size left over from
// an earlier part would make the erase name the wrong pages on one with
// 1 KiB pages. The one table of the parts; the simulation takes its parts'
// memories from it.
inline constexpr std::array<Product, 8> kProducts{{
    {0x410, 0x10000, 0x400, nullptr, 0x5000, kUniqueIdF1, kFlashSizeF1, kNoCalibration,
     uniformPages(0x10000, 0x400)},
    {0x412, 0x8000, 0x400, "***** Can't program low density devices. *****", 0x2800, kUniqueIdF1,
     kFlashSizeF1, kNoCalibration, uniformPages(0x8000, 0x400)},
    {0x414, 0x80000, 0x800, "***** Can't program high density devices. *****", 0x10000,
     kUniqueIdF1, kFlashSizeF1, kNoCalibration, uniformPages(0x80000, 0x800)},
    {0x418, 0x20000, 0x800, nullptr, 0x10000, kUniqueIdF1, kFlashSizeF1, kCalibrationOffset,
     uniformPages(0x20000, 0x800)},
    {0x420, 0x20000, 0x400, nullptr, 0x2000, kUniqueIdF1, kFlashSizeF1, kCalibrationOffset,
     uniformPages(0x20000, 0x400)},
    {0x428, 0x80000, 0x400, "***** Can't program High Density Value line devices. *****", 0x8000,
     kUniqueIdF1, kFlashSizeF1, kNoCalibration, uniformPages(0x80000, 0x400)},
    {0x430, 0x100000, 0x400, "***** Can't program XL-density devices. *****", 0x18000,
     kUniqueIdF1, kFlashSizeF1, kNoCalibration, uniformPages(0x100000, 0x400)},
    {0x440, 0x10000, 0x400, nullptr, 0x2000, kUniqueIdF0, kFlashSizeF0, kNoCalibration,
     uniformPages(0x10000, 0x400)},
}};

// Each row's sectors cover its flash, the smallest of them its page size.
constexpr bool layoutsFitTheirRows() {
    for (const Product& row : kProducts) {
        std::uint32_t smallest = 0;
        for (const SectorRun& r : row.layout.runs) {
            if (r.count != 0 && (smallest == 0 || r.size < smallest))
                smallest = r.size;
        }
        if (row.layout.size() != row.flashLen || smallest != row.pageSize)
            return false;
    }
    return true;
}
static_assert(layoutsFitTheirRows());

// The row of a product id, or nullptr for an id that is not in the table.
constexpr const Product* findProduct(unsigned id) {
    for (const Product& row : kProducts) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

// The refusal of an id that is not in the table.
extern const char* const kUnknownProductRefusal;

// The largest flash of the parts that are programmed: no load file can be
// longer than this.
std::uint32_t largestProgrammableFlash();

// ---- reset through the converter's pins ----

// The board: D3 and D5 hold the processor in reset while high, D6 drives
// BOOT0, D0 is TXD and stays high. A reset drives `mask`, holds `hold` (the
// processor in reset) and then sets `run` (reset released, BOOT0 high for
// the ROM bootloader or low for the program in flash).
constexpr std::uint8_t kPinTxd = 0x01;
constexpr std::uint8_t kPinsReset = 0x08 | 0x20;
constexpr std::uint8_t kPinBoot0 = 0x40;

struct ResetPattern {
    std::uint8_t mask;
    std::uint8_t hold;
    std::uint8_t run;
};
constexpr ResetPattern kResetIntoLoader{kPinTxd | kPinsReset | kPinBoot0,
                                        kPinTxd | kPinsReset | kPinBoot0, kPinTxd | kPinBoot0};
constexpr ResetPattern kResetIntoProgram{kPinTxd | kPinsReset, kPinTxd | kPinsReset, kPinTxd};

// ---- the unique ID ----

// The processor's 96-bit unique device ID: 12 bytes that Read Memory gives
// from the product's address (its row's uniqueIdAddress), in memory order.
// The address differs between the families (F0, F1, F3, F4, L1...), so only
// the products of the table, whose reference manuals give it, have one.
constexpr std::uint32_t kUniqueIdLen = 12;

struct UniqueIdPlace {
    bool known;
    std::uint32_t address;
};
UniqueIdPlace uniqueIdPlace(unsigned productId);

// ---- the option bytes and the flash size register ----

// The option bytes as Read Memory gives them: RDP, USER, DATA0, DATA1,
// WRP0 to WRP3, each byte followed by its complement (16 bytes), on the F0
// and F1 parts of the table. RDP 0xA5 leaves readout protection off.
constexpr std::uint32_t kOptionBytesAddress = 0x1FFFF800;
constexpr std::uint32_t kOptionBytesLen = 16;
constexpr std::uint8_t kRdpOff = 0xA5;
// The flash size register: the flash's size in KiB, 16 bits little-endian.
constexpr std::uint32_t kFlashSizeRegisterLen = 2;

struct SystemPlaces {
    bool known;
    std::uint32_t optionBytes;
    std::uint32_t flashSizeRegister;
};
// Where the product's reference manual puts them.
SystemPlaces systemPlaces(unsigned productId);

// ---- frames ----

// XOR of the bytes: the checksum of every frame but the command frame.
std::uint8_t checksum(const std::uint8_t* bytes, std::size_t count);

// Command code and its complement.
constexpr std::size_t kCommandFrameLen = 2;
void commandFrame(std::uint8_t cmd, std::uint8_t* out);

// The address, most significant byte first, and its checksum.
constexpr std::size_t kAddressFrameLen = 5;
void addressFrame(std::uint32_t address, std::uint8_t* out);

// Write Memory's data: N - 1, the N bytes (1 to 256), checksum. Returns the
// frame's length, N + 2.
constexpr std::size_t kDataFrameMax = kBlockSize + 2;
std::size_t dataFrame(const std::uint8_t* data, std::size_t count, std::uint8_t* out);

// Read Memory's count: N - 1 and its complement.
constexpr std::size_t kReadCountFrameLen = 2;
void readCountFrame(std::size_t count, std::uint8_t* out);

// An Erase (0x43) or Extended Erase (0x44) list of pages: the count less one
// (one byte or two), the page numbers (one byte or two each), checksum.
// Returns the frame's length. Erase takes at most 255 pages in one frame.
constexpr std::size_t kMaxErasePages = 255;
std::size_t eraseFrameLen(std::uint8_t eraseCmd, std::size_t pages);
std::size_t pageEraseFrame(std::uint8_t eraseCmd, const std::uint32_t* pages, std::size_t count,
                           std::uint8_t* out);

// The whole flash: 0xFF 0x00 after Erase, 0xFF 0xFF 0x00 after Extended Erase.
constexpr std::size_t kMassEraseFrameMax = 3;
std::size_t massEraseFrame(std::uint8_t eraseCmd, std::uint8_t* out);

// ---- image rules ----

// Calibration files: "PCAL" in the first four bytes, at most 2 KiB, written
// at the part's calibrationOffset (kCalibrationOffset on the parts that take
// them, those with 128 KiB of flash).
constexpr std::uint32_t kCalibrationMaxLen = 0x800;

// A load file of n bytes is acceptable for a flash of flashLen bytes.
constexpr bool fileSizeAcceptable(std::uint32_t n, std::uint32_t flashLen) {
    return n != 0 && n <= flashLen;
}

// Fills the image up to a multiple of 4 bytes with 0xFF, within capacity.
// Returns the filled length.
std::uint32_t padToWord(std::uint8_t* image, std::uint32_t n, std::uint32_t capacity);

bool isCalibration(const std::uint8_t* image, std::uint32_t length);

// The serial-number field behind the first marker in the image. The search
// starts at every offset below searchLen; the comparison reaches as far as
// the buffer (bufferLen), which may be longer than the image.
struct SerialField {
    bool found;
    std::uint32_t offset;  // where the serial number goes
    std::uint32_t room;    // 8, or 16 when a zero byte follows the marker
};
SerialField findSerialField(const std::uint8_t* buffer, std::uint32_t bufferLen,
                            std::uint32_t searchLen);

// The serial-number field behind the first marker's text before the field,
// whatever the field holds: where a stamped image (a dump of a unit) has
// its serial number. The search and the comparison stay inside the buffer.
struct MarkerPrefix {
    bool found;
    std::uint32_t offset;  // of the field
};
MarkerPrefix findMarkerPrefix(const std::uint8_t* buffer, std::uint32_t bufferLen);

// What an unstamped field holds, and the field's two sizes.
constexpr char kSerialPlaceholder[] = "12345678";
constexpr std::uint32_t kSerialFieldShort = 8;
constexpr std::uint32_t kSerialFieldLong = 16;

// Copies the first min(strlen(serial), field.room) characters of the serial
// number to the field, no terminating zero, and only what falls inside the
// buffer. Returns the number of characters copied.
std::uint32_t stampSerial(std::uint8_t* buffer, std::uint32_t bufferLen, const SerialField& field,
                          const char* serial);

// First and last flash offset of the image's range lie inside the flash.
constexpr bool rangeInFlash(std::uint32_t first, std::uint32_t last, std::uint32_t flashLen) {
    return first < flashLen && last < flashLen;
}

}  // namespace stm32
