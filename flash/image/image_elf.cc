// ELF32, little-endian, for ARM: the program headers' loadable segments,
// each segment's bytes from the file at its physical (load) address, where
// the firmware's initialised data sits in flash before start-up copies it.
// Sections, symbols and a segment's zero-filled tail take no flash.
#include <cstdint>
#include <cstring>

#include "flash/image/image_readers.h"

namespace flash {

namespace {

constexpr std::size_t kHeaderLen = 52;
constexpr std::size_t kProgramHeaderLen = 32;
constexpr unsigned kMachineArm = 40;
constexpr std::uint32_t kLoad = 1;

std::uint32_t le16(const std::uint8_t* p) {
    return p[0] | p[1] << 8;
}

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool readElfChunks(const std::uint8_t* data, std::size_t size, std::uint32_t flashLen,
                   std::vector<Chunk>* chunks, std::string* error) {
    if (size < 4 || std::memcmp(data,
                                "\x7F"
                                "ELF",
                                4) != 0) {
        *error = "not an ELF file";
        return false;
    }
    if (size < kHeaderLen) {
        *error = "the ELF header is cut short (truncated file)";
        return false;
    }
    if (data[4] != 1 || data[5] != 1 || le16(data + 18) != kMachineArm) {
        *error = "an ELF file, but not a 32-bit little-endian ARM one (class " +
                 std::to_string(data[4]) + ", data " + std::to_string(data[5]) + ", machine " +
                 std::to_string(data[5] == 2 ? data[18] << 8 | data[19] : le16(data + 18)) + ")";
        return false;
    }
    const std::uint64_t phoff = le32(data + 28);
    const std::uint32_t phentsize = le16(data + 42);
    const std::uint32_t phnum = le16(data + 44);
    if (phnum == 0) {
        *error = "an ELF file without program headers (an object file, not linked?)";
        return false;
    }
    if (phentsize < kProgramHeaderLen) {
        *error = "program headers of " + std::to_string(phentsize) + " bytes, fewer than 32";
        return false;
    }
    if (phoff + std::uint64_t{phentsize} * phnum > size) {
        *error = "the program headers reach beyond the file's end (truncated file)";
        return false;
    }
    std::uint64_t taken = 0;
    for (std::uint32_t i = 0; i < phnum; ++i) {
        const std::uint8_t* ph = data + phoff + std::uint64_t{phentsize} * i;
        const std::uint64_t offset = le32(ph + 4);
        const std::uint64_t paddr = le32(ph + 12);
        const std::uint64_t filesz = le32(ph + 16);
        if (le32(ph) != kLoad || filesz == 0)
            continue;
        const std::string where = "segment " + std::to_string(i);
        if (offset + filesz > size) {
            *error = where + ": its " + std::to_string(filesz) + " bytes at file offset " +
                     std::to_string(offset) + " reach beyond the file's end (truncated file)";
            return false;
        }
        // Before the copy: what no flash can take is never read into memory.
        std::uint32_t at = 0;
        if (!insideFlash(paddr, filesz, flashLen, &at)) {
            *error = where + ": " + outsideFlash(paddr, filesz, flashLen);
            return false;
        }
        if (!takeChunk(chunks, paddr, data + offset, filesz, where, flashLen, &taken, error))
            return false;
    }
    return true;
}

}  // namespace flash
