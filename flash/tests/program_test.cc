// The programs as a production script runs them: 4180flash-sim on a
// simulated bench of several units (exit statuses, the final table, the
// record lines, the flash files byte for byte), and the real 4180flash with
// no converter attached.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "flash/image/sha256.h"
#include "support/program_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Result {
    int status = -1;
    std::string out;  // standard output: the table, the list
    std::string err;  // standard error: progress and failure lines
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the program with SIM4180 set; progress and failures go to a file.
Result run(const char* program, const std::string& sim, const std::string& args) {
    const std::string errPath = "scratch-program-stderr";
    const std::string command = "SIM4180='" + sim + "' '" + program + "' " + args + " 2>" + errPath;
    Result r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return r;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    r.err = slurp(errPath);
    return r;
}

Result flashSim(const std::string& sim, const std::string& args) {
    return run(FLASH4180_SIM_PROGRAM, sim, args);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', from);
        out.push_back(line.substr(from, tab - from));
        if (tab == std::string::npos)
            return out;
        from = tab + 1;
    }
}

const std::string kMarker = "Terix Technology, 4180, 12345678";

Bytes firmware(std::size_t size) {
    testimage::Layout layout;
    layout.size = size;
    layout.step = 13;
    layout.base = 1;
    layout.markerAt = 0x200;
    layout.marker = kMarker;
    layout.after = 0;  // room for 16 characters
    return testimage::programImage(layout);
}

std::string save(const std::string& name, const Bytes& content) {
    const std::string path = "scratch-program-" + name;
    testimage::writeFile(path, content);
    return path;
}

// What a unit's flash holds after the firmware went in through it: the
// serial in the field of 16, zero bytes after it.
Bytes flashAfter(const Bytes& fw, const std::string& serial) {
    Bytes flash(0x20000, 0xFF);
    std::copy(fw.begin(), fw.end(), flash.begin());
    std::fill_n(flash.begin() + 0x200 + 24, 16, 0x00);
    std::copy(serial.begin(), serial.end(), flash.begin() + 0x200 + 24);
    return flash;
}

Bytes flashFile(const std::string& path) {
    const std::string s = slurp(path);
    return Bytes(s.begin(), s.end());
}

// A fresh bench of flash files: SIM4180's flash key, the units' own files
// derived from it.
std::string bench(const std::string& name, int units, const std::string& more = "",
                  const std::string& speed = "50") {
    const std::string base = "scratch-program-" + name + ".bin";
    for (int k = 1; k <= units; ++k) {
        const std::string unit =
            "scratch-program-" + name + "-TX4180S" + std::to_string(k) + ".bin";
        std::remove(unit.c_str());
        std::remove((unit + ".eeprom").c_str());  // the converter's EEPROM beside it
    }
    std::remove(base.c_str());
    std::remove((base + ".eeprom").c_str());
    std::string sim = "flash=" + base + ",speed=" + speed + ",units=" + std::to_string(units);
    if (!more.empty())
        sim += "," + more;
    return sim;
}

std::string unitFlash(const std::string& name, int k) {
    return "scratch-program-" + name + "-TX4180S" + std::to_string(k) + ".bin";
}

constexpr const char* kFast = " --reset-hold 5";

TEST(Program, ListShowsEveryConverterTabSeparated) {
    const Result r = flashSim("units=3,fault=busy@2,fault=no-access@3", "list");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0], "INDEX\tDESCRIPTION\tSERIAL\tTYPE\tSTATE");
    EXPECT_EQ(out[1], "0\tTerix USB UART\tTX4180S1\tFT232R\tusable");
    EXPECT_EQ(fields(out[2])[4], "busy");
    EXPECT_EQ(fields(out[3])[4], "no-access");
}

// list --json and info --json: one JSON object a line on standard output,
// nothing else there; a unit that failed has its unknowns as null.
TEST(Program, ListAndInfoAsJsonLines) {
    Result r = flashSim("units=3,fault=busy@2", "list --json");
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0],
              "{\"index\":0,\"description\":\"Terix USB UART\",\"serial\":\"TX4180S1\","
              "\"type\":\"FT232R\",\"state\":\"usable\"}");
    EXPECT_NE(out[1].find("\"state\":\"busy\""), std::string::npos) << out[1];

    const std::string sim = bench("json", 3, "rdp=on@2,fault=silent@3");
    r = flashSim(sim, "info --all --json" + std::string(kFast));
    EXPECT_EQ(r.status, 2) << r.err;
    out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0].rfind("{\"unit\":\"TX4180S1\",\"result\":\"ok\",\"bootloader\":\"0x22\","
                           "\"product\":\"0x420\",\"flash_size\":131072,\"page_size\":1024,"
                           "\"readout_protection\":false,\"programmable\":true,"
                           "\"not_programmable\":\"\",\"uid\":\"",
                           0),
              0u)
        << out[0];
    EXPECT_NE(out[1].find("\"readout_protection\":true"), std::string::npos) << out[1];
    EXPECT_EQ(out[2].rfind("{\"unit\":\"TX4180S3\",\"result\":\"failed\",\"bootloader\":null,"
                           "\"product\":null,\"flash_size\":null,\"page_size\":null,"
                           "\"readout_protection\":null,\"programmable\":null,",
                           0),
              0u)
        << out[2];
    EXPECT_NE(out[2].find("\"error\":\"the bootloader does not answer"), std::string::npos);
}

// doctor reports the converters even when no unit can be opened, and
// ends with 3; a busy unit beside a usable one fails its check alone.
TEST(Program, DoctorWithoutAUsableUnit) {
    Result r = flashSim("units=1,fault=busy@1", "doctor");
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("converter 0: TX4180S1 \"Terix USB UART\" FT232R at 0x11, busy\n"
                         "  EEPROM not tried: not opened: the converter is busy\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("unit TX4180S1: FAILED\n  open: FAILED: the converter is busy"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("4180flash: no usable converter\n"), std::string::npos) << r.err;

    r = flashSim(bench("doctor", 2, "fault=busy@1"), "doctor" + std::string(kFast));
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("unit TX4180S2: ok\n"), std::string::npos) << r.out;
}

TEST(Program, ParallelUnitsWithOneFailing) {
    const Bytes fw = firmware(5000);
    const std::string path = save("fw", fw);
    const std::string record = "scratch-program-record.jsonl";
    std::remove(record.c_str());
    const Result r = flashSim(bench("par", 4, "fault=nack:0x31@3"),
                              "write " + path + " --all --record " + record + kFast);
    EXPECT_EQ(r.status, 2) << r.out << r.err;

    const auto table = lines(r.out);
    ASSERT_EQ(table.size(), 5u) << r.out;
    EXPECT_EQ(table[0], "UNIT\tRESULT\tOPERATION\tBYTES\tVERIFY\tSECONDS\tDETAIL");
    for (int k = 1; k <= 4; ++k) {
        const auto f = fields(table[static_cast<std::size_t>(k)]);
        ASSERT_EQ(f.size(), 7u) << table[static_cast<std::size_t>(k)];
        EXPECT_EQ(f[0], "TX4180S" + std::to_string(k));
        EXPECT_EQ(f[1], k == 3 ? "failed" : "ok");
        EXPECT_EQ(f[2], "write");
        EXPECT_EQ(f[3], k == 3 ? "0" : "5000");
        EXPECT_EQ(f[4], k == 3 ? "not-done" : "passed");
        if (k == 3) {
            EXPECT_EQ(f[6], "block at 0x8000400 failed 4 times: NACK to Write Memory");
        }
        // Each unit got its own serial number; the failing one was left alone.
        const Bytes want = k == 3 ? Bytes(0x20000, 0xFF) : flashAfter(fw, f[0]);
        EXPECT_TRUE(flashFile(unitFlash("par", k)) == want) << f[0];
    }
    EXPECT_NE(r.err.find("4180flash: TX4180S3: block at 0x8000400 failed 4 times: NACK to Write "
                         "Memory\n"),
              std::string::npos)
        << r.err;
    // The summary, last on standard error: the units side by side took as
    // long as the longest of them.
    double longest = 0;
    for (std::size_t k = 1; k < table.size(); ++k)
        longest = std::max(longest, std::stod(fields(table[k])[5]));
    char summary[64];
    std::snprintf(summary, sizeof summary, "3 ok, 1 failed in %.1f s", longest);
    EXPECT_EQ(lines(r.err).back(), summary) << r.err;

    // One complete line per unit, in the order the units finished.
    const auto records = lines(slurp(record));
    ASSERT_EQ(records.size(), 4u);
    int failed = 0;
    for (const std::string& line : records) {
        EXPECT_EQ(line.front(), '{');
        EXPECT_EQ(line.back(), '}');
        EXPECT_NE(line.find("\"operation\":\"write\""), std::string::npos);
        EXPECT_NE(line.find("\"files\":[\"" + path + "\"]"), std::string::npos);
        EXPECT_NE(line.find("\"product\":\"0x420\",\"bootloader\":\"0x22\""), std::string::npos);
        if (line.find("\"serial\":\"TX4180S3\"") != std::string::npos) {
            ++failed;
            EXPECT_NE(line.find("\"result\":\"failed\",\"error\":\"block at 0x8000400 failed"),
                      std::string::npos)
                << line;
        } else {
            EXPECT_NE(line.find("\"verify\":\"passed\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"result\":\"ok\",\"error\":\"\"}"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(failed, 1);
}

TEST(Program, RetriedBlockAndAConverterGoneMidWrite) {
    const Bytes fw = firmware(6000);
    const std::string path = save("fw2", fw);
    const Result r = flashSim(bench("retry", 2, "fault=corrupt-tx:900@1,fault=gone:3000@2"),
                              "write " + path + " --all --quiet" + kFast);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, "");  // --quiet: the table alone
    const auto table = lines(r.out);
    ASSERT_EQ(table.size(), 3u) << r.out;
    EXPECT_EQ(fields(table[1])[1], "ok");
    EXPECT_TRUE(flashFile(unitFlash("retry", 1)) == flashAfter(fw, "TX4180S1"));
    EXPECT_EQ(fields(table[2])[1], "failed");
    EXPECT_EQ(fields(table[2])[6].rfind("the converter is gone", 0), 0u) << table[2];
}

TEST(Program, NoVerifyAndAfterNone) {
    const Bytes fw = firmware(1000);
    const std::string path = save("fw3", fw);
    const Result r =
        flashSim(bench("nov", 1), "write " + path + " --no-verify --after none" + kFast);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fields(lines(r.out).at(1))[4], "skipped");
    EXPECT_TRUE(flashFile("scratch-program-nov.bin") == flashAfter(fw, "TX4180S1"));
}

TEST(Program, RefusalsBeforeAnyUnitIsTouched) {
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    const std::string big = save("big", Bytes(0x20001, 0));
    const std::string three = save("three", Bytes{1, 2, 3});
    const std::string erased = save("erased", Bytes(4096, 0xFF));
    const std::string good = save("good", firmware(600));
    const std::string fifo = "scratch-program-fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string badHex = "scratch-program-bad.hex";
    std::ofstream(badHex) << ":0400000000200020BC\n:040004000101000871\n:00000001FF\n";
    const Case cases[] = {
        // Files that are no firmware for any unit.
        {"write " + three + " --all", 1,
         "4180flash: " + three +
             ": refused by the stack-pointer and reset-vector checks: not a firmware image: it "
             "starts with 3 bytes, too few for a vector table\n"},
        {"write " + erased + " --all", 1,
         "4180flash: " + erased +
             ": refused by the stack-pointer and reset-vector checks: not a firmware image: its "
             "first words 0xFFFFFFFF and 0xFFFFFFFF are no stack pointer into the part's SRAM "
             "and no reset vector into its flash\n"},
        {"write " + badHex + " --all", 1,
         "4180flash: " + badHex + ": line 2: bad checksum: the record says 71, its bytes sum to "
                                  "EE\n"},
        {"write " + fifo + " --all", 1,
         "4180flash: " + fifo + ": a FIFO (named pipe), not a regular file; a load file must "
                                "be one\n"},
        {"write scratch-program-none.bin --all", 1,
         "4180flash: scratch-program-none.bin: cannot open: No such file or directory\n"},
        {"write " + big + " --all", 1,
         "4180flash: " + big +
             ": the file's 131073 bytes: data at 0x08000000..0x08020000 lies outside the part's "
             "flash (0x08000000..0x0801FFFF)\n"},
        {"write x.bin --record /nonexistent/dir/rec.jsonl", 1,
         "4180flash: cannot append to the record file /nonexistent/dir/rec.jsonl: No such file "
         "or directory\n"},
        {"write x.bin -s TX4180S1 -s TX4180S1", 1,
         "4180flash: --serial TX4180S1 is given twice\nTry '4180flash --help'.\n"},
        {"write " + good + " -s NOSUCH", 3,
         "4180flash: NOSUCH: not attached\n4180flash: no usable "
         "converter\n"},
        {"info", 1,
         "4180flash: 2 converters can be used; choose with --serial, --description or --all\n"},
        {"frobnicate", 1, "4180flash: unknown command 'frobnicate'\nTry '4180flash --help'.\n"},
    };
    for (const Case& c : cases) {
        const std::string sim = bench("refused", 2);
        const Result r = flashSim(sim, c.args + kFast);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        // No unit was reset, erased or written: the flash files stay as made.
        for (int k = 1; k <= 2; ++k) {
            const Bytes cells = flashFile(unitFlash("refused", k));
            EXPECT_TRUE(cells.empty() || cells == Bytes(0x20000, 0xFF)) << c.args;
        }
    }
}

// Runs a shell command in the test's folder; false when it fails.
bool shell(const std::string& command) {
    return std::system((command + " > scratch-program-tool.log 2>&1").c_str()) == 0;
}

// The same firmware as Intel HEX (objcopy, at address 0 as the plain
// conversion gives it), S-record (srec_cat, at 0x08000000, records of odd
// length) and ELF (linked by arm-none-eabi-ld at 0x08000000): each goes
// where its addresses say, told by its content, and the flash equals the
// binary's.
TEST(Program, HexSrecAndElfGiveTheBinarysFlash) {
    const Bytes fw = firmware(5001);
    const std::string bin = save("conv-fw.bin", fw);
    ASSERT_TRUE(shell("objcopy -I binary -O ihex " + bin + " scratch-program-conv.hex"));
    ASSERT_TRUE(shell("srec_cat " + bin +
                      " -binary -offset 0x08000000 -o scratch-program-conv.srec -motorola "
                      "-obs=27"));
    std::ofstream("scratch-program-conv.s")
        << ".section .isr_vector, \"a\"\n.incbin \"" << bin << "\"\n";
    std::ofstream("scratch-program-conv.ld")
        << "SECTIONS { . = 0x08000000; .isr_vector : { *(.isr_vector) } }\n";
    ASSERT_TRUE(
        shell("arm-none-eabi-as -o scratch-program-conv.o scratch-program-conv.s && "
              "arm-none-eabi-ld -T scratch-program-conv.ld -o scratch-program-conv.elf "
              "scratch-program-conv.o"));
    const std::string record = "scratch-program-conv.jsonl";
    std::remove(record.c_str());
    const struct {
        std::string file, format;
    } cases[] = {{bin, "bin"},
                 {"scratch-program-conv.hex", "ihex"},
                 {"scratch-program-conv.srec", "srec"},
                 {"scratch-program-conv.elf", "elf"}};
    for (const auto& c : cases) {
        const Result r =
            flashSim(bench("conv", 1), "write " + c.file + " --record " + record + kFast);
        EXPECT_EQ(r.status, 0) << c.file << ": " << r.err;
        EXPECT_TRUE(flashFile("scratch-program-conv.bin") == flashAfter(fw, "TX4180S1")) << c.file;
        const std::string text = slurp(c.file);
        const std::string line = lines(slurp(record)).back();
        EXPECT_NE(line.find("\"input_sha256\":[\"" +
                            flash::sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size()) +
                            "\"],\"format\":[\"" + c.format + "\"]"),
                  std::string::npos)
            << line;
    }
}

// --address puts a raw binary elsewhere; verify finds it there, and only
// there.
TEST(Program, ABinaryAtAnAddress) {
    const Bytes fw = firmware(1000);
    const std::string path = save("at-fw.bin", fw);
    const std::string sim = bench("at", 1);
    Result r = flashSim(sim, "write " + path + " --address 0x08000800" + kFast);
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes want = flashAfter(fw, "TX4180S1");
    want.insert(want.begin(), 0x800, 0xFF);
    want.resize(0x20000);
    EXPECT_TRUE(flashFile("scratch-program-at.bin") == want);
    r = flashSim(sim, "verify " + path + " --address 0x800" + kFast);
    EXPECT_EQ(r.status, 0) << r.err;
    r = flashSim(sim, "verify " + path + kFast);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("verify failed: " + path + " differs at 0x8000000"), std::string::npos)
        << r.err;
}

// A whole-flash dump of one unit (its calibration, its serial) never goes
// into another; a firmware that reaches the calibration page is refused,
// one that ends below it is written and the unit's calibration kept.
TEST(Program, ADumpOfOneUnitIsNotCopiedIntoAnother) {
    const std::string sim = bench("dump", 2);
    Bytes calA(0x800, 0xA1);
    std::memcpy(calA.data(), "PCAL", 4);
    Bytes calB(0x800, 0xB2);
    std::memcpy(calB.data(), "PCAL", 4);
    const std::string fw = save("dump-fw", firmware(3000));
    Result r = flashSim(sim, "-s TX4180S1 write " + fw + " " + save("calA", calA) + kFast);
    ASSERT_EQ(r.status, 0) << r.err;
    r = flashSim(sim, "-s TX4180S2 write " + save("calB", calB) + kFast);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string golden = "scratch-program-golden.bin";
    std::remove(golden.c_str());
    r = flashSim(sim, "-s TX4180S1 read " + golden + kFast);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes unitB = flashFile(unitFlash("dump", 2));

    r = flashSim(sim, "-s TX4180S2 write " + golden + kFast);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(golden + ": refused by the calibration-page check"), std::string::npos)
        << r.err;
    EXPECT_TRUE(flashFile(unitFlash("dump", 2)) == unitB);

    const Bytes dump = flashFile(golden);
    const std::string below = save("below", Bytes(dump.begin(), dump.begin() + 0x1F000));
    const std::string over = save("over", Bytes(dump.begin(), dump.begin() + 0x1F001));
    r = flashSim(sim, "-s TX4180S2 write " + over + kFast);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(over + ": refused by the calibration-page check"), std::string::npos)
        << r.err;
    // Below the calibration, the dump still holds unit A's serial.
    r = flashSim(sim, "-s TX4180S2 write " + below + kFast);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(below + ": refused by the stamped-serial check: the serial-number field "
                                 "holds \"TX4180S1\""),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(flashFile(unitFlash("dump", 2)) == unitB);
    r = flashSim(sim, "-s TX4180S2 write " + below + " --restamp" + kFast);
    EXPECT_EQ(r.status, 0) << r.err;
    const Bytes after = flashFile(unitFlash("dump", 2));
    EXPECT_TRUE(Bytes(after.begin() + 0x1F000, after.begin() + 0x1F800) == calB);
    EXPECT_EQ(std::string(after.begin() + 0x200 + 24, after.begin() + 0x200 + 40),
              std::string("TX4180S2") + std::string(8, '\0'));
}

// The serial goes into the field whole, the rest zero bytes; one that does
// not fit fails the unit before its erase; a firmware without a marker is
// written with one warning and "stamped": null.
TEST(Program, StampingFillsTheFieldOrFailsTheUnitBeforeItsErase) {
    testimage::Layout layout;
    layout.size = 2000;
    layout.step = 5;
    layout.markerAt = 0x300;
    layout.marker = kMarker;  // a field of 8: '\r' follows
    const Bytes fw = testimage::programImage(layout);
    const std::string path = save("stamp-fw", fw);
    const std::string record = "scratch-program-stamp.jsonl";
    std::remove(record.c_str());
    struct Case {
        std::string serial;
        int status;
        std::string field;  // the 8 bytes after the marker's text; empty: erased
    };
    const Case cases[] = {
        {"UNIT7", 0, std::string("UNIT7") + std::string(3, '\0')},
        {"AB1", 0, std::string("AB1") + std::string(5, '\0')},
        {"ABCDEFGH", 0, "ABCDEFGH"},
        {"ABCDEFGHIJKL", 2, ""},
    };
    for (const Case& c : cases) {
        const Result r = flashSim(bench("stamp", 1, "serial=" + c.serial),
                                  "write " + path + " --record " + record + kFast);
        EXPECT_EQ(r.status, c.status) << c.serial << ": " << r.err;
        const Bytes cells = flashFile("scratch-program-stamp.bin");
        const std::string line = lines(slurp(record)).back();
        if (c.field.empty()) {
            EXPECT_TRUE(cells.empty() || cells == Bytes(0x20000, 0xFF)) << c.serial;
            EXPECT_NE(line.find("\"error\":\"" + path + ": the serial number \\\"" + c.serial +
                                "\\\" has 12 characters; the firmware's field holds 8\""),
                      std::string::npos)
                << line;
            EXPECT_NE(line.find("\"erase\":\"none\""), std::string::npos) << line;
            continue;
        }
        ASSERT_EQ(cells.size(), 0x20000u);
        EXPECT_EQ(std::string(cells.begin() + 0x300 + 24, cells.begin() + 0x300 + 32), c.field);
        EXPECT_EQ(cells[0x300 + 32], '\r');
        EXPECT_NE(line.find("\"stamped\":\"" + c.serial + "\""), std::string::npos) << line;
        EXPECT_NE(line.find(std::string("\"version\":\"") + FLASH4180_VERSION + "\""),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("\"flash_size\":131072,\"page_size\":1024"), std::string::npos) << line;
    }

    layout.marker = "no marker in this one";
    const std::string bare = save("bare", testimage::programImage(layout));
    // Refused before any unit, and written as it is with --allow-unstamped.
    Result r = flashSim(bench("bare", 2), "write --all " + bare + " --record " + record + kFast);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "4180flash: " + bare +
                         ": no serial-number marker in the firmware, so no unit written with it "
                         "would know its serial number (a wrong file?); --allow-unstamped writes "
                         "it as it is\n");
    for (int k = 1; k <= 2; ++k) {
        const Bytes cells = flashFile(unitFlash("bare", k));
        EXPECT_TRUE(cells.empty() || cells == Bytes(0x20000, 0xFF));
    }
    const Result station = flashSim(bench("bare", 2), "station " + bare + " --max-units 1" + kFast);
    EXPECT_EQ(station.status, 1);
    EXPECT_NE(station.err.find(bare + ": no serial-number marker in the firmware"),
              std::string::npos)
        << station.err;
    r = flashSim(bench("bare", 2),
                 "write --all " + bare + " --allow-unstamped --record " + record + kFast);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning = "4180flash: warning: " + bare +
                                ": no serial-number marker in the firmware; written unstamped\n";
    EXPECT_EQ(r.err.find(warning), 0u) << r.err;
    EXPECT_EQ(r.err.find(warning, 1), std::string::npos) << r.err;  // once, not per unit
    for (const std::string& line : {lines(slurp(record)).end()[-1], lines(slurp(record)).end()[-2]})
        EXPECT_NE(line.find("\"stamped\":null"), std::string::npos) << line;
}

// A unit whose converter goes away part-way holds an erased vector table:
// the first page is written last.
TEST(Program, AUnitStoppedPartWayHoldsAnErasedVectorTable) {
    const Bytes fw = firmware(6000);
    const std::string path = save("partway", fw);
    const Result r = flashSim(bench("partway", 1, "fault=gone:3000"), "write " + path + kFast);
    EXPECT_EQ(r.status, 2) << r.err;
    const Bytes cells = flashFile("scratch-program-partway.bin");
    ASSERT_EQ(cells.size(), 0x20000u);
    EXPECT_TRUE(Bytes(cells.begin(), cells.begin() + 0x400) == Bytes(0x400, 0xFF));
    // Later pages were written before the converter went.
    EXPECT_TRUE(Bytes(cells.begin() + 0x400, cells.begin() + 0x800) ==
                Bytes(fw.begin() + 0x400, fw.begin() + 0x800));
    // The cause once on standard error, beside the table's row.
    const std::string cause = "the converter is gone or refuses";
    EXPECT_NE(r.err.find("4180flash: TX4180S1: " + cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(cause), r.err.rfind(cause)) << r.err;
    EXPECT_NE(r.err.find("TX4180S1: failed\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(cause), std::string::npos) << r.out;
}

// BYTES counts the images' bytes, not the kept bytes written back beside
// them; --erase-all leaves no old byte in the program area and keeps the
// calibration.
TEST(Program, BytesCountTheImagesAndEraseAllLeavesNoOldBytes) {
    const Bytes fw = firmware(1000);
    const std::string path = save("small", fw);
    const std::string cal = save("small-cal", [] {
        Bytes c(667, 0x42);
        std::memcpy(c.data(), "PCAL", 4);
        return c;
    }());
    // An old firmware of 6000 bytes and an old calibration.
    Bytes old(0x20000, 0xFF);
    for (std::size_t i = 0; i < 6000; ++i) old[i] = static_cast<std::uint8_t>(i * 3 + 7);
    for (std::size_t i = 0x1F000; i < 0x1F800; ++i) old[i] = static_cast<std::uint8_t>(i);
    std::memcpy(old.data() + 0x1F000, "PCAL", 4);
    struct Case {
        std::string args;
        std::string bytes;
        bool keepsOldFirmware;
    };
    const Case cases[] = {
        {"write " + path + " " + cal, "1667", true},
        {"write " + path, "1000", true},
        {"write " + path + " --erase-all", "1000", false},
    };
    for (const Case& c : cases) {
        const std::string sim = bench("small", 1, "serial=TX4180S1");
        testimage::writeFile("scratch-program-small.bin", old);
        const Result r = flashSim(sim, c.args + kFast);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(fields(lines(r.out).at(1))[3], c.bytes) << c.args;
        const Bytes cells = flashFile("scratch-program-small.bin");
        ASSERT_EQ(cells.size(), 0x20000u);
        Bytes want = c.keepsOldFirmware ? old : Bytes(0x20000, 0xFF);
        const Bytes written = flashAfter(fw, "TX4180S1");
        std::copy(written.begin(), written.begin() + fw.size(), want.begin());
        if (!c.keepsOldFirmware)  // the calibration page is not the program area's
            std::copy(old.begin() + 0x1F000, old.end(), want.begin() + 0x1F000);
        if (c.args.find(cal) != std::string::npos)
            std::copy_n(flashFile(cal).begin(), 667, want.begin() + 0x1F000);
        EXPECT_TRUE(cells == want) << c.args;
    }
}

// Peak memory of one run of the program, its exit status and standard error.
struct Measured {
    int status = -1;
    long maxRssKiB = 0;
    std::string err;
};

Measured measure(const std::vector<std::string>& args) {
    Measured m;
    const std::string errPath = "scratch-program-measured-stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> all = {FLASH4180_SIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string env = "SIM4180=speed=50";
    char* envp[] = {&env[0], nullptr};
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, FLASH4180_SIM_PROGRAM, &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return m;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return m;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    m.maxRssKiB = usage.ru_maxrss;
    m.err = slurp(errPath);
    return m;
}

// An ELF32 for ARM whose program headers each load the bytes at offset
// from paddr.
Bytes hostileElf(std::uint32_t headers, std::uint32_t filesz, std::uint32_t paddr,
                 std::size_t size) {
    Bytes b(size, 0x5A);
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::memcpy(b.data(), "\x7F" "ELF", 4);
    b[4] = 1;
    b[5] = 1;
    b[6] = 1;
    put(16, 2, 2);
    put(18, 40, 2);
    put(28, 52, 4);
    put(42, 32, 2);
    put(44, headers, 2);
    for (std::uint32_t i = 0; i < headers; ++i) {
        const std::size_t at = 52 + 32 * std::size_t{i};
        put(at, 1, 4);           // PT_LOAD
        put(at + 4, 0, 4);       // from the file's start
        put(at + 12, paddr, 4);  // physical address
        put(at + 16, filesz, 4);
        put(at + 20, filesz, 4);
    }
    return b;
}

// Files built to exhaust memory are refused by the first segment or size
// that no flash can take, before they are copied, in bounded memory.
TEST(Program, HostileFilesAreRefusedInBoundedMemory) {
    const std::size_t size = 52 + 32 * 65535;
    const std::string whole = save("hostile-whole.elf", hostileElf(65535, size, 0x08000000, size));
    // Every header 64 KiB of the file at one address: the sum overflows first.
    const std::string many = save("hostile-many.elf", hostileElf(65535, 0x10000, 0x08000000, size));
    // A HEX file just under the largest load file: blank lines, then one
    // byte a record, all at one address.
    const std::size_t hexSize = (16u << 20) - 1;
    std::string blankText = ":00000001FF";
    blankText.resize(hexSize, '\n');
    const std::string blank = save("hostile-blank.hex", Bytes(blankText.begin(), blankText.end()));
    std::string bytesText;
    while (bytesText.size() + 14 < hexSize) bytesText += ":0100000000FF\n";
    const std::string bytes = save("hostile-bytes.hex", Bytes(bytesText.begin(), bytesText.end()));
    const std::string sparse = "scratch-program-sparse.bin";
    {
        std::FILE* f = std::fopen(sparse.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), off_t{4} << 30), 0);
        std::fclose(f);
    }
    struct Case {
        std::string path;
        std::string err;
    };
    const Case cases[] = {
        {whole, whole + ": segment 0: data at 0x08000000..0x08200013 lies outside the part's "
                        "flash (0x08000000..0x0801FFFF)"},
        {many, many + ": segment 2: the data up to here is 196608 bytes, more than the "
                      "part's flash of 131072"},
        {sparse, sparse + ": 4294967296 bytes, more than the 16777216 of the largest load file"},
        {blank, blank + ": the file holds no data"},
        {bytes, bytes + ": line 131073: the data up to here is 131073 bytes, more than the "
                        "part's flash of 131072"},
    };
    // Against the program's own peak when it refuses a missing file: a
    // sanitizer build starts far higher than the plain one's 10 MiB.
    const Measured floor = measure({"write", "scratch-program-missing.bin"});
    ASSERT_EQ(floor.status, 1) << floor.err;
    ASSERT_GT(floor.maxRssKiB, 0);
    for (const Case& c : cases) {
        const Measured m = measure({"write", c.path, "--reset-hold", "5"});
        EXPECT_EQ(m.status, 1) << c.path << ": " << m.err;
        EXPECT_EQ(m.err, "4180flash: " + c.err + "\n");
        EXPECT_LT(m.maxRssKiB - floor.maxRssKiB, 64 * 1024)
            << c.path << ": " << m.maxRssKiB << " KiB at most, " << floor.maxRssKiB
            << " KiB refusing a missing file";
    }
    std::remove(sparse.c_str());
}

TEST(Program, ARefusedLoadFileIsRecordedForEveryUnit) {
    const std::string record = "scratch-program-refused.jsonl";
    std::remove(record.c_str());
    const Result r = flashSim(bench("rec", 2),
                              "write scratch-program-none.bin --all --record " + record + kFast);
    EXPECT_EQ(r.status, 1);
    const auto records = lines(slurp(record));
    ASSERT_EQ(records.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NE(records[k].find("\"serial\":\"TX4180S" + std::to_string(k + 1) + "\""),
                  std::string::npos);
        EXPECT_NE(records[k].find("\"result\":\"failed\",\"error\":\"scratch-program-none.bin: "
                                  "cannot open: No such file or directory\"}"),
                  std::string::npos)
            << records[k];
    }
}

TEST(Program, AllWithNothingUsable) {
    const std::string record = "scratch-program-none-usable.jsonl";
    std::remove(record.c_str());
    const Result r = flashSim("units=2,fault=busy", "info --all --record " + record);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err,
              "4180flash: TX4180S1: the converter is busy (open in another program)\n"
              "4180flash: TX4180S2: the converter is busy (open in another program)\n"
              "4180flash: no usable converter\n");
    const auto records = lines(slurp(record));
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& line : records)
        EXPECT_NE(line.find("\"result\":\"skipped\",\"error\":\"the converter is busy"),
                  std::string::npos)
            << line;
}

// Busy and inaccessible converters among those chosen are reported, not
// left out: a failed row, a skipped record line, exit status 2.
TEST(Program, BusyAndInaccessibleUnitsAreReportedNotLeftOut) {
    const std::string record = "scratch-program-skipped.jsonl";
    std::remove(record.c_str());
    const std::string sim = bench("skip", 3, "fault=busy@2,fault=no-access@3");
    for (const std::string& select : {std::string("--all"), std::string("-d 'Terix USB UART'")}) {
        const Result r = flashSim(sim, "info " + select + " --record " + record + kFast);
        EXPECT_EQ(r.status, 2) << select << r.err;
        const auto table = lines(r.out);
        ASSERT_EQ(table.size(), 4u) << select << r.out;
        EXPECT_EQ(fields(table[1])[1], "ok");
        EXPECT_EQ(fields(table[2])[1], "failed");
        EXPECT_EQ(fields(table[2])[6], "the converter is busy (open in another program)");
        EXPECT_EQ(fields(table[3])[1], "failed");
        EXPECT_NE(fields(table[3])[6].find("the udev rule and join the plugdev group"),
                  std::string::npos);
    }
    const auto records = lines(slurp(record));
    ASSERT_EQ(records.size(), 6u);
    for (const std::string& line : records) {
        const bool first = line.find("\"serial\":\"TX4180S1\"") != std::string::npos;
        EXPECT_NE(line.find(first ? "\"result\":\"ok\"" : "\"result\":\"skipped\""),
                  std::string::npos)
            << line;
    }
}

TEST(Program, InfoReadAndBackupOfEveryUnit) {
    const std::string sim = bench("read", 2, "product=0x418");
    Result r = flashSim(sim, "info --all" + std::string(kFast));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 3u);
    EXPECT_EQ(fields(lines(r.out)[2])[6],
              "bootloader=0x22 product=0x418 flash=131072 page=2048 readout-protection=off");

    // Unit 1 holds a calibration; unit 2's page is blank, and an earlier
    // backup of it must survive a backup of the blank page.
    Bytes cells(0x20000, 0xFF);
    Bytes cal(0x800, 0x5A);
    std::memcpy(cal.data(), "PCAL", 4);
    std::copy(cal.begin(), cal.end(), cells.begin() + 0x1F000);
    testimage::writeFile(unitFlash("read", 1), cells);
    const std::string backup1 = "scratch-program-cal-TX4180S1.bin";
    const std::string backup2 = "scratch-program-cal-TX4180S2.bin";
    std::remove(backup1.c_str());
    testimage::writeFile(backup2, cal);
    r = flashSim(
        sim, "backup-calibration scratch-program-cal.bin --all --overwrite" + std::string(kFast));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(flashFile(backup1) == cal);
    EXPECT_TRUE(flashFile(backup2) == cal);
    EXPECT_NE(r.err.find("TX4180S2: no calibration on this unit: the page at 0x801f000 does not "
                         "start with PCAL; " +
                         backup2 + " is left as it was"),
              std::string::npos)
        << r.err;

    // An existing backup is kept unless --overwrite.
    r = flashSim(sim, "backup-calibration " + backup1 + " -s TX4180S1" + std::string(kFast));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(backup1 + ": exists already (--overwrite replaces it)"), std::string::npos)
        << r.err;
    r = flashSim(sim,
                 "backup-calibration " + backup1 + " -s TX4180S1 --overwrite" + std::string(kFast));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(flashFile(backup1) == cal);
}

TEST(Program, AReadoutProtectedUnitIsToldApartAndLeftUntouched) {
    const std::string sim = bench("rdp", 2, "rdp=on@2");
    Result r = flashSim(sim, "info --all" + std::string(kFast));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 3u);
    EXPECT_NE(fields(lines(r.out)[1])[6].find("readout-protection=off"), std::string::npos);
    EXPECT_NE(fields(lines(r.out)[2])[6].find("readout-protection=on"), std::string::npos);

    std::remove("scratch-program-rdp-out-TX4180S1.bin");
    std::remove("scratch-program-rdp-out-TX4180S2.bin");
    r = flashSim(sim, "read scratch-program-rdp-out.bin --length 256 --all" + std::string(kFast));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("TX4180S2: readout protection is on"), std::string::npos) << r.err;
    EXPECT_EQ(flashFile("scratch-program-rdp-out-TX4180S1.bin").size(), 256u);
    std::ifstream none("scratch-program-rdp-out-TX4180S2.bin");
    EXPECT_FALSE(none.good());
}

TEST(Program, VersionAndHelp) {
    Result r = flashSim("", "--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("4180flash ") + FLASH4180_VERSION + "\n");
    r = flashSim("", "--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: 4180flash [options] COMMAND [FILE...]\n", 0), 0u);
    // One command's help, and the nearest command for a misspelt one.
    for (const char* args : {"write --help", "help write"}) {
        r = flashSim("", args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.out.rfind("usage: 4180flash [options] write FILE [FILE...]\n", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("--slots"), std::string::npos) << r.out;
    }
    r = flashSim("", "wirte fw.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "4180flash: unknown command 'wirte' (did you mean write?)\n"
                     "Try '4180flash --help'.\n");
}

// Ctrl-C (and SIGTERM, named as such) in the middle of a write on two
// units: both stop at a block boundary, stay in their bootloader, and the
// table says what was done.
TEST(Program, InterruptStopsEveryUnitAtABlock) {
    const std::pair<int, std::string> stops[] = {{SIGINT, "Ctrl-C"}, {SIGTERM, "SIGTERM"}};
    for (const auto& stop : stops) {
        const std::string path = save("fw-int", firmware(0x10000));
        // At speed 1 the write takes seconds; the signal comes once both units
        // have begun writing (their progress lines say so).
        const std::string setting = "SIM4180=" + bench("int", 2, "", "1");
        const std::string errPath = "scratch-program-int-stderr";
        const std::string outPath = "scratch-program-int-stdout";
        std::remove(errPath.c_str());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<std::string> args = {FLASH4180_SIM_PROGRAM, "write", path, "--all",
                                         "--reset-hold",        "5"};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<char*> envp;
        std::string env = setting;
        envp.push_back(&env[0]);
        envp.push_back(nullptr);
        pid_t pid = 0;
        ASSERT_EQ(
            posix_spawn(&pid, FLASH4180_SIM_PROGRAM, &actions, nullptr, argv.data(), envp.data()),
            0);
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 2000; ++i) {
            const std::string err = slurp(errPath);
            if (err.find("TX4180S1: write 10%") != std::string::npos &&
                err.find("TX4180S2: write 10%") != std::string::npos)
                break;
            usleep(10000);
        }
        kill(pid, stop.first);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        const auto table = lines(slurp(outPath));
        ASSERT_EQ(table.size(), 3u) << slurp(errPath);
        for (std::size_t k = 1; k <= 2; ++k) {
            const auto f = fields(table[k]);
            EXPECT_EQ(f[1], "failed");
            EXPECT_EQ(f[4], "not-done");
            EXPECT_EQ(
                f[6].rfind("stopped by " + stop.second + " after " + f[3] + " of 65536 bytes", 0),
                0u)
                << table[k];
            EXPECT_NE(f[3], "0");
            EXPECT_NE(f[3], "65536");
        }
    }
}

// ---- what a unit is reported ok for is so ----

// What a shell command prints.
std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
}

// SIM4180 for a bench of 16 units whose unit k has fault KIND:(first + step k)
// (one byte garbled at a place of its own), and more settings. Every place
// one by one is swept in-process (flash_bench_e2e); these runs show it on
// the program itself.
std::string sweep(const std::string& name, const std::string& kind, int first, int step,
                  const std::string& more = "") {
    std::string faults = more;
    for (int k = 1; k <= 16; ++k) {
        faults += (faults.empty() ? "" : ",") + std::string("fault=") + kind + ":" +
                  std::to_string(first + step * k) + "@" + std::to_string(k);
    }
    return bench(name, 16, faults);
}

// One garbled byte anywhere in connecting (the synchronisation, Get, Get
// ID, the protection probe), either way on the line, costs a retry, not the
// unit, and never reports readout protection that is not there (nor hides
// it where it is).
// SIGTERM during the doctor's first unit: that unit's check ends, the
// second is not begun, and the report is written with both.
TEST(Program, AStoppedDoctorReportsWhatItChecked) {
    const std::string setting = "SIM4180=" + bench("doctor-stop", 2, "", "1");
    const std::string errPath = "scratch-program-doctor-stop-stderr";
    const std::string report = "scratch-program-doctor-stop.json";
    std::remove(errPath.c_str());
    std::remove(report.c_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> args = {FLASH4180_SIM_PROGRAM, "doctor", "--report", report};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string env = setting;
    std::vector<char*> envp = {&env[0], nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, FLASH4180_SIM_PROGRAM, &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 2000 && slurp(errPath).find("TX4180S1: check") == std::string::npos; ++i)
        usleep(10000);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2) << slurp(errPath);
    const std::string json = slurp(report);
    EXPECT_NE(json.find("\"serial\":\"TX4180S1\",\"description\":\"Terix USB UART\",\"result\":\"ok\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"serial\":\"TX4180S2\",\"description\":\"Terix USB UART\",\"result\":"
                        "\"failed\",\"open\":{\"result\":\"failed\",\"error\":\"not checked: "
                        "stopped by SIGTERM\"}"),
              std::string::npos)
        << json;
}

TEST(Program, AGarbledByteWhileConnectingIsRetried) {
    const std::string off =
        "bootloader=0x22 product=0x420 flash=131072 page=1024 readout-protection=off";
    const std::string on =
        "bootloader=0x22 product=0x420 flash=131072 page=1024 readout-protection=on";
    struct Case {
        std::string kind;
        int first;
        std::string more;
        std::string detail;
    };
    const Case cases[] = {
        {"corrupt-rx", 0, "", off},
        {"corrupt-tx", 0, "", off},
        {"corrupt-rx", 0, "rdp=on", on},
    };
    for (const Case& c : cases) {
        const Result r =
            flashSim(sweep("link", c.kind, c.first, 3, c.more), "info --all" + std::string(kFast));
        EXPECT_EQ(r.status, 0) << c.kind << c.first << c.more << r.out;
        const auto table = lines(r.out);
        ASSERT_EQ(table.size(), 17u) << r.err;
        for (std::size_t k = 1; k < table.size(); ++k) {
            EXPECT_EQ(fields(table[k])[1], "ok") << c.kind << c.first << ": " << table[k];
            EXPECT_EQ(fields(table[k])[6], c.detail) << c.kind << c.first << ": " << table[k];
        }
    }
}

// The same while erasing, writing and verifying: a garbled erase
// acknowledge, a refused erase, a NACK to Read Memory in the verify.
TEST(Program, AGarbledByteWhileWritingIsRetried) {
    const Bytes fw = firmware(3000);
    const std::string path = save("fw-link", fw);
    const std::string cases[] = {
        sweep("wlink", "corrupt-rx", 40, 2, "fault=nack:0x43:1@1,fault=nack:0x11:2@2"),
    };
    for (const std::string& sim : cases) {
        const Result r = flashSim(sim, "write " + path + " --all" + kFast);
        EXPECT_EQ(r.status, 0) << sim << "\n" << r.out;
        for (int k = 1; k <= 16; ++k) {
            const std::string serial = "TX4180S" + std::to_string(k);
            EXPECT_TRUE(flashFile(unitFlash("wlink", k)) == flashAfter(fw, serial))
                << sim << serial;
        }
    }
}

// read and backup-calibration: Read Memory carries no checksum, so a byte
// garbled on the way in would go into the file. Half of a bench of 16 gets
// one such byte; every unit reported ok has a file equal to its flash.
TEST(Program, ReadAndBackupFilesAreTheFlash) {
    std::string faults;
    for (int k = 2; k <= 16; k += 2)
        faults += (faults.empty() ? "" : ",") + std::string("fault=corrupt-rx:") +
                  std::to_string(300 + 211 * k) + "@" + std::to_string(k);
    const std::string sim = bench("chk", 16, faults);
    Bytes cal(0x800);
    for (std::size_t i = 0; i < cal.size(); ++i) cal[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::memcpy(cal.data(), "PCAL", 4);
    for (int k = 1; k <= 16; ++k) {
        Bytes cells = firmware(0x1000);
        cells.resize(0x20000, 0xFF);
        std::copy(cal.begin(), cal.end(), cells.begin() + 0x1F000);
        testimage::writeFile(unitFlash("chk", k), cells);
    }
    struct Case {
        std::string command;
        std::size_t from, length;
    };
    const Case cases[] = {
        {"read scratch-program-chk-out.bin --length 4096", 0, 0x1000},
        {"backup-calibration scratch-program-chk-out.bin --overwrite", 0x1F000, 0x800},
    };
    for (const Case& c : cases) {
        const Result r = flashSim(sim, c.command + " --all" + kFast);
        EXPECT_EQ(r.status, 0) << c.command << r.out;
        for (int k = 1; k <= 16; ++k) {
            const Bytes cells = flashFile(unitFlash("chk", k));
            const Bytes want(cells.begin() + c.from, cells.begin() + c.from + c.length);
            EXPECT_TRUE(flashFile("scratch-program-chk-out-TX4180S" + std::to_string(k) + ".bin") ==
                        want)
                << c.command << " unit " << k;
        }
    }
}

// A read that breaks off leaves the earlier file as it was and nothing
// under its name; what was read lies beside it, and no temporary remains.
TEST(Program, ABrokenOffReadKeepsTheEarlierFile) {
    const std::string out = "scratch-program-broken-out.bin";
    const Bytes earlier(5000, 0x33);
    testimage::writeFile(out, earlier);
    // A file-size limit of 4 KiB: the 16 KiB that are read cannot all be
    // written (the flash in memory, which the limit would stop too).
    const std::string limited = "ulimit -f 8; SIM4180=speed=50 '" +
                                std::string(FLASH4180_SIM_PROGRAM) + "' read --length 16384 " +
                                out + kFast + " >/dev/null 2>&1; echo $?";
    EXPECT_EQ(shellOutput(limited), "2\n");
    EXPECT_TRUE(flashFile(out) == earlier);
    EXPECT_EQ(shellOutput("ls scratch-program-broken-out.bin.*.tmp 2>/dev/null"), "");

    std::remove((out + ".partial").c_str());
    const Result r = flashSim(bench("broken", 1, "fault=gone:400"), "read " + out + kFast);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(flashFile(out) == earlier);
    const Bytes partial = flashFile(out + ".partial");
    EXPECT_GT(partial.size(), 0u);
    EXPECT_TRUE(partial == Bytes(partial.size(), 0xFF));
    EXPECT_NE(r.err.find(std::to_string(partial.size()) + " bytes read are in " + out + ".partial"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(shellOutput("ls scratch-program-broken-out.bin.*.tmp 2>/dev/null"), "");
}

// A record line that is not written fails its unit in the table; a torn
// last line is ended before the next; a table or list that cannot be
// written is an exit status of its own.
TEST(Program, LostRecordsAndALostTableAreFailures) {
    const std::string sim = bench("lost", 2);
    Result r = flashSim(sim, "info --all --record /dev/full" + std::string(kFast));
    EXPECT_EQ(r.status, 2);
    const auto table = lines(r.out);
    ASSERT_EQ(table.size(), 3u);
    for (std::size_t k = 1; k <= 2; ++k) {
        EXPECT_EQ(fields(table[k])[1], "failed");
        EXPECT_NE(fields(table[k])[6].find("the record line could not be written to /dev/full"),
                  std::string::npos)
            << table[k];
    }

    const std::string record = "scratch-program-torn.jsonl";
    testimage::writeFile(record, Bytes{'{', '"', 't', 'i'});
    r = flashSim(sim, "info --all --record " + record + kFast);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto recorded = lines(slurp(record));
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0], "{\"ti");
    EXPECT_EQ(recorded[1].rfind("{\"time\":", 0), 0u);
    EXPECT_EQ(recorded[2].rfind("{\"time\":", 0), 0u);

    for (const std::string& args :
         {"info --all" + std::string(kFast), std::string("list"), std::string("--help")}) {
        r = flashSim(sim, args + " >/dev/full");
        EXPECT_EQ(r.status, 4) << args;
        EXPECT_NE(r.err.find("4180flash: standard output: No space left on device"),
                  std::string::npos)
            << r.err;
    }
}

// A serial goes into file names in its safe form only, every file inside
// the folder named; a converter without a serial is told apart.
TEST(Program, SerialsInFileNamesAndConvertersWithoutOne) {
    const std::string folder = "scratch-program-serials";
    shellOutput("rm -rf " + folder + " && mkdir " + folder);
    struct Case {
        std::string serial;
        std::string first, second;  // the units' files
    };
    const Case cases[] = {
        {"x/../../../esc1", "out-xesc1.bin", "out-xesc2.bin"},
        {"x/y1", "out-xy1.bin", "out-xy2.bin"},
    };
    for (const Case& c : cases) {
        // Flash in memory: the simulation would name its files by the serial.
        const std::string sim = "speed=50,units=2,serial=" + c.serial;
        const Result r = flashSim(sim, "read " + folder + "/out.bin --length 16 --all" + kFast);
        EXPECT_EQ(r.status, 0) << c.serial << r.err;
        EXPECT_EQ(flashFile(folder + "/" + c.first), Bytes(16, 0xFF)) << c.serial;
        EXPECT_EQ(flashFile(folder + "/" + c.second), Bytes(16, 0xFF)) << c.serial;
    }
    // Nothing else was made, inside the folder or out of it.
    EXPECT_EQ(lines(shellOutput("ls " + folder)).size(), 4u);
    EXPECT_EQ(shellOutput("ls ../esc1* ../../esc1* ../../../esc1* ../../../../esc1* 2>/dev/null"), "");

    const std::string sim = bench("noserial", 2, "eeprom=blank@2");
    Result r = flashSim(sim, "list");
    ASSERT_EQ(lines(r.out).size(), 3u);
    EXPECT_EQ(fields(lines(r.out)[2])[4], "no-serial");
    r = flashSim(sim, "info --all" + std::string(kFast));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(fields(lines(r.out)[2])[6],
              "the converter has no serial number, and units are opened by theirs");
}

// "-" is standard output for read and --record (the table then goes to
// standard error), "--" ends the options, and info reports a part it cannot
// program.
TEST(Program, StandardOutputDoubleDashAndInfoOfAnyPart) {
    const std::string sim = bench("dash", 1);
    Result r = flashSim(sim, "read --length 20 -q" + std::string(kFast) + " -- -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(20, '\xFF'));
    EXPECT_NE(r.err.find("TX4180S1\tok\tread\t20"), std::string::npos) << r.err;

    std::remove("-");
    r = flashSim(sim, "info -q --record -" + std::string(kFast));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\"time\":", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("UNIT\tRESULT"), std::string::npos) << r.err;
    std::ifstream none("-");
    EXPECT_FALSE(none.good());

    std::remove("-dash.bin");
    r = flashSim(sim, "read --length 8 -q" + std::string(kFast) + " -- -dash.bin");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(flashFile("-dash.bin"), Bytes(8, 0xFF));
    std::remove("-dash.bin");

    const std::string record = "scratch-program-low.jsonl";
    std::remove(record.c_str());
    r = flashSim(bench("low", 1, "product=0x412"), "info --record " + record + kFast);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fields(lines(r.out)[1])[6],
              "bootloader=0x22 product=0x412 readout-protection=off programmable=no (Can't "
              "program low density devices. (0x412))");
    const std::string line = slurp(record);
    EXPECT_NE(line.find("\"product\":\"0x412\",\"bootloader\":\"0x22\""), std::string::npos)
        << line;
    EXPECT_NE(line.find("\"result\":\"ok\""), std::string::npos) << line;
}

#if defined(FLASH4180_PROGRAM)
// The real program on this machine: libftdi1 finds no converter. A load
// file that cannot be used is named first, whatever the bench holds.
TEST(Program, RealProgramWithoutAConverter) {
    const std::string good = save("real-good", firmware(600));
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"info", 3, "4180flash: no usable converter\n"},
        {"write " + good, 3, "4180flash: no usable converter\n"},
        {"write nothere.bin", 1, "4180flash: nothere.bin: cannot open: No such file or directory\n"},
        {"verify " + good + " nothere.bin", 1,
         "4180flash: nothere.bin: cannot open: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        const Result r = run(FLASH4180_PROGRAM, "", c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
        EXPECT_EQ(r.out, "") << c.args;
    }
}
#endif

}  // namespace
