// The files 4180flash writes besides the flash: each unit's output path
// and the record file's lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flash/cli/options.h"
#include "flash/link/serial_text.h"
#include "flash/output/output_paths.h"
#include "flash/output/record_file.h"

namespace {

// The part of a path up to and including its last separator, or "" when there is none. Both
// slashes count, so "out\\dump" gives "out\\".
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Reads the file in binary, so line ends arrive as they were written. A file that cannot be opened
// gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UnitOutputPaths, EachUnitsFileLiesInTheNamedFolder) {
    struct Case {
        std::string path;
        std::vector<std::string> serials;
        std::vector<std::string> paths;  // empty: refused
    };
    // With several units, the letters and digits of the serial go in before the extension:
    // "x/../../../esc1" becomes xesc1, giving out/cal-xesc1.bin. A dot in a folder name or at the
    // start of the file name begins no extension, so v1.2/dump becomes v1.2/dump-A1. "ab" and "AB"
    // clash because the names are compared without regard to case.
    const Case cases[] = {
        {"out/cal.bin", {"x/../../../esc1"}, {"out/cal.bin"}},  // one unit: the name given
        {"out/cal.bin", {"TX1", "x/../../../esc1"}, {"out/cal-TX1.bin", "out/cal-xesc1.bin"}},
        {"out/cal.bin", {"x/y1", "TX2"}, {"out/cal-xy1.bin", "out/cal-TX2.bin"}},
        {"out\\dump", {"A1", "B\x1b[1"}, {"out\\dump-A1", "out\\dump-B1"}},
        {"v1.2/dump", {"A1", "B2"}, {"v1.2/dump-A1", "v1.2/dump-B2"}},
        {".bin", {"A1", "B2"}, {".bin-A1", ".bin-B2"}},
        {"out/.hidden", {"A1", "B2"}, {"out/.hidden-A1", "out/.hidden-B2"}},
        {"a.b.bin", {"A1", "B2"}, {"a.b-A1.bin", "a.b-B2.bin"}},
        {"cal.bin", {"../..", "TX2"}, {"", "cal-TX2.bin"}},
        // The same file for two units, on Windows too: both refused.
        {"cal.bin", {"ab", "AB", "TX3"}, {"", "", "cal-TX3.bin"}},
        {"cal.bin", {"a/1", "a1"}, {"", ""}},
    };
    for (const Case& c : cases) {
        const std::vector<flash::UnitOutput> got = flash::unitOutputPaths(c.path, c.serials);
        // An ASSERT, because the loop below indexes got, serials and paths together.
        ASSERT_EQ(got.size(), c.serials.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(c.path + " " + flash::displaySerial(c.serials[i]));
            EXPECT_EQ(got[i].path, c.paths[i]);
            // A unit has either a path or a reason for refusal, never both and never neither.
            EXPECT_EQ(got[i].refusal.empty(), !c.paths[i].empty()) << got[i].refusal;
            if (!got[i].path.empty()) {
                EXPECT_EQ(folderOf(got[i].path), folderOf(c.path));
            }
        }
    }
}

TEST(UnitOutputPaths, RefusalsNameTheSerialEscaped) {
    // The escape byte is printed as \x1b, whose letters and digits must not count: the serial
    // itself has none.
    const auto got = flash::unitOutputPaths("cal.bin", {"\x1b[..", "ok1"});
    EXPECT_EQ(got[0].refusal,
              "serial \"\\x1b[..\" has no letter or digit to name its output file by");
    EXPECT_TRUE(got[1].refusal.empty());
    const auto same = flash::unitOutputPaths("cal.bin", {"a/1", "a1"});
    EXPECT_EQ(same[1].refusal, "serials \"a/1\" and \"a1\" give the same output file cal-a1.bin");
}

TEST(RecordFile, AppendsWholeLinesAndTellsEveryRefusedUnit) {
    const std::string path = "scratch-output-record.jsonl";
    // Starts the file with one known line and drops whatever an earlier run left, so the counts
    // below hold.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "earlier\n";
    std::string error;
    {
        // The inner block destroys the RecordFile before the file is read back.
        flash::RecordFile records;
        ASSERT_TRUE(records.open(path, &error)) << error;
        EXPECT_EQ(records.path(), path);
        flash::Options options;
        options.command = flash::Command::Write;
        options.files = {"fw.bin"};
        flash::appendRefusal(&records, flash::commandName(options.command), options.files,
                             {{"S1", "Terix USB UART", ""}, {"S2", "", ""}}, "fw.bin: empty");
    }
    const std::string text = slurp(path);
    ASSERT_EQ(text.rfind("earlier\n", 0), 0u);
    // Skips the 8 bytes of "earlier\n", leaving what was appended.
    const std::string added = text.substr(8);
    std::size_t lines = 0;
    for (char c : added) lines += c == '\n';
    EXPECT_EQ(lines, 2u);
    EXPECT_NE(added.find("\"serial\":\"S1\""), std::string::npos) << added;
    EXPECT_NE(added.find("\"serial\":\"S2\""), std::string::npos) << added;
    EXPECT_NE(added.find("fw.bin: empty"), std::string::npos) << added;
    EXPECT_EQ(added.back(), '\n');
}

TEST(RecordFile, WithoutAPathNothingIsWrittenAndABadPathIsRefused) {
    std::string error;
    flash::RecordFile none;
    // An empty path means no record is wanted: open succeeds, and append reports success.
    ASSERT_TRUE(none.open("", &error));
    EXPECT_TRUE(none.append(flash::RunRecord{}));
    flash::RecordFile bad;
    EXPECT_FALSE(bad.open("no-such-folder/record.jsonl", &error));
    // Only the beginning is compared, leaving the reason after the colon open.
    EXPECT_EQ(error.rfind("cannot append to the record file no-such-folder/record.jsonl: ", 0), 0u)
        << error;
}

}  // namespace
