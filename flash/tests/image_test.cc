// The image formats, checks, stamping and write plan as pure code: records
// built here (the tool-made files are in image_tools_test.cc), every
// refusal with its file, line or segment, and the plan applied to a model
// flash that refuses a write over cells that are not erased.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "flash/image/image.h"
#include "flash/image/image_checks.h"
#include "flash/image/write_plan.h"
#include "flash_model.h"
#include "stm32/stm32.h"

namespace {

using flash::Image;
using flash::ImageFormat;
using flash::Segment;
using Bytes = std::vector<std::uint8_t>;

// Builds HEX, S-record, ELF and raw files in memory, reads them through flash::readImage and
// compares the resulting segments or the error text. The later groups go round the readers:
// firmware() and imageOf() make images directly for checkImage and stampImage, and planWrite's
// plans are applied to a FlashModel whose cells are then compared. Tables of cases carry the
// expected error, where an empty one means success. The tests share only constants and the
// builders below, so they do not depend on their order.
constexpr std::uint32_t kFlash128 = 0x20000;

// Two upper-case digits of the low eight bits; higher bits are dropped.
std::string hexByte(unsigned v) {
    const char* d = "0123456789ABCDEF";
    return std::string{d[(v >> 4) & 0xF], d[v & 0xF]};
}

// One Intel HEX line: count, 16-bit address, type, data, checksum. The checksum brings the sum of
// the record's bytes to 0 modulo 256. For type 0, address 0 and data 1, 2 the bytes sum to 5, so
// it is FB and the line is :020000000102FB. The count is one byte, so data may hold at most 255
// bytes, and only the low 16 bits of the address are used.
std::string ihex(unsigned type, unsigned address, const Bytes& data) {
    Bytes rec{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(address >> 8),
              static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(type)};
    rec.insert(rec.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : rec) sum += b;
    // A sum whose low byte is 0 gives 0x100, which the cast turns into the right checksum, 00.
    rec.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    std::string line = ":";
    for (std::uint8_t b : rec) line += hexByte(b);
    return line + "\n";
}

// One S-record line. The count covers address, data and checksum, and the checksum is the ones'
// complement of the sum. For S1, address 0 and data 1, 2 the count is 2 + 2 + 1 = 5, the sum is 8
// and the checksum F7. Lines end in CR LF here and in a bare LF in ihex, so the readers meet both.
std::string srec(unsigned type, std::uint32_t address, const Bytes& data) {
    // Address bytes by record type, so type must be 0 to 9. S4 does not exist and has 0.
    const unsigned alen[] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};
    Bytes rec{static_cast<std::uint8_t>(alen[type] + data.size() + 1)};
    // Most significant address byte first: with three bytes the shifts are 16, 8 and 0.
    for (unsigned i = alen[type]; i > 0; --i)
        rec.push_back(static_cast<std::uint8_t>(address >> (8 * (i - 1))));
    rec.insert(rec.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::uint8_t b : rec) sum += b;
    rec.push_back(static_cast<std::uint8_t>(~sum));
    std::string line = "S" + std::to_string(type);
    for (std::uint8_t b : rec) line += hexByte(b);
    return line + "\r\n";
}

// The fields a test chooses, in the order of the brace lists below; elf() derives the others.
struct ProgramHeader {
    std::uint32_t type, offset, paddr, filesz;
};

// An ELF32 file: header, program headers, then the bytes the headers point
// at (offsets as given; the bytes from 0x100 or the headers' end on).
Bytes elf(const std::vector<ProgramHeader>& headers, std::size_t size, std::uint8_t cls = 1,
          std::uint8_t order = 1, std::uint16_t machine = 40) {
    // The size must cover the 52-byte header and 32 bytes for each program header, as the writes
    // below are not checked against it.
    Bytes b(size, 0);
    // Writes little-endian whatever order says. A test for the other byte order thus changes only
    // the mark in the header, not the layout of the fields.
    auto put16 = [&](std::size_t at, std::uint32_t v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    };
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape.
    std::memcpy(b.data(),
                "\x7F"
                "ELF",
                4);
    b[4] = cls;
    b[5] = order;
    b[6] = 1;
    // An executable for the given machine, 40 being ARM. The program headers follow the file
    // header directly at 52, with 32 bytes each; the section fields stay 0.
    put16(16, 2);
    put16(18, machine);
    put32(28, 52);
    put16(42, 32);
    put16(44, static_cast<std::uint32_t>(headers.size()));
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::size_t at = 52 + 32 * i;
        put32(at, headers[i].type);
        put32(at + 4, headers[i].offset);
        put32(at + 8, headers[i].paddr | 0x10000000);  // a virtual address elsewhere (RAM)
        put32(at + 12, headers[i].paddr);
        put32(at + 16, headers[i].filesz);
        // The size in memory is 16 larger than in the file, as with zero-initialised data behind a
        // segment. A reader that took this size would copy 16 bytes too many.
        put32(at + 20, headers[i].filesz + 16);
    }
    // The pattern repeats only after 256 bytes, so a segment copied from a slightly wrong offset
    // shows. It starts behind the headers when these reach past 0x100, as 40 of them do: 52 + 32 *
    // 40 = 1332.
    for (std::size_t i = std::max<std::size_t>(0x100, 52 + 32 * headers.size()); i < size; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Reads under the name fw, which is why the expected errors start with it. The place of a raw
// binary is left at its default; the test that sets it fills in the options itself.
bool read(const Bytes& file, Image* image, std::string* error,
          ImageFormat format = ImageFormat::Auto, std::uint32_t flashLen = kFlash128) {
    flash::ReadOptions options;
    options.format = format;
    options.flashLen = flashLen;
    return flash::readImage("fw", file.data(), file.size(), options, image, error);
}

TEST(ImageFormats, ChosenByContentOrForced) {
    struct Case {
        std::string start;
        ImageFormat format;
    };
    // A first character alone does not decide: a colon or an S must be followed by what a record
    // has there, otherwise the content counts as a binary. The same holds for empty input.
    const Case cases[] = {
        {":020000040800F2\n", ImageFormat::Ihex},
        {"S00600004844521B\n", ImageFormat::Srec},
        {"\x7F"
         "ELF\x01\x01",
         ImageFormat::Elf},
        {std::string("\x00\x50\x00\x20\x01\x01", 6), ImageFormat::Bin},
        {"PCAL\x01\x02", ImageFormat::Bin},
        {":x", ImageFormat::Bin},
        {"Sx12", ImageFormat::Bin},
        {"", ImageFormat::Bin},
    };
    for (const Case& c : cases) {
        const Bytes b = bytesOf(c.start);
        EXPECT_EQ(flash::detectFormat(b.data(), b.size()), c.format) << c.start;
    }
    // Word to format and back, so that the two functions cannot drift apart.
    for (const char* word : {"bin", "ihex", "srec", "elf"}) {
        ImageFormat f = ImageFormat::Auto;
        ASSERT_TRUE(flash::parseFormat(word, &f));
        EXPECT_STREQ(flash::formatName(f), word);
    }
    ImageFormat f = ImageFormat::Auto;
    EXPECT_FALSE(flash::parseFormat("hex", &f));
    // Auto is a value of the enum but not a word that can be given.
    EXPECT_FALSE(flash::parseFormat("auto", &f));

    // Forced: a HEX text read as a binary lands at offset 0 as it is.
    const Bytes hexText = bytesOf(ihex(0, 0, {1, 2, 3}) + ihex(1, 0, {}));
    Image image;
    std::string error;
    ASSERT_TRUE(read(hexText, &image, &error, ImageFormat::Bin)) << error;
    EXPECT_EQ(image.format, ImageFormat::Bin);
    // Every character comes back, so nothing was decoded although the content would be detected as
    // Intel HEX.
    EXPECT_EQ(flash::flatten(image), hexText);
}

TEST(ImageFormats, IntelHexPlacedAtItsAddresses) {
    // 04 and 02 bases, 05 and 03 start addresses, odd lengths, a gap, CR LF
    // and a blank line: data at 0x08000000.., 0x08000100.. and (segment
    // 0x1000, the flash seen at 0) offset 0x10005.
    const std::string text = ihex(4, 0, {0x08, 0x00}) + ihex(0, 0, {1, 2, 3}) + ihex(0, 3, {4, 5}) +
                             ihex(5, 0, {0x08, 0, 0, 0x41}) + ihex(0, 0x100, {9}) + "\r\n" +
                             ihex(2, 0, {0x10, 0x00}) + ihex(3, 0, {0, 0, 0, 0}) +
                             ihex(0, 5, {7, 7, 7}) + ihex(1, 0, {});
    Image image;
    std::string error;
    ASSERT_TRUE(read(bytesOf(text), &image, &error)) << error;
    EXPECT_EQ(image.format, ImageFormat::Ihex);
    // The records at 0 and 3 touch, 0 + 3 = 3, and become one segment of five bytes. The other two
    // stand alone behind gaps.
    ASSERT_EQ(image.segments.size(), 3u);
    EXPECT_EQ(image.segments[0].offset, 0u);
    EXPECT_EQ(image.segments[0].bytes, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(image.segments[1].offset, 0x100u);
    EXPECT_EQ(image.segments[2].offset, 0x10005u);
    EXPECT_EQ(image.segments[2].bytes, (Bytes{7, 7, 7}));

    // A record past 64 KiB: on under a linear base, wrapped under a
    // segment base.
    ASSERT_TRUE(read(bytesOf(ihex(4, 0, {0x08, 0x00}) + ihex(0, 0xFFFF, {1, 2}) + ihex(1, 0, {})),
                     &image, &error))
        << error;
    // 0xFFFF plus two bytes runs on to 0x10000, so the data stays in one piece.
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].offset, 0xFFFFu);
    EXPECT_EQ(image.segments[0].bytes, (Bytes{1, 2}));
    ASSERT_TRUE(read(bytesOf(ihex(2, 0, {0x10, 0}) + ihex(0, 0xFFFF, {3, 4}) + ihex(1, 0, {})),
                     &image, &error));
    // Base 0x1000 means 0x10000. The first byte goes to 0x10000 + 0xFFFF = 0x1FFFF, then the
    // 16-bit offset wraps and the second lands at 0x10000. The segments come sorted by offset, so
    // the second byte is found first.
    ASSERT_EQ(image.segments.size(), 2u);
    EXPECT_EQ(image.segments[0].offset, 0x10000u);
    EXPECT_EQ(image.segments[0].bytes, (Bytes{4}));
    EXPECT_EQ(image.segments[1].offset, 0x1FFFFu);
    EXPECT_EQ(image.segments[1].bytes, (Bytes{3}));
}

TEST(ImageFormats, SrecordPlacedAtItsAddresses) {
    const std::string text = srec(0, 0, bytesOf("hdr")) + srec(3, 0x08000010, {1, 2, 3}) +
                             srec(2, 0x000013, {4}) + srec(1, 0x0014, {5, 6}) + srec(5, 3, {}) +
                             srec(3, 0x08000400, {8}) + srec(7, 0x08000000, {});
    Image image;
    std::string error;
    ASSERT_TRUE(read(bytesOf(text), &image, &error)) << error;
    EXPECT_EQ(image.format, ImageFormat::Srec);
    // S3, S2 and S1 records continue each other at 0x10, 0x13 and 0x14, with and without the
    // 0x08000000 base, and join into six bytes. The count record's 3 covers the data records
    // before it, and data may still follow.
    ASSERT_EQ(image.segments.size(), 2u);
    EXPECT_EQ(image.segments[0].offset, 0x10u);
    EXPECT_EQ(image.segments[0].bytes, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(image.segments[1].offset, 0x400u);

    // srec_cat ends with the count record and no end record.
    ASSERT_TRUE(read(bytesOf(srec(1, 0, {1}) + srec(5, 1, {})), &image, &error)) << error;
}

TEST(ImageFormats, ElfLoadSegmentsAtTheirPhysicalAddresses) {
    // Two loadable segments (the second the initialised data, kept in flash
    // behind the code), one without file bytes and one that is not loadable.
    const Bytes file = elf({{1, 0x100, 0x08000000, 0x40},
                            {6, 0x34, 0x08000000, 0x20},
                            {1, 0x140, 0x08000040, 0x13},
                            {1, 0x200, 0x08004000, 0}},
                           0x200);
    Image image;
    std::string error;
    ASSERT_TRUE(read(file, &image, &error)) << error;
    EXPECT_EQ(image.format, ImageFormat::Elf);
    // The first segment ends at 0x08000040, where the third starts, so they join: 0x40 + 0x13 =
    // 0x53 bytes. The header of type 6 and the segment without file bytes add nothing.
    ASSERT_EQ(image.segments.size(), 1u);
    EXPECT_EQ(image.segments[0].offset, 0u);
    EXPECT_EQ(image.segments[0].bytes, Bytes(file.begin() + 0x100, file.begin() + 0x153));
}

TEST(ImageFormats, RawBinaryAtOffsetZeroItsAddressOrTheCalibrationOffset) {
    struct Case {
        // The place in at counts only when given is set. The expected offset and calibration flag
        // are looked at only for files that are accepted.
        std::string content;
        bool given;
        std::uint32_t at;
        std::uint32_t offset;
        bool calibration;
        std::string error;
    };
    // Content starting with PCAL goes to 0x1F000 by itself, and naming that same place is allowed
    // while another is refused. Four bytes at 0x1FFFE would end at 0x20001, two past the last cell
    // of a 128 KiB flash.
    const Case cases[] = {
        {"abcd", false, 0, 0, false, ""},
        {"abcd", true, 0x4000, 0x4000, false, ""},
        {"PCAL1234", false, 0, 0x1F000, true, ""},
        {"PCAL1234", true, 0x1F000, 0x1F000, true, ""},
        {"PCAL1234", true, 0x4000, 0, false,
         "fw: a calibration file (PCAL) goes at 0x0801F000, not at 0x08004000"},
        {"abcd", true, 0x1FFFE, 0, false,
         "fw: the file's 4 bytes: data at 0x0801FFFE..0x08020001 lies outside the part's flash "
         "(0x08000000..0x0801FFFF)"},
        {"", false, 0, 0, false, "fw: the file is empty"},
    };
    for (const Case& c : cases) {
        flash::ReadOptions options;
        options.binOffsetGiven = c.given;
        options.binOffset = c.at;
        options.flashLen = kFlash128;
        Image image;
        std::string error;
        const Bytes b = bytesOf(c.content);
        const bool ok = flash::readImage("fw", b.data(), b.size(), options, &image, &error);
        EXPECT_EQ(ok, c.error.empty()) << c.content << " " << error;
        // The whole text is compared here, and it must be empty when the file is accepted.
        EXPECT_EQ(error, c.error);
        if (!ok)
            continue;
        ASSERT_EQ(image.segments.size(), 1u);
        EXPECT_EQ(image.segments[0].offset, c.offset);
        EXPECT_EQ(image.calibration, c.calibration);
    }
}

TEST(ImageFormats, RefusalsNameTheFileAndWhere) {
    const std::string eof = ihex(1, 0, {});
    std::string badSum = ihex(0, 0, {1, 2});
    // The last character is the line feed, so this is the low digit of the checksum: FB becomes
    // F0, and the bytes still sum to FB.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    std::string badSrec = srec(1, 0, {1, 2});
    // Changes an address digit and leaves the checksum. The address becomes 0x0100, the sum rises
    // from 8 to 9 and its complement is F6, while the record still says F7.
    badSrec[5] = badSrec[5] == '0' ? '1' : '0';
    // Taking five characters off the end removes the line feed, the checksum and the last data
    // byte, so three of the four bytes announced remain.
    const std::string cut = ihex(0, 0, {1, 2, 3, 4});
    const Bytes goodElf = elf({{1, 0x100, 0x08000000, 0x10}}, 0x200);
    struct Case {
        Bytes file;
        std::string error;
    };
    // Line numbers count from 1, ELF segments from 0. In the case with 40 segments of 4096 bytes,
    // 32 of them fill the 131072 bytes exactly; the one numbered 32 brings the sum to 33 * 4096 =
    // 135168. All of them lie at one address, yet the sum is what gets reported.
    const Case cases[] = {
        {bytesOf(ihex(0, 0, {1}) + badSum + eof),
         "fw: line 2: bad checksum: the record says F0, its bytes sum to FB"},
        {bytesOf(ihex(0, 0, {1, 2})), "fw: line 1: the file ends without its end-of-file record"},
        {bytesOf(cut.substr(0, cut.size() - 5)), "fw: line 1: the record is cut short"},
        {bytesOf(ihex(0, 0, {1}) + ":0100000" + "1\n" + eof),
         "fw: line 2: the record is cut short"},
        {bytesOf(ihex(6, 0, {}) + eof), "fw: line 1: unknown record type 06"},
        {bytesOf(ihex(4, 0, {1}) + eof), "fw: line 1: a type 04 record with 1 data bytes"},
        {bytesOf(eof + ihex(0, 0, {1})), "fw: line 2: more after the end-of-file record"},
        {bytesOf(":00junk\n" + eof), "fw: line 1: not an Intel HEX record"},
        {bytesOf(ihex(0, 0x10, {1, 2, 3, 4}) + ihex(0, 0x20, {5}) + ihex(0, 0x12, {6}) + eof),
         "fw: line 3: data at 0x00000012 overlaps line 1's"},
        {bytesOf(ihex(4, 0, {0x20, 0x00}) + ihex(0, 0, {1}) + eof),
         "fw: line 2: data at 0x20000000..0x20000000 lies outside the part's flash"},
        {bytesOf(ihex(4, 0, {0x08, 0x01}) + ihex(0, 0xFFFF, {1}) + ihex(4, 0, {0x08, 0x02}) +
                 ihex(0, 0, {2}) + eof),
         "fw: line 4: data at 0x08020000..0x08020000 lies outside the part's flash"},
        {bytesOf(srec(1, 0, {1}) + badSrec + srec(9, 0, {})),
         "fw: line 2: bad checksum: the record says F7, its bytes sum to F6"},
        {bytesOf(srec(1, 0, {1}) + srec(1, 1, {2})),
         "fw: line 2: the file ends without an end or count record"},
        {bytesOf(srec(1, 0, {1}) + srec(5, 2, {})),
         "fw: line 2: the count record says 2 data records, the file has 1 before it"},
        {bytesOf(srec(9, 0, {}) + srec(1, 0, {1})), "fw: line 2: more after the end record"},
        {bytesOf("S4030000FC\n"), "fw: line 1: S4 is no record type"},
        {bytesOf("S1050000\n"), "fw: line 1: the record is cut short"},
        {bytesOf(srec(3, 0x08000000, {1, 2}) + srec(3, 0x08000001, {3}) + srec(7, 0, {})),
         "fw: line 2: data at 0x08000001 overlaps line 1's"},
        {elf({{1, 0x100, 0x08000000, 0x10}}, 0x200, 2),
         "fw: an ELF file, but not a 32-bit little-endian ARM one"},
        {elf({{1, 0x100, 0x08000000, 0x10}}, 0x200, 1, 2),
         "fw: an ELF file, but not a 32-bit little-endian ARM one"},
        {elf({{1, 0x100, 0x08000000, 0x10}}, 0x200, 1, 1, 3),
         "fw: an ELF file, but not a 32-bit little-endian ARM one (class 1, data 1, machine 3)"},
        {elf({}, 0x200), "fw: an ELF file without program headers"},
        {elf({{1, 0x100, 0x08000000, 0x10}, {1, 0x180, 0x08000000, 0x100}}, 0x200),
         "fw: segment 1: its 256 bytes at file offset 384 reach beyond the file's end"},
        {elf({{1, 0x100, 0x08000000, 0x10}, {1, 0x100, 0x0800000F, 0x10}}, 0x200),
         "fw: segment 1: data at 0x0800000F overlaps segment 0's"},
        {elf({{1, 0x100, 0x20000000, 0x10}}, 0x200),
         "fw: segment 0: data at 0x20000000..0x2000000F lies outside"},
        {Bytes(goodElf.begin(), goodElf.begin() + 40), "fw: the ELF header is cut short"},
        // What no flash can take is refused before it is copied: a segment
        // larger than the flash, and segments whose sum is.
        {elf({{1, 0, 0x08000000, 0x20001}}, 0x20001),
         "fw: segment 0: data at 0x08000000..0x08020000 lies outside the part's flash "
         "(0x08000000..0x0801FFFF)"},
        {elf(std::vector<ProgramHeader>(40, {1, 0x1000, 0x08000000, 0x1000}), 0x2000),
         "fw: segment 32: the data up to here is 135168 bytes, more than the part's "
         "flash of 131072"},
        {elf({{1, 0x100, 0x08000000, 0}}, 0x200), "fw: the file holds no data"},
        {bytesOf(eof), "fw: the file holds no data"},
    };
    for (const Case& c : cases) {
        Image image;
        std::string error;
        EXPECT_FALSE(read(c.file, &image, &error)) << c.error;
        // Only as much as the table gives is compared, so a case may leave off the end of a long
        // message.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
}

// ---- checks ----

const stm32::Product& part(unsigned id) {
    // The ID must be one the product table has, as the result is dereferenced at once.
    return *stm32::findProduct(id);
}

// Includes the comma and space at the end: 24 characters, with the serial field directly behind
// them. In firmware() the field therefore starts at 0x40 + 24 = 0x58.
const std::string kMarker = "Terix Technology, 4180, ";

// A firmware of n bytes at offset 0 with a plausible vector table for a
// 0x420 part (8 KiB of SRAM) and the marker with its placeholder.
Bytes firmware(std::size_t n, std::uint8_t afterField = '\r') {
    // The filler is the letter Z, which shows up behind the field in the stamping tests. n must be
    // at least 0x61 to hold marker, placeholder and the byte after it.
    Bytes b(n, 0x5A);
    // Little-endian: the stack pointer 0x20002000, the very top of 8 KiB of SRAM, and the reset
    // vector 0x080001C1, odd as Thumb code needs.
    const std::uint8_t vectors[] = {0x00, 0x20, 0x00, 0x20, 0xC1, 0x01, 0x00, 0x08};
    std::memcpy(b.data(), vectors, sizeof vectors);
    const std::string m = kMarker + "12345678";
    std::memcpy(b.data() + 0x40, m.data(), m.size());
    // This byte tells the stamping how long the field is: a carriage return ends it after 8
    // characters, a zero makes it 16.
    b[0x40 + m.size()] = afterField;
    return b;
}

// Makes an image without any reader, so its calibration flag must be set by hand where a test
// needs it.
Image imageOf(const Bytes& bytes, std::uint32_t offset = 0) {
    Image image;
    image.segments.push_back({offset, bytes});
    return image;
}

TEST(ImageChecks, EachRefusalNamesItsCheck) {
    struct Case {
        const char* what;
        Image image;
        unsigned product;
        flash::CheckOptions options;
        std::string error;  // its start; empty: passes
    };
    // Replaces one little-endian word of an otherwise plausible firmware: 0 is the stack pointer,
    // 4 the reset vector. Only the check on that word can then refuse it.
    auto patched = [](std::size_t at, std::uint32_t word) {
        Bytes b = firmware(0x400);
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
        return imageOf(b);
    };
    Bytes stamped = firmware(0x400);
    std::memcpy(stamped.data() + 0x40 + kMarker.size(), "TX4180S1", 8);
    Bytes pcalHex = firmware(0x400);
    // This overwrites the stack pointer as well, so the case runs with force to get past that
    // check to the one for PCAL.
    std::memcpy(pcalHex.data(), "PCAL", 4);
    Image calibration = imageOf(Bytes(100, 1), 0x1F000);
    calibration.calibration = true;
    // One byte more than the 2048 that calibration may have.
    Image bigCalibration = imageOf(Bytes(2049, 1), 0x1F000);
    bigCalibration.calibration = true;
    Image split = imageOf(firmware(0x400));
    // 0x1F7FF is the last byte of the 2 KiB calibration page, so a single byte there must be
    // enough for a refusal. The case that starts at 0x1F800 shows the other side of the edge.
    split.segments.push_back({0x1F7FF, Bytes{1}});
    const flash::CheckOptions none;
    // The first flag is force, the second restamp.
    const flash::CheckOptions force{true, false};
    const flash::CheckOptions restamp{false, true};
    // The limits are tried from both sides. 126976 bytes end just below 0x1F000 and pass, one more
    // does not. The same reset vector range shrinks with the part: 0x08010001 lies beyond 64 KiB.
    // Force lifts the checks of the first two words only; the forced cases for the calibration
    // page, flash size, PCAL and a stamped serial are still refused.
    const Case cases[] = {
        {"plausible", imageOf(firmware(0x400)), 0x420, none, ""},
        {"stack at the SRAM's top", patched(0, 0x20002000), 0x420, none, ""},
        {"erased vector table", patched(0, 0xFFFFFFFF), 0x420, none,
         "fw: refused by the stack-pointer check: the first word 0xFFFFFFFF is no stack pointer "
         "into the part's SRAM (0x20000001..0x20002000) (--force passes this check)"},
        {"stack beyond the SRAM", patched(0, 0x20002004), 0x420, none,
         "fw: refused by the stack-pointer check"},
        {"bigger SRAM", patched(0, 0x20005000), 0x410, none, ""},
        {"even reset vector", patched(4, 0x080001C0), 0x420, none,
         "fw: refused by the reset-vector check: the second word 0x080001C0 is no odd (Thumb) "
         "address inside the part's flash (0x08000000..0x0801FFFF) (--force passes this check)"},
        {"reset vector beyond a 64 KiB flash", patched(4, 0x08010001), 0x410, none,
         "fw: refused by the reset-vector check"},
        {"reset vector in SRAM", patched(4, 0x20000001), 0x420, none,
         "fw: refused by the reset-vector check"},
        {"too short for vectors", imageOf(Bytes{0, 0x20, 0, 0x20}), 0x420, none,
         "fw: refused by the stack-pointer and reset-vector checks: not a firmware image: it "
         "starts with 4 bytes, too few for a vector table"},
        {"text", imageOf(Bytes{'n', 'o', 't', 'e', 's', ':', ' ', 'b', 'u', 'y'}), 0x420, none,
         "fw: refused by the stack-pointer and reset-vector checks: not a firmware image: its "
         "first words 0x65746F6E and 0x62203A73 are no stack pointer into the part's SRAM and no "
         "reset vector into its flash"},
        {"forced", patched(0, 0xFFFFFFFF), 0x420, force, ""},
        {"126976 bytes", imageOf(firmware(126976)), 0x420, none, ""},
        {"126977 bytes", imageOf(firmware(126977)), 0x420, none,
         "fw: refused by the calibration-page check: the firmware reaches the calibration page at "
         "0x0801F000"},
        {"a whole dump, forced", imageOf(firmware(0x20000)), 0x418, force,
         "fw: refused by the calibration-page check"},
        {"a segment inside the calibration", split, 0x420, force,
         "fw: refused by the calibration-page check"},
        {"above the calibration", imageOf(Bytes(0x10, 1), 0x1F800), 0x420, force, ""},
        {"no calibration on 64 KiB parts", imageOf(firmware(0x10000)), 0x410, none, ""},
        {"beyond a 64 KiB flash", imageOf(firmware(0x10001)), 0x440, force,
         "fw: refused by the flash-size check: the image reaches 0x08010000, beyond the part's 64 "
         "KiB"},
        {"PCAL as firmware", imageOf(pcalHex), 0x420, force,
         "fw: refused by the pcal-firmware check: the firmware starts with PCAL"},
        {"stamped dump", imageOf(stamped), 0x420, force,
         "fw: refused by the stamped-serial check: the serial-number field holds \"TX4180S1\", not "
         "the placeholder 12345678 (a dump of a stamped unit?); --restamp writes this unit's "
         "serial "
         "over it"},
        {"stamped dump, restamped", imageOf(stamped), 0x420, restamp, ""},
        {"calibration", calibration, 0x420, none, ""},
        {"calibration on 64 KiB", calibration, 0x410, none,
         "fw: refused by the calibration-part check: calibration goes only on parts with 128 KiB "
         "of "
         "flash; this one has 64 KiB"},
        {"calibration too long", bigCalibration, 0x418, none,
         "fw: refused by the calibration-size check: 2049 bytes of calibration, more than 2048"},
    };
    for (const Case& c : cases) {
        std::string error;
        const bool ok = flash::checkImage("fw", c.image, part(c.product), c.options, &error);
        EXPECT_EQ(ok, c.error.empty()) << c.what << ": " << error;
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what;
    }
}

// ---- stamping ----

std::string fieldOf(const Image& image, std::size_t n = 17) {
    const Bytes& b = image.segments[0].bytes;
    return std::string(b.begin() + 0x40 + kMarker.size(), b.begin() + 0x40 + kMarker.size() + n);
}

TEST(Stamping, SerialFillsTheFieldWithZerosOrIsRefused) {
    using std::string_literals::operator""s;
    struct Case {
        std::string serial;
        std::uint8_t after;  // the byte after the placeholder: 0 gives the field 16
        std::string field;   // 17 bytes from the field on; empty: refused
        std::string error;
    };
    // Short serials are filled up with zeros: AB1 takes five in a field of 8 and thirteen in one
    // of 16. The byte behind the field must stay, the carriage return in the first kind and a Z in
    // the second. The s suffix keeps the zeros, at which a plain literal would end.
    const Case cases[] = {
        {"TX4180S1", '\r', "TX4180S1\rZZZZZZZZ", ""},
        {"UNIT7", '\r', "UNIT7\0\0\0\rZZZZZZZZ"s, ""},
        {"AB1", '\r', "AB1\0\0\0\0\0\rZZZZZZZZ"s, ""},
        {"ABCDEFGHIJKL", '\r', "",
         "the serial number \"ABCDEFGHIJKL\" has 12 characters; the firmware's field holds 8"},
        {"", '\r', "", "the unit has no serial number to stamp into the firmware"},
        {"AB\x01", '\r', "", "the serial number holds a byte the firmware cannot show (1)"},
        {"ABCDEFGHIJKL", 0, "ABCDEFGHIJKL\0\0\0\0Z"s, ""},
        {"AB1", 0, "AB1\0\0\0\0\0\0\0\0\0\0\0\0\0Z"s, ""},
        {"ABCDEFGHIJKLMNOPQ", 0, "",
         "the serial number \"ABCDEFGHIJKLMNOPQ\" has 17 characters; the firmware's field holds "
         "16"},
    };
    for (const Case& c : cases) {
        // Kept beside the image so that a refusal can be shown to have changed nothing.
        Bytes fw = firmware(0x400, c.after);
        Image image = imageOf(fw);
        flash::StampResult result;
        std::string error;
        const bool ok = flash::stampImage(&image, c.serial, false, &result, &error);
        EXPECT_EQ(ok, c.field.size() > 0) << c.serial;
        EXPECT_EQ(error, c.error);
        if (!ok) {
            EXPECT_EQ(image.segments[0].bytes, fw) << "changed before refusing";
            continue;
        }
        EXPECT_TRUE(result.marker);
        // Reports the serial as given, without the zeros that fill the field.
        EXPECT_EQ(result.stamped, c.serial);
        EXPECT_EQ(fieldOf(image), c.field) << c.serial;
    }
}

TEST(Stamping, NoMarkerLeavesTheImageAndSaysSo) {
    Bytes fw(0x400, 0x5A);
    Image image = imageOf(fw);
    flash::StampResult result;
    std::string error;
    // A missing marker is not an error: the call succeeds and only the marker flag tells the
    // caller, who can then use the warning text.
    ASSERT_TRUE(flash::stampImage(&image, "TX4180S1", false, &result, &error));
    EXPECT_FALSE(result.marker);
    EXPECT_EQ(result.stamped, "");
    EXPECT_EQ(image.segments[0].bytes, fw);
    EXPECT_EQ(flash::noMarkerWarning("fw.hex"),
              "fw.hex: no serial-number marker in the firmware; written unstamped");
    // A calibration file is never stamped, whatever it holds.
    Bytes cal = bytesOf("PCAL" + kMarker + "12345678");
    image = imageOf(cal, 0x1F000);
    image.calibration = true;
    ASSERT_TRUE(flash::stampImage(&image, "TX4180S1", false, &result, &error));
    EXPECT_FALSE(result.marker);
    EXPECT_EQ(image.segments[0].bytes, cal);
}

TEST(Stamping, RestampWritesOverAStampedDump) {
    using std::string_literals::operator""s;
    struct Case {
        std::string old;  // what the dump's field holds, 16 bytes
        std::uint8_t after;
        std::string serial;
        std::string field;
    };
    // The old serial must vanish completely, so NEW1 is followed by zeros up to the field's end.
    // In the last case the old serial has 8 characters but the zeros behind it show a field of 16,
    // which is why a new one of 10 fits.
    const Case cases[] = {
        // Short fields stamped by the terminal and by 4180flash.
        {"TX4180S1", '\r', "NEW1", "NEW1\0\0\0\0\rZZZZZZZZ"s},
        {"UNIT7\0\0\0"s, '\r', "TX4180S2", "TX4180S2\rZZZZZZZZ"},
        // A long field holding a serial of more than 8 characters.
        {"FT4XYZABA\0\0\0\0\0\0\0"s, 0, "NEW1", "NEW1\0\0\0\0\0\0\0\0\0\0\0\0Z"s},
        {"TX4180S1\0\0\0\0\0\0\0\0"s, 0, "ABCDEFGHIJ", "ABCDEFGHIJ\0\0\0\0\0\0Z"s},
    };
    for (const Case& c : cases) {
        Bytes fw = firmware(0x400, c.after);
        // Old contents of 16 bytes also cover the byte that firmware() put behind the placeholder;
        // those of 8 leave it as the field's end.
        std::memcpy(fw.data() + 0x40 + kMarker.size(), c.old.data(), c.old.size() > 8 ? 16 : 8);
        if (c.old.size() > 8)
            fw[0x40 + kMarker.size() + 16] = 'Z';
        Image image = imageOf(fw);
        flash::StampResult result;
        std::string error;
        ASSERT_TRUE(flash::stampImage(&image, c.serial, true, &result, &error)) << error;
        EXPECT_EQ(fieldOf(image), c.field) << c.serial;
    }
}

// ---- write plan ----

constexpr std::uint32_t kPage = 0x400;

TEST(WritePlan, FirstPageLastAndOneEraseForAll) {
    Bytes fw = firmware(5 * kPage);
    const std::vector<Segment> segments{{0, fw}};
    // Whole pages leave nothing of the old contents to keep, so nothing has to be read and
    // planWrite gets an empty map.
    EXPECT_TRUE(flash::pagesToRead(segments, kPage).empty());
    flash::WritePlan plan;
    std::string error;
    ASSERT_TRUE(flash::planWrite(segments, kPage, {}, &plan, &error)) << error;
    EXPECT_EQ(plan.erase, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    std::vector<std::uint32_t> order;
    for (const flash::PageWrite& w : plan.writes) order.push_back(w.page);
    // The first page in two writes: past its first block, then the block.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 2, 3, 4, 0, 0}));
    // Page 0 is split at 0x100: first its last 768 bytes, then the 256 with the vector table.
    // Until that final write a stopped run leaves no valid vectors.
    EXPECT_EQ(plan.writes[4].offset, 0x100u);
    EXPECT_EQ(plan.writes[5].offset, 0u);
    EXPECT_EQ(plan.writes[5].bytes, Bytes(fw.begin(), fw.begin() + 0x100));
    EXPECT_EQ(plan.bytes(), 5u * kPage);

    // Stopped before any later write: the vector table reads erased; before
    // the last, every other byte is in.
    for (std::size_t made = 0; made < plan.writes.size(); ++made) {
        // Starts with all cells at 0x00, so a page the plan forgot to erase would neither read as
        // 0xFF nor accept a write.
        flashtest::FlashModel stopped(kFlash128, kPage, 0x00);
        stopped.apply(plan, made);
        EXPECT_EQ(Bytes(stopped.cells.begin(), stopped.cells.begin() + 0x100), Bytes(0x100, 0xFF))
            << made;
        // After all writes but the last, only the first block is still missing.
        if (made == plan.writes.size() - 1) {
            EXPECT_EQ(Bytes(stopped.cells.begin() + 0x100, stopped.cells.begin() + 5 * kPage),
                      Bytes(fw.begin() + 0x100, fw.end()));
        }
    }
    // Finished: the image, and no write over cells that were not erased.
    flashtest::FlashModel done(kFlash128, kPage, 0x00);
    done.apply(plan);
    EXPECT_EQ(Bytes(done.cells.begin(), done.cells.begin() + 5 * kPage), fw);
}

TEST(WritePlan, PartPagesKeptAndGapPagesLeftAlone) {
    // Old contents everywhere; the image covers the end of page 0, none of
    // pages 1 and 2, the start of page 3 and the middle of page 6 and all
    // of pages 4 and 5.
    flashtest::FlashModel model(kFlash128, kPage, 0x00);
    // Contents that differ from cell to cell, so that kept bytes put back at the wrong place are
    // noticed.
    for (std::size_t i = 0; i < model.cells.size(); ++i)
        model.cells[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const Bytes before = model.cells;
    // Given out of order on purpose of the check that page 0 still comes last. Page 6 gets 16
    // bytes from the third segment and 5 at 0x20 from the fourth, so the old bytes between them
    // must survive. The first segment is 515 bytes long, no multiple of 4, while the model demands
    // whole words.
    const std::vector<Segment> segments{{3 * kPage, Bytes(kPage / 2 + 3, 0xA1)},
                                        {0x300, Bytes(0x100, 0xB2)},
                                        {4 * kPage, Bytes(2 * kPage + 0x10, 0xC3)},
                                        {6 * kPage + 0x20, Bytes(5, 0xD4)}};
    // Pages 4 and 5 are covered completely and need no reading; 1 and 2 are not touched at all.
    EXPECT_EQ(flash::pagesToRead(segments, kPage), (std::vector<std::uint32_t>{0, 3, 6}));
    flash::WritePlan plan;
    std::string error;
    // The model's pages are copied before apply erases them; afterwards the old contents are gone.
    ASSERT_TRUE(flash::planWrite(segments, kPage, model.pages({0, 3, 6}), &plan, &error)) << error;
    EXPECT_EQ(plan.erase, (std::vector<std::uint32_t>{0, 3, 4, 5, 6}));
    ASSERT_EQ(plan.writes.back().page, 0u);
    model.apply(plan);
    Bytes want = before;
    for (const Segment& s : segments)
        std::copy(s.bytes.begin(), s.bytes.end(), want.begin() + s.offset);
    // Compares the entire flash, which covers the gap pages and the kept parts as well as the new
    // data.
    EXPECT_EQ(model.cells, want);

    // Missing old contents, or two images over one byte: no plan.
    EXPECT_FALSE(flash::planWrite(segments, kPage, model.pages({0, 3}), &plan, &error));
    EXPECT_EQ(error, "page 6 is covered in part and its contents were not read");
    // The first image ends at 7 and the second begins at 4, so 4 is the first byte claimed twice.
    EXPECT_FALSE(flash::planWrite({{0, Bytes(8, 1)}, {4, Bytes(8, 2)}}, kPage, {}, &plan, &error));
    EXPECT_EQ(error, "the images overlap at 0x08000004");
}

TEST(WritePlan, ErasedWordsAtAPageEndsAreNotWritten) {
    Bytes page(kPage, 0xFF);
    page[9] = 0x12;          // the word at 8
    page[kPage - 5] = 0x34;  // the word at kPage - 8
    Bytes blank(kPage, 0xFF);
    flash::WritePlan plan;
    std::string error;
    ASSERT_TRUE(flash::planWrite({{0, blank}, {kPage, page}}, kPage, {}, &plan, &error)) << error;
    // The blank page is still erased, since old contents there must go, but it needs no write.
    EXPECT_EQ(plan.erase, (std::vector<std::uint32_t>{0, 1}));
    ASSERT_EQ(plan.writes.size(), 1u);
    EXPECT_EQ(plan.writes[0].offset, kPage + 8);
    // The write runs from the word at 8 through the one at 1016, 1012 bytes in all. Erased words
    // between the two stay in it; only those at the ends are left off.
    EXPECT_EQ(plan.writes[0].bytes, Bytes(page.begin() + 8, page.end() - 4));
}

// A part whose sectors differ in size is a row of its own; the write plan
// takes its sectors from the row. Here an F4's: four of 16 KiB, one of
// 64 KiB, seven of 128 KiB.
TEST(WritePlan, SectorsOfSeveralSizesComeFromThePartsRow) {
    constexpr stm32::Product kSectored{0x413, 0x100000, 0x4000, nullptr, 0x20000, 0, 0,
                                       stm32::kNoCalibration,
                                       stm32::FlashLayout{{{{4, 0x4000}, {1, 0x10000}, {7, 0x20000}}}}};
    const stm32::FlashLayout& sectors = kSectored.layout;
    // The sectors must add up to the part's length: 4 * 16 + 64 + 7 * 128 = 1024 KiB.
    ASSERT_EQ(sectors.size(), kSectored.flashLen);
    EXPECT_EQ(sectors.sectors(), 12u);
    // The four small sectors end at 0x10000, so 0x13FFF lies in the fifth, number 4. With 16 KiB
    // sectors throughout it would have the same number, but the next one would start at 0x14000
    // and not at 0x20000.
    EXPECT_EQ(sectors.sectorOf(0x13FFF), 4u);
    EXPECT_EQ(sectors.startOf(5), 0x20000u);
    EXPECT_EQ(sectors.sizeOf(11), 0x20000u);

    flashtest::FlashModel model(sectors, 0x00);
    for (std::size_t i = 0; i < model.cells.size(); ++i)
        model.cells[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes before = model.cells;
    // Across the first two 16 KiB sectors, inside the 64 KiB one, and the
    // start of the first 128 KiB one: each kept in part, none in the gaps.
    const std::vector<Segment> segments{{0x3FF0, Bytes(0x20, 0xA1)},
                                        {0x12340, Bytes(0x100, 0xB2)},
                                        {0x20000, Bytes(0x8000, 0xC3)}};
    // The first segment runs from 0x3FF0 to 0x400F and so touches sectors 0 and 1. The last fills
    // only 32 of the 128 KiB of sector 5, so that one must be read too.
    EXPECT_EQ(flash::pagesToRead(segments, sectors), (std::vector<std::uint32_t>{0, 1, 4, 5}));
    flash::WritePlan plan;
    std::string error;
    ASSERT_TRUE(flash::planWrite(segments, sectors, model.pages({0, 1, 4, 5}), &plan, &error))
        << error;
    EXPECT_EQ(plan.erase, (std::vector<std::uint32_t>{0, 1, 4, 5}));
    ASSERT_EQ(plan.writes.back().page, 0u);
    // The model also checks that each write starts and ends in the sector it names, which a plan
    // made with one fixed page size would fail.
    model.apply(plan);
    Bytes want = before;
    for (const Segment& s : segments)
        std::copy(s.bytes.begin(), s.bytes.end(), want.begin() + s.offset);
    EXPECT_EQ(model.cells, want);

    // Past the last sector: no plan.
    EXPECT_FALSE(flash::planWrite({{0xFFFF0, Bytes(0x20, 1)}}, sectors, {}, &plan, &error));
    // The data would end at 0x10000F; the address named is the first one behind the flash, not the
    // start of the image.
    EXPECT_EQ(error, "the images reach past the flash at 0x08100000");
}

}  // namespace
