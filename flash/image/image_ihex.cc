// Intel HEX: ":" count, 16-bit address, type, data, checksum (the bytes sum
// to zero). Types 00 data, 01 end of file, 02 extended segment address
// (16-byte units, a record's address wrapping inside its 64 KiB), 04 extended linear address (the
// upper 16 bits), 03 and 05 start addresses (not needed to program flash).
#include <cstdint>

#include "flash/image/image_readers.h"

namespace flash {

bool readIhexChunks(const std::uint8_t* data, std::size_t size, std::uint32_t flashLen,
                    std::vector<Chunk>* chunks, std::string* error) {
    std::uint64_t taken = 0;
    std::uint64_t base = 0;
    bool segmented = false;
    std::vector<std::uint8_t> rec;
    auto record = [&](const TextLine& line, const std::string& where) {
        if (line.text[0] != ':' || !hexBytes(line.text + 1, line.length - 1, &rec) || rec.empty()) {
            *error = where + ": not an Intel HEX record";
            return Step::Fail;
        }
        if (!lengthMatches(rec, 5u + rec[0], where, error))
            return Step::Fail;
        unsigned sum = 0;
        for (std::uint8_t b : rec) sum += b;
        if ((sum & 0xFF) != 0) {
            const unsigned want = (0x100 - ((sum - rec.back()) & 0xFF)) & 0xFF;
            *error = where + ": bad checksum: the record says " + twoDigits(rec.back()) +
                     ", its bytes sum to " + twoDigits(want);
            return Step::Fail;
        }
        const unsigned count = rec[0];
        const unsigned offset = rec[1] * 256u + rec[2];
        const unsigned type = rec[3];
        const std::uint8_t* payload = rec.data() + 4;
        const unsigned wantCount[] = {count, 0, 2, 4, 2, 4};
        if (type > 5) {
            *error = where + ": unknown record type " + twoDigits(type);
            return Step::Fail;
        }
        if (count != wantCount[type]) {
            *error = where + ": a type " + twoDigits(type) + " record with " +
                     std::to_string(count) + " data bytes";
            return Step::Fail;
        }
        switch (type) {
            case 0: {
                // Under a linear base the address runs on past 64 KiB; under a
                // segment base it wraps inside the segment.
                const unsigned first =
                    segmented && offset + count > 0x10000 ? 0x10000 - offset : count;
                if (!takeChunk(chunks, base + offset, payload, first, where, flashLen, &taken,
                               error) ||
                    !takeChunk(chunks, base, payload + first, count - first, where, flashLen,
                               &taken, error))
                    return Step::Fail;
                break;
            }
            case 1:
                return Step::End;
            case 2:
                base = (payload[0] * 256u + payload[1]) * 16u;
                segmented = true;
                break;
            case 4:
                base = std::uint64_t{payload[0] * 256u + payload[1]} << 16;
                segmented = false;
                break;
            default:
                break;  // start addresses
        }
        return Step::More;
    };
    bool ended = false;
    std::size_t lastLine = 0;
    if (!walkRecords(data, size, "end-of-file record", record, &ended, &lastLine, error))
        return false;
    if (!ended) {
        *error = "line " + std::to_string(lastLine) +
                 ": the file ends without its end-of-file record (truncated file?)";
        return false;
    }
    return true;
}

}  // namespace flash
