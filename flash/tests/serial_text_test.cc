// Serial numbers from the converters' EEPROMs: their file-name form keeps
// every unit's file in the folder the user named, and their display form
// lets no byte reach the terminal that it would act on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/serial_text.h"

namespace {

using flash::displaySerial;
using flash::fileNameSerial;
using flash::unitOutputPaths;

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

TEST(SerialText, FileNameAndDisplayForms) {
    struct Case {
        std::string serial;
        std::string fileName;
        std::string display;
    };
    const Case cases[] = {
        {"TX4180S1", "TX4180S1", "TX4180S1"},
        {"a-b_C9", "a-b_C9", "a-b_C9"},
        {"x/../../../esc1", "xesc1", "x/../../../esc1"},
        {"x/y1", "xy1", "x/y1"},
        {"..\\..\\win1", "win1", "..\\\\..\\\\win1"},
        {"C:evil", "Cevil", "C:evil"},
        {".hidden", "hidden", ".hidden"},
        {"\x1b[2J\x1b]0;t\x07S1", "2J0tS1", "\\x1b[2J\\x1b]0;t\\x07S1"},
        {"tab\there", "tabhere", "tab\\x09here"},
        {"caf\xc3\xa9", "caf", "caf\\xc3\\xa9"},
        {std::string("nul\0x", 5), "nulx", "nul\\x00x"},
        {"../..", "", "../.."},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileNameSerial(c.serial), c.fileName) << displaySerial(c.serial);
        EXPECT_EQ(displaySerial(c.serial), c.display) << c.display;
    }
}

TEST(SerialText, EveryDisplayedByteIsPrintable) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (char c : displaySerial(all))
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
    EXPECT_EQ(fileNameSerial(all),
              "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
}

TEST(SerialText, ASerialThatFillsTheDriversFieldMayBeCut) {
    // An 18-character serial is listed under its first 15.
    EXPECT_TRUE(flash::serialFillsField(std::string("ABCDEFGHIJKLMNOPQR").substr(0, 15)));
    EXPECT_FALSE(flash::serialFillsField("ABCDEFGHIJKLMN"));
    EXPECT_FALSE(flash::serialFillsField("TX4180S1"));
}

TEST(UnitOutputPaths, EachUnitsFileLiesInTheNamedFolder) {
    struct Case {
        std::string path;
        std::vector<std::string> serials;
        std::vector<std::string> paths;  // empty: refused
    };
    const Case cases[] = {
        {"out/cal.bin", {"x/../../../esc1"}, {"out/cal.bin"}},  // one unit: the name given
        {"out/cal.bin", {"TX1", "x/../../../esc1"}, {"out/cal-TX1.bin", "out/cal-xesc1.bin"}},
        {"out/cal.bin", {"x/y1", "TX2"}, {"out/cal-xy1.bin", "out/cal-TX2.bin"}},
        {"out\\dump", {"A1", "B\x1b[1"}, {"out\\dump-A1", "out\\dump-B1"}},
        {"v1.2/dump", {"A1", "B2"}, {"v1.2/dump-A1", "v1.2/dump-B2"}},
        {".bin", {"A1", "B2"}, {".bin-A1", ".bin-B2"}},
        {"cal.bin", {"../..", "TX2"}, {"", "cal-TX2.bin"}},
        // The same file for two units, on Windows too: both refused.
        {"cal.bin", {"ab", "AB", "TX3"}, {"", "", "cal-TX3.bin"}},
        {"cal.bin", {"a/1", "a1"}, {"", ""}},
    };
    for (const Case& c : cases) {
        const std::vector<flash::UnitOutput> got = unitOutputPaths(c.path, c.serials);
        ASSERT_EQ(got.size(), c.serials.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(c.path + " " + displaySerial(c.serials[i]));
            EXPECT_EQ(got[i].path, c.paths[i]);
            EXPECT_EQ(got[i].refusal.empty(), !c.paths[i].empty()) << got[i].refusal;
            if (!got[i].path.empty()) {
                EXPECT_EQ(folderOf(got[i].path), folderOf(c.path));
            }
        }
    }
}

TEST(UnitOutputPaths, RefusalsNameTheSerialEscaped) {
    const auto got = unitOutputPaths("cal.bin", {"\x1b[..", "ok1"});
    EXPECT_EQ(got[0].refusal,
              "serial \"\\x1b[..\" has no letter or digit to name its output file by");
    EXPECT_TRUE(got[1].refusal.empty());
    const auto same = unitOutputPaths("cal.bin", {"a/1", "a1"});
    EXPECT_EQ(same[1].refusal, "serials \"a/1\" and \"a1\" give the same output file cal-a1.bin");
}

}  // namespace
