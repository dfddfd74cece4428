// The programming run and the flash load against the scripted bootloader:
// port settings at start and end, the console transcript, the flash
// contents, every failure row, and the exits through the usage text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "boot_rom.h"
#include "comdata.h"
#include "comio.h"
#include "ft_st_port.h"
#include "logfile.h"
#include "stloadbin.h"
#include "stmFileLoad.h"
#include "test_util.h"

namespace {

using namespace sttest;
using testutil::readFile;
using testutil::scratchPath;
using testutil::writeFile;

const std::string kUsage = testutil::usageText();

// 32 characters: 24 of fixed text and an eight-digit placeholder that the load replaces with the
// converter's serial number.
const std::string kMarker = "Terix Technology, 4180, 12345678";
const std::string kDeviceLine = "===== Using device: \"Terix USB UART\"  SN:FT4XYZAB\n";
const std::string kReset = "===== Resetting processor...\n";
const std::string kNoSync =
    "Failed ACK from stBootModeTrigger  (0).\n"
    "Bytes returned from stCheckAck (ftStatus=0):    len=0\n";
const std::string kNoTalk = "*** Failed to talk to the STM processor! ***\n";

std::string identified(const char* productLow) {
    return std::string("===== Bootloader version 34 =====\n===== Device ID = 0x04  0x") +
           productLow + " =====\n";
}

std::string programmingLine(const std::string& path, unsigned n) {
    return "===== Programming file " + path + ",  len=" + std::to_string(n) + " bytes\n";
}

// The Write Memory progress of a whole load, ended by its line end.
std::string blocksProgress(std::uint32_t address, std::uint32_t length) {
    return programmingProgress(address, length) + "\n";
}

// A firmware image: a vector table that points into SRAM and flash, code
// bytes, and the serial marker followed by a line end.
std::string firmware(std::size_t size) {
    std::string fw(size, '\0');
    for (std::size_t i = 0; i < size; ++i) fw[i] = static_cast<char>((i * 13 + 5) & 0xFF);
    // The length 8 is needed because the bytes include zeros, at which a plain C string would end.
    // In little-endian order they are the words 0x20005000 and 0x08000101.
    const std::string vectors("\x00\x50\x00\x20\x01\x01\x00\x08", 8);
    fw.replace(0, vectors.size(), vectors);
    // The marker and its line end occupy 0x100 to 0x120, so size must be at least 289; the
    // smallest image built here has 400 bytes.
    fw.replace(0x100, kMarker.size(), kMarker);
    fw[0x100 + kMarker.size()] = '\r';
    return fw;
}

// A file that starts with PCAL is loaded at flash offset 0x1F000 and not at the start, as the
// calibration test shows. size must be at least 4.
std::string calibration(std::size_t size) {
    std::string cal(size, 'k');
    cal.replace(0, 4, "PCAL");
    return cal;
}

// A processor and the erase command its bootloader offers.
struct Part {
    Product product;
    std::uint8_t eraseCmd;
    const char* low;  // product ID low byte as the device line shows it
};

constexpr Part k420{kProduct420, 0x44, "20"};
constexpr Part k410{kProduct410, 0x43, "10"};

// Sets the terminal's state before a run and joins driver, simulated processor and console
// capture. A test picks a part with processor(), prepares a path with loadFile() and calls run();
// the processor has to be installed before the run, which would otherwise get no answers.
class RunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetProgrammer(kTermReadTimeoutMs);
        LogFileClose();
        progName = "4180term";
        // Both rates start at 9600, so a run has to leave this rate and restore it; some tests
        // change one of them to tell the restoring calls apart.
        ftStartSerialBaud = 9600;
        comData.baudRate = 9600;
        comData.rxPause.store(0);
        drv.setDeviceInfo(8, 0x04036001, "FT4XYZAB", "Terix USB UART");
    }
    void TearDown() override { LogFileClose(); }

    BootRom& processor(const Part& p) {
        // Destroys the processor of an earlier call, so a reference returned before must not be
        // used after this.
        rom_ = std::make_unique<BootRom>(p.product, p.eraseCmd);
        rom_->install();
        // Runs at each write the processor sees and can turn the flag false but never true again,
        // so one write made while reception was not paused is remembered to the end.
        rom_->onEachWrite = [this] { pausedAtEveryWrite_ &= comData.rxPause.load() == 1; };
        return *rom_;
    }
    std::string loadFile(const std::string& name, const std::string& content) {
        const std::string path = scratchPath(name);
        writeFile(path, content);
        return path;
    }
    // Capture surrounds the call alone, so console holds just what the run printed. The result
    // reflects the port settings and the final reset; a load that fails and returns still gives 0.
    int run(const std::string& path, std::string* console) {
        ::testing::internal::CaptureStdout();
        const int result = stmFileLoad(&comData, path.c_str());
        *console = ::testing::internal::GetCapturedStdout();
        return result;
    }

    Driver& drv = Driver::get();
    std::unique_ptr<BootRom> rom_;
    bool pausedAtEveryWrite_ = true;
};

// The port settings of the run, in order, with the resets as one word.
std::vector<std::string> settings() {
    std::vector<std::string> out;
    // Filters the driver's calls: framing, time-outs and rate are kept as they are, and a switch
    // into bit-bang mode becomes a word. Releases, which have mode 0, and data traffic are left
    // out.
    for (const auto& c : Driver::get().calls()) {
        if (c.fn == "FT_SetDataCharacteristics" || c.fn == "FT_SetTimeouts" ||
            c.fn == "FT_SetBaudRate") {
            out.push_back(describe(c));
        } else if (c.fn == "FT_SetBitMode" && c.args[1] == FT_BITMODE_SYNC_BITBANG) {
            // The pin mask tells the two resets apart: 0x69 is the bootloader's, 0x29 the
            // program's.
            out.push_back(c.args[0] == 0x69 ? "reset bootloader" : "reset program");
        }
    }
    return out;
}

// ---- whole runs ----

TEST_F(RunTest, FirmwareOnBlankFlashIsStampedWithTheConverterSerial) {
    BootRom& rom = processor(k420);
    const std::string fw = firmware(1000);
    const std::string path = loadFile("fw.bin", fw);
    std::string console;
    EXPECT_EQ(run(path, &console), 0);
    EXPECT_EQ(console, kDeviceLine + kReset + identified("20") + programmingLine(path, 1000) +
                           "\r===== Erasing sector 0...\n" + blocksProgress(kFlashBase, 1000) +
                           kReset);
    std::string expected = fw;
    // The eight placeholder digits stand at offset 24 of the marker, thus at 0x118.
    expected.replace(0x100 + 24, 8, "FT4XYZAB");
    EXPECT_TRUE(std::string(rom.flash.begin(), rom.flash.begin() + 1000) == expected);
    // 1000 bytes end inside the fourth block of 256, so this also checks that the rest of that
    // block stayed 0xFF.
    EXPECT_EQ(std::count(rom.flash.begin() + 1000, rom.flash.end(), 0xFF),
              static_cast<long>(rom.flash.size() - 1000));
    EXPECT_FALSE(rom.protocolError);
    EXPECT_EQ(rom.carriageReturns, 1) << "the restored rate's CR";
    EXPECT_TRUE(pausedAtEveryWrite_);
    EXPECT_EQ(comData.rxPause.load(), 0u);
    // Even parity, a read time-out of 200 ms and 115200 baud are all in place before the
    // bootloader reset. The terminal's settings return before the program reset, after which the
    // start rate is set as well; hence 9600 twice.
    EXPECT_EQ(settings(), (std::vector<std::string>{
                              "FT_SetDataCharacteristics 8 0 2", "FT_SetTimeouts 200 1000",
                              "FT_SetBaudRate 115200", "reset bootloader",
                              "FT_SetDataCharacteristics 8 0 0", "FT_SetTimeouts 5 1000",
                              "FT_SetBaudRate 9600", "reset program", "FT_SetBaudRate 9600"}));
    // the converter's identity is asked for before the reset
    EXPECT_EQ(drv.callNames().front(), "FT_SetDataCharacteristics");
    const auto names = drv.callNames();
    EXPECT_TRUE(std::find(names.begin(), names.end(), "FT_GetDeviceInfo") <
                std::find(names.begin(), names.end(), "FT_SetBitMode"));
}

TEST_F(RunTest, EndRateIsTheRecordsRateThenTheStartRate) {
    processor(k420);
    // Differs from the record's 9600, so the two rate calls around the program reset can be told
    // apart: 9600 first, 57600 last.
    ftStartSerialBaud = 57600;
    const std::string path = loadFile("fw.bin", firmware(600));
    std::string console;
    EXPECT_EQ(run(path, &console), 0);
    EXPECT_EQ(settings(), (std::vector<std::string>{
                              "FT_SetDataCharacteristics 8 0 2", "FT_SetTimeouts 200 1000",
                              "FT_SetBaudRate 115200", "reset bootloader",
                              "FT_SetDataCharacteristics 8 0 0", "FT_SetTimeouts 5 1000",
                              "FT_SetBaudRate 9600", "reset program", "FT_SetBaudRate 57600"}));
    EXPECT_EQ(comData.baudRate, 57600u);
    EXPECT_EQ(drv.baud(), 57600u);
}

TEST_F(RunTest, NoRateCallsWhenTheTerminalRunsAt115200) {
    processor(k420);
    // The loader's own rate: neither the start nor the end needs a rate call, and the 9600 that
    // remains follows the program reset.
    comData.baudRate = 115200;
    const std::string path = loadFile("fw.bin", firmware(600));
    std::string console;
    EXPECT_EQ(run(path, &console), 0);
    EXPECT_EQ(settings(), (std::vector<std::string>{
                              "FT_SetDataCharacteristics 8 0 2", "FT_SetTimeouts 200 1000",
                              "reset bootloader", "FT_SetDataCharacteristics 8 0 0",
                              "FT_SetTimeouts 5 1000", "reset program", "FT_SetBaudRate 9600"}));
}

TEST_F(RunTest, SecondRunDoesNotAskForTheIdentityAgain) {
    processor(k420);
    const std::string path = loadFile("fw.bin", firmware(600));
    std::string first;
    std::string second;
    EXPECT_EQ(run(path, &first), 0);
    // A fresh processor has blank flash again, so the second transcript can differ from the first
    // by the device line alone.
    processor(k420);
    EXPECT_EQ(run(path, &second), 0);
    EXPECT_EQ(first, kDeviceLine + second);
    EXPECT_EQ(drv.callsOf("FT_GetDeviceInfo").size(), 1u);
}

TEST_F(RunTest, CalibrationThenFirmwareUpdateKeepsTheCalibration) {
    BootRom& rom = processor(k420);
    // Flash is erased in pages of 1024 bytes here: 3000 bytes cover pages 0 to 2, the later 2000
    // bytes pages 0 and 1. The calibration starts at 0x1F000 / 1024 = page 124 and with 1500 bytes
    // reaches into page 125.
    const std::string fw = firmware(3000);
    const std::string cal = calibration(1500);
    std::string console;
    ASSERT_EQ(run(loadFile("fw.bin", fw), &console), 0);
    const std::string calPath = loadFile("cal.bin", cal);
    ASSERT_EQ(run(calPath, &console), 0);
    EXPECT_EQ(console, kReset + identified("20") + programmingLine(calPath, 1500) +
                           "\r===== Erasing sector 124...\r===== Erasing sector 125...\n" +
                           blocksProgress(kFlashBase + 0x1F000, 1500) + kReset);
    const std::string fw2 = firmware(2000);
    ASSERT_EQ(run(loadFile("fw2.bin", fw2), &console), 0);

    std::string expectedFw = fw2;
    expectedFw.replace(0x100 + 24, 8, "FT4XYZAB");
    EXPECT_TRUE(std::string(rom.flash.begin(), rom.flash.begin() + 2000) == expectedFw);
    // Only the pages the new image covers were erased: the rest of page 1 is
    // blank, page 2 still holds the end of the first firmware.
    EXPECT_EQ(std::count(rom.flash.begin() + 2000, rom.flash.begin() + 2048, 0xFF), 48);
    EXPECT_TRUE(std::string(rom.flash.begin() + 2048, rom.flash.begin() + 3000) == fw.substr(2048));
    EXPECT_EQ(std::count(rom.flash.begin() + 3000, rom.flash.begin() + 0x1F000, 0xFF),
              0x1F000 - 3000);
    EXPECT_TRUE(std::string(rom.flash.begin() + 0x1F000, rom.flash.begin() + 0x1F000 + 1500) ==
                cal);
    EXPECT_FALSE(rom.protocolError);
}

TEST_F(RunTest, FileOfExactlyFlashLenIsMassErasedAndWritten) {
    // A 64 KB part: 0x10000 bytes fill it and are the longest file accepted; one byte more ends in
    // the usage text, as the exit table shows.
    BootRom& rom = processor(k410);
    std::fill(rom.flash.begin(), rom.flash.end(), 0x00);  // an old program everywhere
    const std::string fw = firmware(0x10000);
    const std::string path = loadFile("full.bin", fw);
    std::string console;
    EXPECT_EQ(run(path, &console), 0);
    EXPECT_EQ(console, kDeviceLine + kReset + identified("10") + programmingLine(path, 0x10000) +
                           "===== Erasing entire FLASH...\n" + blocksProgress(kFlashBase, 0x10000) +
                           kReset);
    EXPECT_EQ(rom.massErases, 1);
    // 65536 / 256 = 256 blocks, with none skipped or written twice.
    EXPECT_EQ(rom.blocksWritten, 256);
    EXPECT_FALSE(rom.protocolError);
}

// ---- flash load failures: the run goes on, restores the port and resets ----

TEST_F(RunTest, ProcessorThatNeverAnswers) {
    BootRom& rom = processor(k420);
    rom.silentAt(BootRom::kSync);
    std::string console;
    // The name needs no file behind it: the load gives up at the synchronisation, before opening
    // it. The failed load does not show in the result, which stays 0 because the port was restored
    // and the program reset worked.
    EXPECT_EQ(run("no-such-file.bin", &console), 0);
    EXPECT_EQ(console, kDeviceLine + kReset + kNoSync + kNoTalk + kReset);
    EXPECT_EQ(comData.rxPause.load(), 0u);
    EXPECT_EQ(drv.baud(), 9600u);
    EXPECT_EQ(drv.parity(), FT_PARITY_NONE);
    EXPECT_EQ(drv.readTimeout(), 5u);
}

// One way for a load to fail after a successful bootloader reset. The rows serve two tests, one
// calling the load directly and one making a whole run.
struct LoadFailCase {
    const char* label;
    Part part;
    BootRom::Step nackStep;  // kStepCount: none
    std::string file;        // "": none needed
    // 1 when the processor could not be identified or was refused, -1 when the failure came later,
    // with the file already read.
    int loadResult;
    // The load file's path is not known when the table is built, so the text carries a mark that
    // expectedAfterReset() replaces.
    std::string consoleAfterReset;  // from after the first reset line up to the final one
};

class LoadFailTest : public RunTest, public ::testing::WithParamInterface<LoadFailCase> {
  protected:
    // The row's processor with its NACK, and its load file.
    BootRom& failingProcessor() {
        const LoadFailCase& c = GetParam();
        BootRom& rom = processor(c.part);
        if (c.nackStep != BootRom::kStepCount)
            rom.nackAt(c.nackStep);
        path_ = loadFile(std::string(c.label) + ".bin", c.file);
        return rom;
    }
    // The row's console text with the load file's path in it.
    std::string expectedAfterReset() const {
        std::string expected = GetParam().consoleAfterReset;
        const std::string pathMark = "<path>";
        // Searches again from the start after each replacement, which ends because the path itself
        // does not contain the mark.
        for (std::size_t at; (at = expected.find(pathMark)) != std::string::npos;)
            expected.replace(at, pathMark.size(), path_);
        return expected;
    }
    std::string path_;
};

TEST_P(LoadFailTest, ResultMessagesAndTheFinalReset) {
    const LoadFailCase& c = GetParam();
    BootRom& rom = failingProcessor();
    // Neither blank (0xFF) nor zero, so an erase would change the count checked below.
    std::fill(rom.flash.begin(), rom.flash.end(), 0x5A);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stLoadBinaryFile(path_.c_str()), c.loadResult);
    std::string console = ::testing::internal::GetCapturedStdout();
    const std::string expected = expectedAfterReset();
    EXPECT_EQ(console, kDeviceLine + kReset + expected);
    // nothing was written where nothing was erased
    if (c.nackStep != BootRom::kData) {
        // The row with the refused data write is left out, because its erase has already happened
        // by then.
        EXPECT_EQ(std::count(rom.flash.begin(), rom.flash.end(), 0x5A),
                  static_cast<long>(rom.flash.size()))
            << "flash untouched";
    }
}

// The same in a whole run: the port comes back and the program is reset.
TEST_P(LoadFailTest, WholeRunRestoresThePortAndResetsTheProgram) {
    failingProcessor();
    std::string console;
    // The load's 1 or -1 does not reach the caller: the run restores the port, resets the program
    // and returns 0.
    EXPECT_EQ(run(path_, &console), 0);
    EXPECT_EQ(console, kDeviceLine + kReset + expectedAfterReset() + kReset);
    EXPECT_EQ(settings().back(), "FT_SetBaudRate 9600");
    EXPECT_EQ(comData.rxPause.load(), 0u);
}

// The first read brings the NACK (0x1F, printed as 31) and the others nothing, so the closing dump
// has len=0.
std::string nackAndSilence(const char* waiter) {
    return std::string("Looking for ACK from ") + waiter + ", got 31!\nFailed ACK from " + waiter +
           "  (0).\nBytes returned from stCheckAck (ftStatus=0):    len=0\n";
}

// The NACK rows follow the load's order: synchronise, two queries, erase, write; each transcript
// holds the lines of the steps passed before. The 2049 bytes of the long calibration appear as
// 2052, the next multiple of 4. On the 64 KB part the calibration's offset 0x1F000 lies beyond the
// flash end at 0x10000, so the erase fails. Progress lines have no line end of their own, which is
// why the erase and write failures begin with one.
INSTANTIATE_TEST_SUITE_P(
    Rows, LoadFailTest,
    ::testing::Values(
        LoadFailCase{"syncNack", k420, BootRom::kSync, "", 1,
                     nackAndSilence("stBootModeTrigger") + kNoTalk},
        LoadFailCase{"getNack", k420, BootRom::kGet, "", 1, nackAndSilence("stCmdSend") + kNoTalk},
        LoadFailCase{"getIdNack", k420, BootRom::kGetId, "", 1,
                     "===== Bootloader version 34 =====\n" + nackAndSilence("stCmdSend") + kNoTalk},
        LoadFailCase{
            "refusedProcessor", Part{kProduct414, 0x44, "14"}, BootRom::kStepCount, "", 1,
            identified("14") + "***** Can't program high density devices. *****\n" + kNoTalk},
        LoadFailCase{"calibrationTooLong", k420, BootRom::kStepCount, calibration(2049), -1,
                     identified("20") + "===== Programming file <path>,  len=2049 bytes\n" +
                         "***** Calibration file is too bit (2052)!\n"},
        LoadFailCase{"calibrationOn64K", k410, BootRom::kStepCount, calibration(100), -1,
                     identified("10") + "===== Programming file <path>,  len=100 bytes\n" +
                         "***** Failed to erase FLASH! *****\n"},
        LoadFailCase{"eraseNack", k420, BootRom::kErase, firmware(700), -1,
                     identified("20") + "===== Programming file <path>,  len=700 bytes\n" +
                         "\r===== Erasing sector 0..." + nackAndSilence("stErase2") +
                         "\n***** Failed to get ACK from erase sector 0 command! *****\n" +
                         "***** Failed to erase FLASH! *****\n"},
        LoadFailCase{
            "writeNack", k420, BootRom::kData, firmware(700), -1,
            identified("20") + "===== Programming file <path>,  len=700 bytes\n" +
                "\r===== Erasing sector 0...\n" + "\r===== Programming location 0x8000000..." +
                nackAndSilence("stProgram") +
                "\n***** Failed to get ACK from write memory at address 0x8000000! *****\n" +
                "***** Failed to program image! *****\n"}),
    [](const ::testing::TestParamInfo<LoadFailCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(RunTest, BootloaderResetRefusedEndsTheLoadWithMinusOne) {
    processor(k420);
    // Refuses the bootloader reset's mode; its release is accepted. Without the reset the load
    // stops before sending anything, so neither a pattern byte nor the synchronisation byte is
    // written.
    drv.failNext(fake::Fn::SetBitMode, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stLoadBinaryFile("no-such-file.bin"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              kDeviceLine + "*** Failed to set synchronous bit-bang mode ***\n");
    EXPECT_TRUE(writes().empty());
}

TEST_F(RunTest, RunAfterARefusedBootloaderResetStillResetsTheProgram) {
    processor(k420);
    // Just the first mode request is refused, so the final reset works and the run returns 0 in
    // spite of the failed load.
    drv.failNext(fake::Fn::SetBitMode, FT_IO_ERROR);
    std::string console;
    EXPECT_EQ(run("no-such-file.bin", &console), 0);
    EXPECT_EQ(console, kDeviceLine + "*** Failed to set synchronous bit-bang mode ***\n" + kReset);
}

TEST_F(RunTest, RefusedFinalResetIsTheRunsResult) {
    BootRom& rom = processor(k420);
    rom.silentAt(BootRom::kSync);
    // the bootloader reset's mode and release pass, the program reset's mode fails
    drv.failLater(fake::Fn::SetBitMode, FT_IO_ERROR, 2);
    std::string console;
    EXPECT_EQ(run("no-such-file.bin", &console), -1);
    EXPECT_EQ(console, kDeviceLine + kReset + kNoSync + kNoTalk +
                           "*** Failed to set synchronous bit-bang mode ***\n");
    EXPECT_EQ(drv.baud(), 9600u);
    EXPECT_EQ(comData.rxPause.load(), 0u);
}

TEST_F(RunTest, RefusedIdentityDoesNotStopTheRun) {
    processor(k420);
    // Without an identity there is no serial number to stamp, so the error line takes the device
    // line's place and the marker is written as it is in the file.
    drv.failNext(fake::Fn::GetDeviceInfo, FT_IO_ERROR);
    const std::string fw = firmware(400);
    const std::string path = loadFile("fw.bin", fw);
    std::string console;
    EXPECT_EQ(run(path, &console), 0);
    EXPECT_EQ(console, "*** Failed to get serial number of FTDI device! ***\n" + kReset +
                           identified("20") + programmingLine(path, 400) +
                           "\r===== Erasing sector 0...\n" + blocksProgress(kFlashBase, 400) +
                           kReset);
    // the placeholder stays
    EXPECT_EQ(std::string(rom_->flash.begin() + 0x100, rom_->flash.begin() + 0x100 + 32), kMarker);
}

// ---- refused port settings ----

struct SettingCase {
    const char* label;
    fake::Fn fn;
    // A run makes its first call of each setting function at the start and its second at the end,
    // so 1 lets the start pass and refuses the end.
    int callsBefore;  // calls of fn that pass first: 0 at the start, 1 at the end
    std::string message;
    bool atEnd;
    // The port calls after the refused one: the start's settings taken back.
    std::vector<std::string> takenBack;
};

// The log copy of messages: each line feed as CR LF.
std::string logged(const std::string& console) {
    std::string out;
    for (char ch : console) {
        if (ch == '\n')
            out += '\r';
        out += ch;
    }
    return out;
}

// Keeps test output readable: without it GoogleTest prints such a struct as raw bytes.
void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << c.label;
}

class SettingRefusedTest : public RunTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(SettingRefusedTest, MessageThroughTheLogAndMinusOne) {
    const SettingCase& c = GetParam();
    BootRom& rom = processor(k420);
    rom.silentAt(BootRom::kSync);
    const std::string logPath = scratchPath(std::string("run-") + c.label + ".log");
    ASSERT_EQ(LogFileSetup(logPath.c_str()), 0);
    drv.failLater(c.fn, FT_IO_ERROR, c.callsBefore);
    std::string console;
    EXPECT_EQ(run("no-such-file.bin", &console), -1);
    // A refusal at the start comes before the identity request and the reset, so nothing is
    // printed ahead of its message.
    const std::string load = c.atEnd ? kDeviceLine + kReset + kNoSync + kNoTalk : "";
    EXPECT_EQ(console, load + c.message);
    LogFileClose();
    // The log has the setting's message alone, even in the rows where the load has printed to the
    // console before it.
    EXPECT_EQ(readFile(logPath), logged(c.message));
    EXPECT_EQ(comData.rxPause.load(), 0u);
    // no later step: the program is not reset and the rate is not restored
    const auto s = settings();
    EXPECT_EQ(std::count(s.begin(), s.end(), "reset program"), 0);
    EXPECT_EQ(std::count(s.begin(), s.end(), "reset bootloader"), c.atEnd ? 1 : 0);
    const std::vector<fake::Call> calls = drv.calls();
    // Counts back from the end: the refused call is followed by exactly the calls that take
    // settings back. For refused time-outs at the start there is one, so the refused call is the
    // last but one.
    const std::size_t refusedAt = calls.size() - 1 - c.takenBack.size();
    EXPECT_EQ(calls[refusedAt].status, FT_IO_ERROR);
    EXPECT_EQ(describe(calls[refusedAt]).rfind(fake::callName(c.fn), 0), 0u);
    EXPECT_EQ(describeAll(std::vector<fake::Call>(calls.begin() + refusedAt + 1, calls.end())),
              c.takenBack);
    if (!c.atEnd) {
        // The terminal resumes with its own framing and time-outs at its rate.
        EXPECT_EQ(drv.parity(), FT_PARITY_NONE);
        EXPECT_EQ(drv.readTimeout(), kTermReadTimeoutMs);
        EXPECT_EQ(drv.writeTimeout(), kWriteTimeoutMs);
        // A rate call found here must be the refused one: a rate that was never changed needs no
        // taking back.
        for (const fake::Call& b : drv.callsOf("FT_SetBaudRate"))
            EXPECT_NE(b.status, FT_OK) << "the rate in use before the run was never left";
    }
}

// What is taken back grows with the settings already accepted at the start: nothing, the framing,
// then framing and time-outs. The end rows refuse the second call and take nothing back, since the
// terminal's own values are being set there.
INSTANTIATE_TEST_SUITE_P(
    Rows, SettingRefusedTest,
    ::testing::Values(
        SettingCase{"start8E1",
                    fake::Fn::SetDataCharacteristics,
                    0,
                    "*** Failed to set 8E1 ***\n",
                    false,
                    {}},
        SettingCase{"startTimeouts",
                    fake::Fn::SetTimeouts,
                    0,
                    "*** Failed to set timeouts ***\n",
                    false,
                    {"FT_SetDataCharacteristics 8 0 0"}},
        SettingCase{"startBaud",
                    fake::Fn::SetBaudRate,
                    0,
                    "*** Failed to set baud rate ***\n",
                    false,
                    {"FT_SetDataCharacteristics 8 0 0", "FT_SetTimeouts 5 1000"}},
        SettingCase{
            "end8N1", fake::Fn::SetDataCharacteristics, 1, "*** Failed to set 8N1 ***\n", true, {}},
        SettingCase{
            "endTimeouts", fake::Fn::SetTimeouts, 1, "*** Failed to set timeouts ***\n", true, {}},
        SettingCase{
            "endBaud", fake::Fn::SetBaudRate, 1, "*** Failed to set baud rate ***\n", true, {}}),
    [](const ::testing::TestParamInfo<SettingCase>& info) {
        return std::string(info.param.label);
    });

// A start setting refused, and then the framing cannot be taken back either:
// a line says which setting failed, and the time-outs still come back.
TEST_F(RunTest, StartSettingsThatCannotBeTakenBackSaySo) {
    processor(k420);
    drv.failNext(fake::Fn::SetBaudRate, FT_IO_ERROR);
    // The first framing call, to even parity, passes; the second, which takes it back, is refused.
    drv.failLater(fake::Fn::SetDataCharacteristics, FT_IO_ERROR, 1);
    std::string console;
    EXPECT_EQ(run("no-such-file.bin", &console), -1);
    EXPECT_EQ(console, "*** Failed to set baud rate ***\n*** Failed to set 8N1 ***\n");
    // The time-outs are set after the refused framing, so one failure does not stop the rest of
    // the taking back.
    EXPECT_EQ(settings(), (std::vector<std::string>{
                              "FT_SetDataCharacteristics 8 0 2", "FT_SetTimeouts 200 1000",
                              "FT_SetBaudRate 115200", "FT_SetDataCharacteristics 8 0 0",
                              "FT_SetTimeouts 5 1000"}));
    EXPECT_EQ(drv.readTimeout(), kTermReadTimeoutMs);
    EXPECT_EQ(comData.rxPause.load(), 0u);
}

// ---- sendFile and the load kind ----

TEST_F(RunTest, SendFileRunsTheProgrammerForKindS) {
    EXPECT_EQ(loadTypeFlag, 'S');
    BootRom& rom = processor(k420);
    rom.silentAt(BootRom::kSync);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sendFile(&comData, "no-such-file.bin", loadTypeFlag), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              kDeviceLine + kReset + kNoSync + kNoTalk + kReset);
    drv.clearCalls();
    // A kind other than S is refused here before any driver call; the list was cleared so that the
    // first load's calls do not count.
    EXPECT_EQ(sendFile(&comData, "no-such-file.bin", 'X'), -1);
    EXPECT_TRUE(drv.calls().empty());
}

// ---- exits through the usage text ----

// What stands at the load file's path.
enum class AtPath { file, nothing, directory };

// One way for the load file to end the program. The usage text and exit code 1 follow the message,
// unlike the failures of LoadFailCase, which return to the caller.
struct ExitCase {
    const char* label;
    std::size_t fileSize;  // of the file
    AtPath atPath;
    Part part;
    std::string message;  // "<path>" stands for the load file's path
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.label;
}

class LoadExitTest : public RunTest, public ::testing::WithParamInterface<ExitCase> {};

// Runs in the child process of the death test. EXPECT_EXIT matches stderr alone, so stdout goes to
// a file that the parent reads afterwards; binary mode keeps the line ends unchanged.
[[noreturn]] void runToFile(const std::string& path, const std::string& consolePath) {
    if (std::freopen(consolePath.c_str(), "wb", stdout) == nullptr)
        std::abort();
    stmFileLoad(&comData, path.c_str());
    // Reached if the load returns instead of exiting; 99 is not the expected 1, so the test then
    // fails.
    std::exit(99);
}

TEST_P(LoadExitTest, UsageAndExitCodeOne) {
    const ExitCase& c = GetParam();
    processor(c.part);
    const std::string path = scratchPath(std::string("exit-") + c.label + ".bin");
    // An empty file needs its own case, because firmware() cannot build an image too short for its
    // marker.
    if (c.atPath == AtPath::file)
        writeFile(path, c.fileSize == 0 ? std::string() : firmware(c.fileSize));
    if (c.atPath == AtPath::directory) {
        std::filesystem::create_directory(path);  // left from an earlier run on Windows
        ASSERT_TRUE(std::filesystem::is_directory(path));
    }
    const std::string consolePath = scratchPath(std::string("console-") + c.label);
    EXPECT_EXIT(runToFile(path, consolePath), ::testing::ExitedWithCode(1), "");
    std::string message = c.message;
    const std::size_t at = message.find("<path>");
    if (at != std::string::npos)
        message.replace(at, 6, path);
    // There is no second reset line: the process ends inside the load, so the final reset is not
    // reached.
    EXPECT_EQ(readFile(consolePath),
              kDeviceLine + kReset + identified(c.part.low) + message + kUsage);
}

// A path that cannot be opened and a length out of range have different messages. 0x10001 is
// 65537, one more than the 64 KB part holds. The 0x110000 bytes of the last row are 1114112, but
// the message says 1048586, which is 1 MiB and 10 bytes: the number printed is not the length on
// disk.
INSTANTIATE_TEST_SUITE_P(
    Rows, LoadExitTest,
    ::testing::Values(
        ExitCase{"missing", 0, AtPath::nothing, k420, "***** Error opening file <path> *****\n"},
        ExitCase{"directory", 0, AtPath::directory, k420,
                 "***** Error opening file <path> *****\n"},
        ExitCase{"empty", 0, AtPath::file, k420, "***** Illegal file size to program: 0 *****\n"},
        ExitCase{"oneByteTooLong", 0x10001, AtPath::file, k410,
                 "***** Illegal file size to program: 65537 *****\n"},
        ExitCase{"longerThanTheBuffer", 0x110000, AtPath::file, k420,
                 "***** Illegal file size to program: 1048586 *****\n"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.label); });

}  // namespace
