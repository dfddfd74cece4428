/*
 * Answers two questions from its arguments alone, with no state: which byte system memory shows at
 * an offset, and whether code placed in SRAM looks like a reset routine. The second is decided by
 * searching for known words, without following any instructions.
 */
#include "rom.h"

#include <cstring>

#include "config.h"

namespace sim {

namespace {

constexpr std::uint32_t kRomStack = 0x20000200;  // the top of the bootloader's own SRAM
constexpr std::uint32_t kRomHandler = 0x20;      // "b ." in Thumb: 0xE7FE
constexpr std::uint32_t kRomVectors = 8;
constexpr std::uint32_t kRomTextAt = 0x40;
constexpr char kRomText[] =
    "4180term simulated STM32: system memory. The ROM bootloader is a model in the "
    "simulation, not code stored here.";

constexpr std::uint32_t kAircr = 0xE000ED0C;
constexpr std::uint32_t kVectKeyMask = 0xFFFF0000;
constexpr std::uint32_t kVectKey = 0x05FA0000;
constexpr std::uint32_t kSysResetReq = 1u << 2;
constexpr std::uint32_t kScanBytes = 64;

std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, std::uint32_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::uint8_t systemMemoryByte(std::uint32_t offset) {
    if (offset < kRomVectors * 4) {
        // The first word is the stack; the other seven point to kRomHandler, plus 1 for the Thumb
        // bit. The handler's two bytes follow directly, as 8 vectors of 4 bytes end at 0x20.
        const std::uint32_t word = offset < 4 ? kRomStack : kSystemMemoryBase + kRomHandler + 1;
        return static_cast<std::uint8_t>(word >> (8 * (offset % 4)));
    }
    if (offset == kRomHandler)
        return 0xFE;
    if (offset == kRomHandler + 1)
        return 0xE7;
    if (offset >= kRomTextAt && offset - kRomTextAt < sizeof kRomText)
        return static_cast<std::uint8_t>(kRomText[offset - kRomTextAt]);
    return 0xFF;
}

bool requestsSystemReset(const std::vector<std::uint8_t>& sram, std::uint32_t vectors) {
    // Both the stack word and the reset vector must lie inside the image before wordAt() reads
    // them.
    if (vectors < kSramBase || vectors - kSramBase + 8 > sram.size())
        return false;
    const std::uint32_t entry = wordAt(sram, vectors - kSramBase + 4) & ~1u;
    if (entry < kSramBase || entry - kSramBase >= sram.size())
        return false;
    const std::uint32_t from = (entry - kSramBase) & ~3u;  // literals are word-aligned
    // The two words may come in either order. 0x05FA0004 is a request: its upper half is the key
    // and bit 2 is set.
    bool address = false, request = false;
    for (std::uint32_t at = from; at + 4 <= sram.size() && at < from + kScanBytes; at += 4) {
        const std::uint32_t word = wordAt(sram, at);
        address = address || word == kAircr;
        request = request || ((word & kVectKeyMask) == kVectKey && (word & kSysResetReq) != 0);
    }
    return address && request;
}

}  // namespace sim
