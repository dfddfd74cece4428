/*
 * Reads a load file into segments at flash offsets, whatever its format. readImage picks the
 * format's row, gathers chunks at absolute addresses (one for a raw binary, the reader's for the
 * rest) and hands them to place, which checks them against the flash, sorts them and joins
 * neighbours. flatten later relies on that order. The functions after it are tools for parsing
 * records: they walk text lines, decode hex, check lengths and cap the amount of data.
 */
#include "flash/image/image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "flash/image/image_readers.h"
#include "stm32/stm32.h"

namespace flash {

namespace {

struct FormatRow {
    ImageFormat format;
    const char* name;
    ChunkReader reader;  // nullptr: the raw binary, read here
};

// Names, parsing and reading all go by this table. Auto has no row, so parseFormat refuses "auto"
// and formatName treats it apart.
constexpr FormatRow kFormats[] = {
    {ImageFormat::Bin, "bin", nullptr},
    {ImageFormat::Ihex, "ihex", readIhexChunks},
    {ImageFormat::Srec, "srec", readSrecChunks},
    {ImageFormat::Elf, "elf", readElfChunks},
};

const FormatRow& rowOf(ImageFormat format) {
    for (const FormatRow& row : kFormats) {
        if (row.format == format)
            return row;
    }
    // A value without a row is read as raw binary, so Bin must stay the first row.
    return kFormats[0];
}

bool isHexDigit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Both ends are inclusive: callers pass the address of the last byte, not the one after it.
std::string range(std::uint64_t first, std::uint64_t last) {
    return hex32(first) + ".." + hex32(last);
}

// Chunks at absolute addresses into the image's segments: each inside the
// flash, none over another, neighbours joined.
bool place(const std::string& name, std::vector<Chunk> chunks, std::uint32_t flashLen, Image* image,
           std::string* error) {
    // Sorting these small pairs leaves the chunks where they are, so index still leads to the
    // bytes and to the where text for messages.
    struct Placed {
        std::uint32_t offset;
        std::size_t index;
    };
    std::vector<Placed> order;
    order.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const Chunk& c = chunks[i];
        // insideFlash refuses a length of 0, so an empty chunk would otherwise fail the whole
        // file.
        if (c.bytes.empty())
            continue;
        std::uint32_t first = 0;
        if (!insideFlash(c.address, c.bytes.size(), flashLen, &first)) {
            *error = name + ": " + c.where + ": " + outsideFlash(c.address, c.bytes.size(), flashLen);
            return false;
        }
        order.push_back({first, i});
    }
    if (order.empty()) {
        *error = name + ": the file holds no data";
        return false;
    }
    // Stable, so of two chunks at one offset the later in the file is the one reported as
    // overlapping.
    std::stable_sort(order.begin(), order.end(),
                     [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
    // Built apart and kept only when whole: a refused file leaves no segments.
    std::vector<Segment> segments;
    std::size_t lastIndex = 0;
    for (const Placed& p : order) {
        Chunk& c = chunks[p.index];
        if (!segments.empty()) {
            Segment& prev = segments.back();
            // Summed in 64 bits, so the end cannot wrap.
            const std::uint64_t prevEnd = prev.offset + std::uint64_t{prev.bytes.size()};
            // With the chunks sorted, the last segment is the only one that can be hit, and its
            // tail came from chunks[lastIndex]. After 16 bytes at 0x00 and 16 at 0x10 the end is
            // 0x20, so a chunk at 0x18 is refused.
            if (p.offset < prevEnd) {
                *error = name + ": " + c.where + ": data at " + hex32(c.address) + " overlaps " +
                         chunks[lastIndex].where + "'s";
                return false;
            }
            // 16 bytes at 0x00 followed by a chunk at 0x10 become one segment; a chunk at 0x11
            // would start a new one.
            if (p.offset == prevEnd) {
                prev.bytes.insert(prev.bytes.end(), c.bytes.begin(), c.bytes.end());
                lastIndex = p.index;
                continue;
            }
        }
        // The bytes are moved out; from here on only the chunk's where text is used.
        segments.push_back({p.offset, std::move(c.bytes)});
        lastIndex = p.index;
    }
    image->segments = std::move(segments);
    return true;
}

}  // namespace

const char* formatName(ImageFormat format) {
    return format == ImageFormat::Auto ? "auto" : rowOf(format).name;
}

bool parseFormat(const std::string& word, ImageFormat* format) {
    for (const FormatRow& row : kFormats) {
        if (word == row.name) {
            *format = row.format;
            return true;
        }
    }
    return false;
}

ImageFormat detectFormat(const std::uint8_t* data, std::size_t size) {
    // The literal is in two parts because the E would otherwise be read as another digit of the
    // \x7F escape. The size is tested first, here and below, so short or empty data is not read
    // past its end.
    if (size >= 4 && std::memcmp(data,
                                 "\x7F"
                                 "ELF",
                                 4) == 0)
        return ImageFormat::Elf;
    // A raw firmware starts with its stack pointer, a word-aligned address,
    // whose low byte is neither ':' nor 'S'.
    if (size >= 3 && data[0] == ':' && isHexDigit(data[1]) && isHexDigit(data[2]))
        return ImageFormat::Ihex;
    if (size >= 4 && data[0] == 'S' && data[1] >= '0' && data[1] <= '9' && isHexDigit(data[2]) &&
        isHexDigit(data[3]))
        return ImageFormat::Srec;
    return ImageFormat::Bin;
}

// Flash answers at two places, its base address and address 0: base + 0x100 and plain 0x100 both
// give offset 0x100.
bool flashOffsetOf(std::uint64_t address, std::uint32_t flashLen, std::uint32_t* offset) {
    // The lower bound comes first because the unsigned subtraction would wrap for an address below
    // the base.
    if (address >= stm32::kFlashBase && address - stm32::kFlashBase < flashLen) {
        *offset = static_cast<std::uint32_t>(address - stm32::kFlashBase);
        return true;
    }
    if (address < flashLen) {
        *offset = static_cast<std::uint32_t>(address);
        return true;
    }
    return false;
}

// *offset may be written even when the answer is false, so use it only after true.
bool insideFlash(std::uint64_t address, std::uint64_t length, std::uint32_t flashLen,
                 std::uint32_t* offset) {
    const std::uint64_t last = address + length - 1;
    std::uint32_t end = 0;
    // Both ends must be in flash and equally far apart as offsets, which rules out a block that
    // begins in one view of the flash and ends in the other. With flashLen 0x1000, 0x10 bytes at
    // base + 0xFF0 end at base + 0xFFF and fit; 0x11 bytes do not.
    return length != 0 && length <= flashLen && flashOffsetOf(address, flashLen, offset) &&
           flashOffsetOf(last, flashLen, &end) && end - *offset == last - address;
}

// Needs a length of at least 1, or the range would end before it starts; place has dropped empty
// chunks by then.
std::string outsideFlash(std::uint64_t address, std::uint64_t length, std::uint32_t flashLen) {
    return "data at " + range(address, address + length - 1) + " lies outside the part's flash (" +
           range(stm32::kFlashBase, stm32::kFlashBase + std::uint64_t{flashLen} - 1) + ")";
}

bool readImage(const std::string& name, const std::uint8_t* data, std::size_t size,
               const ReadOptions& options, Image* image, std::string* error) {
    // Set before the checks, so a refused file still tells its format.
    image->format = options.format == ImageFormat::Auto ? detectFormat(data, size) : options.format;
    image->calibration = false;
    image->segments.clear();
    if (size == 0) {
        *error = name + ": the file is empty";
        return false;
    }
    const FormatRow& row = rowOf(image->format);
    std::vector<Chunk> chunks;
    if (row.reader == nullptr) {
        // The size is cut to 4 before the cast, so a huge one cannot be truncated to a small
        // number.
        const bool pcal =
            stm32::isCalibration(data, static_cast<std::uint32_t>(std::min<std::size_t>(size, 4)));
        std::uint64_t at = options.binOffset;
        if (pcal) {
            // Only an offset that was given can conflict; a default one gives way to the
            // calibration's own place.
            if (options.binOffsetGiven && options.binOffset != stm32::kCalibrationOffset) {
                *error = name + ": a calibration file (PCAL) goes at " +
                         hex32(stm32::kFlashBase + stm32::kCalibrationOffset) + ", not at " +
                         hex32(stm32::kFlashBase + options.binOffset);
                return false;
            }
            at = stm32::kCalibrationOffset;
            image->calibration = true;
        }
        // A binary's place is an offset; at() names it as an address.
        chunks.push_back({stm32::kFlashBase + at, std::vector<std::uint8_t>(data, data + size),
                          "the file's " + std::to_string(size) + " bytes"});
    } else {
        // The reader's message says where in the file it failed; the file's name is put before it
        // here.
        std::string where;
        if (!row.reader(data, size, options.flashLen, &chunks, &where)) {
            *error = name + ": " + where;
            return false;
        }
    }
    return place(name, std::move(chunks), options.flashLen, image, error);
}

std::vector<std::uint8_t> flatten(const Image& image, std::uint8_t fill) {
    std::vector<std::uint8_t> flat;
    for (const Segment& s : image.segments) {
        // The segments are sorted and do not overlap, so this only grows the buffer; out of order
        // it would cut off data. Four bytes at 0 and four at 8 give 12 bytes, 4 to 7 being fill. A
        // first segment above 0 gets fill before it too.
        flat.resize(s.offset, fill);
        flat.insert(flat.end(), s.bytes.begin(), s.bytes.end());
    }
    return flat;
}

// Calls fn for each line that is not blank until one fails. True does not mean the end record was
// met: the caller must look at *ended. On Step::Fail the error is left to fn.
bool walkRecords(const std::uint8_t* data, std::size_t size, const char* endRecord,
                 const std::function<Step(const TextLine&, const std::string&)>& fn, bool* ended,
                 std::size_t* lastLine, std::string* error) {
    *ended = false;
    *lastLine = 0;
    // One line at a time: a file of blank lines costs no memory per line.
    std::size_t start = 0;
    std::size_t number = 1;
    while (start < size) {
        const void* nl = std::memchr(data + start, '\n', size - start);
        const std::size_t end =
            nl != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - data)
                          : size;
        std::size_t len = end - start;
        if (len > 0 && data[start + len - 1] == '\r')
            --len;
        // The text points into data and has no terminator, so fn must keep to the length. Blank
        // lines are numbered too, which keeps the numbers in messages true to the file.
        const TextLine line{number++, reinterpret_cast<const char*>(data + start), len};
        // After a last line without a newline this is size + 1, which ends the loop as well.
        start = end + 1;
        *lastLine = line.number;
        // Skipped before the test of *ended, so blank lines may follow the end record.
        if (line.length == 0)
            continue;
        const std::string where = "line " + std::to_string(line.number);
        if (*ended) {
            *error = where + ": more after the " + endRecord;
            return false;
        }
        const Step step = fn(line, where);
        if (step == Step::Fail)
            return false;
        *ended = step == Step::End;
    }
    return true;
}

bool takeChunk(std::vector<Chunk>* chunks, std::uint64_t address, const std::uint8_t* bytes,
               std::size_t n, const std::string& where, std::uint32_t flashLen,
               std::uint64_t* taken, std::string* error) {
    if (n == 0)
        return true;
    *taken += n;
    // *taken runs on over the calls for one file, and the test comes before the copy, so the
    // chunks cannot hold more than the flash does. With a flash of 1024 bytes and 1000 taken, 32
    // more make 1032 and are refused.
    if (*taken > flashLen) {
        *error = where + ": the data up to here is " + std::to_string(*taken) +
                 " bytes, more than the part's flash of " + std::to_string(flashLen);
        return false;
    }
    chunks->push_back({address, std::vector<std::uint8_t>(bytes, bytes + n), where});
    return true;
}

bool lengthMatches(const std::vector<std::uint8_t>& rec, std::size_t length,
                   const std::string& where, std::string* error) {
    if (rec.size() < length) {
        *error = where + ": the record is cut short (truncated file?)";
        return false;
    }
    if (rec.size() > length) {
        *error = where + ": the record is longer than its byte count";
        return false;
    }
    return true;
}

// On false, *bytes may hold the pairs before the bad one.
bool hexBytes(const char* text, std::size_t length, std::vector<std::uint8_t>* bytes) {
    bytes->clear();
    if (length % 2 != 0)
        return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    bytes->reserve(length / 2);
    for (std::size_t i = 0; i < length; i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // "F3" gives 15 * 16 + 3 = 243.
        bytes->push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Eight digits are the least, not the limit: 0x100000000 keeps its nine. The buffer has room for
// all 16 digits of a 64-bit value.
std::string hex32(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// Only the low eight bits count: 0x1A3 gives "A3".
std::string twoDigits(unsigned value) {
    const char* digits = "0123456789ABCDEF";
    return std::string{digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

}  // namespace flash
