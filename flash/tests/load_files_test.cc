// Load files: the refusals that come before any unit is touched (read,
// parsed and checked against the largest part), and what one unit gets
// (checked against its part, stamped with its serial number).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "flash/image/load_files.h"
#include "flash/image/sha256.h"
#include "support/program_image.h"

namespace {

using flash::LoadFile;
using testimage::Bytes;

// The temporary stream is destroyed at the end of its statement, so the content is flushed and
// closed before the path goes back to a reader. Binary mode keeps line feeds and byte counts exact
// under Windows. Truncation makes a rerun start clean, but it also means two files with the same
// name in one test would overwrite each other. The path is relative, and the refusals below are
// expected to quote it as given.
std::string scratch(const std::string& name, const std::string& content) {
    const std::string path = "scratch-load-" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

// The text before the serial number is 24 characters long, so with the marker at 0x40 the serial's
// field starts at 0x58. A change to this text moves the field and the offsets read further down.
const std::string kMarker = "Terix Technology, 4180, 12345678";

// Gives file content whose size and marker the tests vary one at a time: the size to step over a
// flash limit by one byte, the marker to get a stamped serial or no marker at all.
std::string firmware(std::size_t size, const std::string& marker = kMarker) {
    testimage::Layout layout;
    layout.size = size;
    layout.base = 0x5a;
    layout.markerAt = 0x40;
    layout.marker = marker;
    layout.after = 0;  // a field of 16
    return testimage::asText(testimage::programImage(layout));
}

// The size must be at least 4: below that the unsigned subtraction wraps to a huge count and the
// string constructor throws.
std::string calibration(std::size_t size) {
    return "PCAL" + std::string(size - 4, '\x11');
}

// An Intel HEX data record, its checksum right or one off.
std::string hexRecord(std::uint16_t address, const std::string& data, bool good = true) {
    // The longest piece formatted here is eight digits and a terminator, so 16 bytes suffice as
    // long as the data stays within the 255 bytes that a record's length field can state.
    char text[16];
    // The checksum covers the length, both address bytes, the type and the data. The type is 00 in
    // a data record, so it adds nothing and is left out of the sum.
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF);
    std::string line = ":";
    std::snprintf(text, sizeof text, "%02X%04X00", static_cast<unsigned>(data.size()), address);
    line += text;
    // Taken as unsigned char because a negative plain char would be sign-extended: 0xC0 would
    // print as FFFFFFC0 and spoil both the record and the sum.
    for (unsigned char c : data) {
        std::snprintf(text, sizeof text, "%02X", c);
        line += text;
        sum += c;
    }
    // Two's complement of the sum's low byte; the outer mask turns 0x100 into 00 when that byte is
    // zero. For "abcd" at address 16 the sum is 0x04 + 0x10 + 0x18A = 0x19E, so the right checksum
    // is 0x62 and the bad one 0x63, the two values that the refusal further down quotes.
    std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF) + (good ? 0 : 1)) & 0xFF);
    return line + text + "\n";
}

// The end-of-file record has no data and type 01, so its bytes sum to 1 and its checksum is FF.
const char* kHexEnd = ":00000001FF\n";

TEST(LoadFiles, RefusedBeforeAnyUnit) {
    // The error is the expected start of the message, not all of it: the loop compares only as
    // many characters as are given here, so a message may go on after them.
    struct Case {
        std::vector<std::string> paths;
        std::string error;
    };
    const std::string fw = scratch("fw", firmware(1000));
    const std::string empty = scratch("empty", "");
    // One byte more than 128 KiB (131072), so the last byte falls on 0x08020000, the first address
    // past the flash.
    const std::string big = scratch("big", std::string(0x20001, '\0'));
    // One byte over the 2048 allowed, while the next file is well within the limit and so can be
    // refused only for being the second of its kind.
    const std::string cal = scratch("cal", calibration(2049));
    const std::string cal2 = scratch("cal2", calibration(100));
    // A dump of a whole 128 KiB part: its calibration page and a stamped serial.
    std::string dumpText = firmware(0x20000, "Terix Technology, 4180, TX4180S9");
    const std::string dump = scratch("dump", dumpText);
    // The calibration page starts at offset 0x1F000, so a firmware of 0x1F001 bytes puts just its
    // last byte into it. The dump above covers the whole page.
    const std::string longFw = scratch("long", firmware(0x1F001));
    const std::string three = scratch("three", "\x01\x02\x03");
    const std::string erased = scratch("erased", std::string(4096, '\xFF'));
    const std::string stamped =
        scratch("stamped", firmware(1000, "Terix Technology, 4180, TX4180S9"));
    // The first record is right and the second wrong, which pins the line number in the message to
    // 2.
    const std::string badSum =
        scratch("badsum.hex", hexRecord(0, firmware(16)) + hexRecord(16, "abcd", false) + kHexEnd);
    // The same four leading letters mark calibration in a raw binary, but here they arrive as
    // Intel HEX, which is treated as firmware and refused.
    const std::string pcalHex = scratch("pcal.hex", hexRecord(0, calibration(16)) + kHexEnd);
    // Read as little-endian words, "Here" is 0x65726548 and " swe" is 0x65777320, the two values
    // the refusal reports.
    const std::string notes = scratch("notes.txt", "Here sweeps the new version.\n");
    std::string oddText = firmware(600);
    oddText[4] = '\xC0';  // the reset vector 0x080001C0: even, no Thumb address
    const std::string oddReset = scratch("odd-reset", oddText);
    const Case cases[] = {
        {{"scratch-load-missing"}, "scratch-load-missing: cannot open: No such file or directory"},
        {{empty}, empty + ": the file is empty"},
        {{big},
         big + ": the file's 131073 bytes: data at 0x08000000..0x08020000 lies outside the "
               "part's flash (0x08000000..0x0801FFFF)"},
        {{cal},
         cal + ": refused by the calibration-size check: 2049 bytes of calibration, more "
               "than 2048"},
        {{fw, fw}, fw + ": a second firmware file (after " + fw + ")"},
        {{cal2, cal2}, cal2 + ": a second calibration file (after " + cal2 + ")"},
        {{dump},
         dump + ": refused by the calibration-page check: the firmware reaches the "
                "calibration page at 0x0801F000, which a firmware write never erases or "
                "writes"},
        {{longFw},
         longFw + ": refused by the calibration-page check: the firmware reaches the "
                  "calibration page at 0x0801F000, which a firmware write never "
                  "erases or writes"},
        // Plainly no firmware: called so, and --force not offered.
        {{three},
         three + ": refused by the stack-pointer and reset-vector checks: not a firmware "
                 "image: it starts with 3 bytes, too few for a vector table"},
        {{erased},
         erased + ": refused by the stack-pointer and reset-vector checks: not a firmware "
                  "image: its first words 0xFFFFFFFF and 0xFFFFFFFF are no stack pointer into "
                  "the part's SRAM and no reset vector into its flash"},
        {{notes},
         notes + ": refused by the stack-pointer and reset-vector checks: not a firmware "
                 "image: its first words 0x65726548 and 0x65777320 are no stack pointer into "
                 "the part's SRAM and no reset vector into its flash"},
        // A vector table with one bad word may be a firmware that needs --force.
        {{oddReset},
         oddReset + ": refused by the reset-vector check: the second word 0x080001C0 is no odd "
                    "(Thumb) address inside the part's flash (0x08000000..0x0801FFFF) "
                    "(--force passes this check)"},
        {{stamped},
         stamped + ": refused by the stamped-serial check: the serial-number field "
                   "holds \"TX4180S9\", not the placeholder 12345678 (a dump of a "
                   "stamped unit?); --restamp writes this unit's serial over it"},
        {{badSum}, badSum + ": line 2: bad checksum: the record says 63, its bytes sum to 62"},
        {{pcalHex},
         pcalHex + ": refused by the pcal-firmware check: the firmware starts with "
                   "PCAL, as calibration does; a calibration file is a raw binary, "
                   "written at 0x0801F000"},
    };
    // Each case gets its own vector and error string, so nothing left by an earlier refusal can
    // satisfy a later check.
    for (const Case& c : cases) {
        std::vector<LoadFile> files;
        std::string error;
        EXPECT_FALSE(flash::readLoadFiles(c.paths, &files, &error)) << c.error;
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }

    // What is not a regular file is refused by what it is, before it is
    // opened (a FIFO would block the open); what is far beyond any load
    // file by its size, before it is read.
    std::vector<Case> kinds = {
        {{"."}, ".: a directory, not a regular file; a load file must be one"},
    };
#ifndef _WIN32
    // The FIFO is not removed at the end of the test, and mkfifo fails on a path that exists, so
    // one left by an earlier run has to go first.
    std::remove("scratch-load-fifo");
    ASSERT_EQ(mkfifo("scratch-load-fifo", 0600), 0);
    const std::string sparse = "scratch-load-sparse";
    {
        std::FILE* f = std::fopen(sparse.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The shift is done in off_t because 4 << 30 does not fit a 32-bit int. The result,
        // 4294967296, is the size the refusal must name.
        ASSERT_EQ(ftruncate(fileno(f), off_t{4} << 30), 0);  // 4 GiB, no block of it on disk
        std::fclose(f);
    }
    // These cases need POSIX file types, hence the insertion under the same condition. The last
    // one puts a good firmware first, so the kind of file is checked for later paths too, not just
    // for the first.
    kinds.insert(
        kinds.end(),
        {
            {{"scratch-load-fifo"},
             "scratch-load-fifo: a FIFO (named pipe), not a regular file; a load file must be "
             "one"},
            {{"/dev/null"},
             "/dev/null: a character device, not a regular file; a load file must be one"},
            {{sparse},
             sparse + ": 4294967296 bytes, more than the 16777216 of the largest load file"},
            {{fw, "scratch-load-fifo"}, "scratch-load-fifo: a FIFO (named pipe)"},
        });
#endif
    for (const Case& c : kinds) {
        std::vector<LoadFile> files;
        std::string error;
        EXPECT_FALSE(flash::readLoadFiles(c.paths, &files, &error)) << c.error;
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    }
#ifndef _WIN32
    // Removed only after the loop, since its case needs the file to exist.
    std::remove(sparse.c_str());
#endif

    // --force passes the vector table only; --restamp takes the dump of a
    // stamped unit that stays below the calibration.
    std::vector<LoadFile> files;
    std::string error;
    flash::LoadOptions forced;
    forced.checks.force = true;
    EXPECT_TRUE(flash::readLoadFiles({erased}, &files, &error, forced)) << error;
    // The dump reaches the calibration page, a refusal that force does not lift, unlike the
    // vector-table checks that the erased file failed above.
    EXPECT_FALSE(flash::readLoadFiles({dump}, &files, &error, forced));
    flash::LoadOptions restamp;
    restamp.checks.restamp = true;
    EXPECT_TRUE(flash::readLoadFiles({stamped}, &files, &error, restamp)) << error;
}

// write and station want the marker that gives each unit's firmware its
// serial; a calibration file has none and needs none.
TEST(LoadFiles, AFirmwareWithoutAMarkerIsRefusedWhereOneIsRequired) {
    const std::string bare = scratch("unmarked", firmware(600, "no marker here"));
    const std::string cal = scratch("cal-only", calibration(64));
    const std::string fw = scratch("marked", firmware(600));
    flash::LoadOptions required;
    required.requireMarker = true;
    std::vector<LoadFile> files;
    std::string error;
    // The calibration comes first on purpose: the message must name the firmware that lacks the
    // marker, not the first path given.
    EXPECT_FALSE(flash::readLoadFiles({cal, bare}, &files, &error, required));
    EXPECT_EQ(error, bare + ": no serial-number marker in the firmware, so no unit written with "
                            "it would know its serial number (a wrong file?); --allow-unstamped "
                            "writes it as it is");
    EXPECT_TRUE(flash::readLoadFiles({cal}, &files, &error, required)) << error;
    EXPECT_TRUE(flash::readLoadFiles({fw, cal}, &files, &error, required)) << error;
    // The same file passes with default options, so a missing marker is refused only where the
    // caller asks for one.
    EXPECT_TRUE(flash::readLoadFiles({bare}, &files, &error)) << error;
}

TEST(LoadFiles, FirmwareAndCalibrationForOneUnit) {
    const std::string fwText = firmware(1001);
    const std::string fw = scratch("fw2", fwText);
    const std::string cal = scratch("cal3", calibration(1030));
    std::vector<LoadFile> files;
    std::string error;
    // Calibration is given before firmware, and the checks below rely on the results keeping the
    // order of the paths.
    ASSERT_TRUE(flash::readLoadFiles({cal, fw}, &files, &error)) << error;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].image.calibration);
    // Offsets count from the start of flash, so 0x1F000 stands for address 0x0801F000. A raw
    // calibration file carries no address; the loader supplies this one.
    EXPECT_EQ(files[0].image.segments.at(0).offset, 0x1F000u);
    EXPECT_FALSE(files[1].image.calibration);
    EXPECT_TRUE(files[1].hasMarker);
    // The hash is expected over the file's bytes as they were on disk, with the placeholder still
    // in them, so it identifies the input file and not any one unit's stamped image.
    EXPECT_EQ(
        files[1].inputSha256,
        flash::sha256Hex(reinterpret_cast<const std::uint8_t*>(fwText.data()), fwText.size()));
    EXPECT_EQ(files[1].image.segments.at(0).bytes.size(),
              1001u);  // no filler: the plan keeps the rest

    // Dereferenced without a check, so the id has to be in the product table. It must also be a
    // part with 128 KiB of flash, or the calibration file would be refused.
    const stm32::Product& part = *stm32::findProduct(0x420);
    struct Case {
        std::string serial;
        std::string field;  // the 16 bytes after the marker's text
        std::string error;
    };
    // Shorter serials are padded with zero bytes, which clears what is left of the placeholder:
    // "AB1" gives 3 + 13 = 16. Sixteen characters fill the field with no terminator, and seventeen
    // are refused rather than cut.
    const Case cases[] = {
        {"TX4180S7", std::string("TX4180S7") + std::string(8, '\0'), ""},
        {"AB1", std::string("AB1") + std::string(13, '\0'), ""},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", ""},
        {"ABCDEFGHIJKLMNOPQ", "",
         fw + ": the serial number \"ABCDEFGHIJKLMNOPQ\" has 17 characters; the firmware's field "
              "holds 16"},
        {"", "", fw + ": the unit has no serial number to stamp into the firmware"},
    };
    for (const Case& c : cases) {
        flash::UnitImages unit;
        const bool ok = flash::imagesForUnit(files, c.serial, part, {}, &unit, &error);
        ASSERT_EQ(ok, c.error.empty()) << c.serial << ": " << error;
        if (!ok) {
            EXPECT_EQ(error, c.error);
            // A refused unit has no images to inspect, so the checks below are for accepted
            // serials.
            continue;
        }
        ASSERT_EQ(unit.images.size(), 2u);
        // The unit's images stand in the order of the load files, so index 1 is the firmware.
        const Bytes& b = unit.images[1].segments.at(0).bytes;
        EXPECT_EQ(std::string(b.begin() + 0x58, b.begin() + 0x58 + 16), c.field) << c.serial;
        EXPECT_TRUE(unit.stamp.marker);
        EXPECT_EQ(unit.stamp.stamped, c.serial);
    }
    // The load file itself keeps its placeholder for the next unit.
    const Bytes& kept = files[1].image.segments.at(0).bytes;
    EXPECT_EQ(std::string(kept.begin() + 0x58, kept.begin() + 0x60), "12345678");
}

TEST(LoadFiles, PartsThatCannotTakeAFile) {
    const std::string cal = scratch("cal4", calibration(64));
    // 0x10001 bytes is one more than 64 KiB, so the last byte lands on 0x08010000, just past a 64
    // KiB part, yet fits a 128 KiB one.
    const std::string fw = scratch("fw3", firmware(0x10001));
    const std::string bare = scratch("bare", firmware(600, "no marker here"));
    std::vector<LoadFile> files;
    flash::UnitImages unit;
    std::string error;
    // Reading succeeds because it checks against the largest part; the refusal comes when the
    // images are made for a smaller one. The vector is reused for each read below, which works
    // only because a read replaces its former contents.
    ASSERT_TRUE(flash::readLoadFiles({cal}, &files, &error)) << error;
    EXPECT_FALSE(flash::imagesForUnit(files, "S", *stm32::findProduct(0x440), {}, &unit, &error));
    EXPECT_EQ(error, cal +
                         ": refused by the calibration-part check: calibration goes only on "
                         "parts with 128 KiB of flash; this one has 64 KiB");
    ASSERT_TRUE(flash::readLoadFiles({fw}, &files, &error)) << error;
    EXPECT_FALSE(flash::imagesForUnit(files, "S", *stm32::findProduct(0x410), {}, &unit, &error));
    EXPECT_EQ(error, fw + ": refused by the flash-size check: the image reaches 0x08010000, "
                          "beyond the part's 64 KiB of flash");
    EXPECT_TRUE(flash::imagesForUnit(files, "S", *stm32::findProduct(0x420), {}, &unit, &error))
        << error;
    // A stack pointer into the 64 KiB SRAM of a 0x418 part is none on a 0x420 (8 KiB).
    std::string highStack = firmware(600);
    // The first word is little-endian, so index 1 is its second-lowest byte. The resulting address
    // lies 32 KiB into SRAM: inside 64 KiB, but beyond the 0x20002000 where 8 KiB end.
    highStack[1] = '\x80';  // 0x20008000
    const std::string high = scratch("high", highStack);
    ASSERT_TRUE(flash::readLoadFiles({high}, &files, &error)) << error;
    EXPECT_TRUE(flash::imagesForUnit(files, "S", *stm32::findProduct(0x418), {}, &unit, &error));
    EXPECT_FALSE(flash::imagesForUnit(files, "S", *stm32::findProduct(0x420), {}, &unit, &error));
    // A search from position 0 that returns 0 means the message starts with this text; what
    // follows is left open.
    EXPECT_EQ(error.rfind(high + ": refused by the stack-pointer check", 0), 0u) << error;

    // No marker: nothing stamped, whatever the serial.
    ASSERT_TRUE(flash::readLoadFiles({bare}, &files, &error)) << error;
    EXPECT_FALSE(files[0].hasMarker);
    // An empty serial is accepted here, though the previous test has it refused: it matters only
    // when there is a field to stamp.
    ASSERT_TRUE(flash::imagesForUnit(files, "", *stm32::findProduct(0x420), {}, &unit, &error));
    EXPECT_FALSE(unit.stamp.marker);
    EXPECT_TRUE(unit.images[0].segments[0].bytes == files[0].image.segments[0].bytes);
}

}  // namespace
