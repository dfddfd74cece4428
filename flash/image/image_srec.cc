// Motorola S-record: "S", the type digit, count (of the address, data and
// checksum bytes), address, data, checksum (the ones' complement of the sum
// of the count, address and data bytes). S0 header, S1/S2/S3 data with a
// 16/24/32-bit address, S5/S6 the count of data records so far, S7/S8/S9
// the end with a start address. A file ends with an end record or, as
// srec_cat writes them, with its count record.
#include <cstdint>

#include "flash/image/image_readers.h"

namespace flash {

bool readSrecChunks(const std::uint8_t* data, std::size_t size, std::uint32_t flashLen,
                    std::vector<Chunk>* chunks, std::string* error) {
    std::uint64_t taken = 0;
    // Address bytes of each type; 0 for the reserved S4.
    constexpr unsigned kAddressLen[] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    std::uint64_t dataRecords = 0;
    bool countLast = false;
    std::vector<std::uint8_t> rec;
    auto record = [&](const TextLine& line, const std::string& where) {
        if (line.length < 2 || line.text[0] != 'S' || line.text[1] < '0' || line.text[1] > '9' ||
            !hexBytes(line.text + 2, line.length - 2, &rec) || rec.empty()) {
            *error = where + ": not an S-record";
            return Step::Fail;
        }
        const unsigned type = static_cast<unsigned>(line.text[1] - '0');
        const unsigned addressLen = kAddressLen[type];
        if (addressLen == 0) {
            *error = where + ": S4 is no record type";
            return Step::Fail;
        }
        if (!lengthMatches(rec, 1u + rec[0], where, error))
            return Step::Fail;
        if (rec[0] < addressLen + 1) {
            *error = where + ": the record's byte count leaves no room for its address";
            return Step::Fail;
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < rec.size(); ++i) sum += rec[i];
        if (static_cast<std::uint8_t>(~sum) != rec.back()) {
            *error = where + ": bad checksum: the record says " + twoDigits(rec.back()) +
                     ", its bytes sum to " + twoDigits(static_cast<std::uint8_t>(~sum));
            return Step::Fail;
        }
        std::uint64_t address = 0;
        for (unsigned i = 0; i < addressLen; ++i) address = address * 256 + rec[1 + i];
        const std::uint8_t* payload = rec.data() + 1 + addressLen;
        const std::size_t count = rec.size() - 2 - addressLen;
        countLast = false;
        if (type >= 1 && type <= 3) {
            ++dataRecords;
            if (!takeChunk(chunks, address, payload, count, where, flashLen, &taken, error))
                return Step::Fail;
        } else if (type == 5 || type == 6) {
            if (address != dataRecords) {
                *error = where + ": the count record says " + std::to_string(address) +
                         " data records, the file has " + std::to_string(dataRecords) +
                         " before it";
                return Step::Fail;
            }
            countLast = true;
        } else if (type >= 7) {
            return Step::End;
        }
        return Step::More;  // S0, the header, says nothing about the flash
    };
    bool ended = false;
    std::size_t lastLine = 0;
    if (!walkRecords(data, size, "end record", record, &ended, &lastLine, error))
        return false;
    if (!ended && !countLast) {
        *error = "line " + std::to_string(lastLine) +
                 ": the file ends without an end or count record (truncated file?)";
        return false;
    }
    return true;
}

}  // namespace flash
