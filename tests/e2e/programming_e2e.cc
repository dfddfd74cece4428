// Whole programming runs against the simulated instrument: the device opened
// as the program opens it, Ctrl-L's sendFile, the console transcript line by
// line, and the simulated flash byte for byte afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comdata.h"
#include "comio.h"
#include "ft_st_port.h"
#include "logfile.h"
#include "programmer_state.h"
#include "progress_lines.h"
#include "sim4180.h"
#include "stloadbin.h"
#include "stmFileLoad.h"
#include "test_util.h"
#include "timing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testutil::readFile;
using testutil::scratchPath;
using testutil::writeFile;

// Eight characters, as many as the digits at the end of kMarker, so the serial can replace them
// without moving any other byte.
const std::string kSerial = "FT4XYZAB";
const std::string kMarker = "Terix Technology, 4180, 12345678";
// With 1 KiB pages this is page 124 (0x1F000 / 1024), which leaves 4096 bytes up to the end of a
// 0x20000-byte flash.
constexpr std::uint32_t kCalOffset = 0x1F000;

const std::string kUsage = testutil::usageText();

// Splits at line feeds. A closing line feed adds no empty entry, an empty line in the middle is
// kept ("a\n\nb" gives three entries), and a last line without a line feed still counts.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

// A program the simulated processor starts: stack pointer into SRAM, reset
// vector into flash, code bytes and the serial marker with a line end.
Bytes firmware(std::size_t size, std::uint8_t seed) {
    // The copies below are not bounded by size, so it must be at least 0x200 + 32 + 2 = 546 bytes.
    Bytes fw(size);
    // Different seeds give images that differ in each filler byte, so a test can tell a new image
    // from what an earlier one left.
    for (std::size_t i = 0; i < size; ++i) fw[i] = static_cast<std::uint8_t>(i * 29 + seed);
    // Little-endian words: stack pointer 0x20002000 and reset vector 0x08000101, whose low bit
    // marks Thumb code.
    const std::uint8_t vectors[8] = {0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
    std::copy(vectors, vectors + 8, fw.begin());
    std::copy(kMarker.begin(), kMarker.end(), fw.begin() + 0x200);
    fw[0x200 + kMarker.size()] = '\r';
    fw[0x200 + kMarker.size() + 1] = '\n';
    return fw;
}

Bytes stamped(Bytes fw) {
    // The text before the digits in kMarker is 24 characters long. The image is taken by value, so
    // the caller's copy keeps 12345678.
    std::copy(kSerial.begin(), kSerial.end(), fw.begin() + 0x200 + 24);
    return fw;
}

Bytes calibration(std::size_t size) {
    Bytes cal(size);
    for (std::size_t i = 0; i < size; ++i) cal[i] = static_cast<std::uint8_t>(i * 3 + 1);
    // Copies the four letters without the terminating zero; size must be at least 4.
    std::memcpy(cal.data(), "PCAL", 4);
    return cal;
}

// Each test opens a new simulated instrument, writes a load file, runs sendFile on it and compares
// the console and the flash. The port lives in the global comData, so teardown has to leave it
// closed for the next test.
class ProgrammingE2E : public ::testing::Test {
  protected:
    void TearDown() override {
        // The port is closed while the simulated driver it was opened through is still configured.
        CommClose(&comData);
        sim::configureDriver(nullptr, nullptr);
    }

    // A fresh instrument on the virtual clock, opened as the program opens it.
    sim::Instrument& instrument(std::uint32_t product, bool silent = false,
                                const sim::Faults& faults = {}) {
        sim::Config config;
        config.product = product;
        config.serial = kSerial;
        config.virtualTime = true;
        config.faults = faults;
        // Comes after the copy of faults, so the silent parameter wins over faults.silent.
        config.faults.silent = silent;
        std::string error;
        EXPECT_TRUE(sim::configureDriver(&config, &error)) << error;
        progName = "4180term";
        // Clears what an earlier test left in the program's globals before the port is opened.
        sttest::resetProgrammerGlobals();
        EXPECT_EQ(OpenFtCom(&comData, 9600, nullptr, nullptr, nullptr, devDesc), 0);
        return *sim::driverInstrument();
    }

    std::string path(const std::string& name, const Bytes& content) {
        const std::string p = scratchPath("e2e-" + name);
        // Built from an iterator range, because the images contain zero bytes that would end a C
        // string.
        writeFile(p, std::string(content.begin(), content.end()));
        return p;
    }

    std::string ctrlL(const std::string& file) {
        ::testing::internal::CaptureStdout();
        // The result is 0 even when the erase is refused or the processor stays mute, so callers
        // must judge the outcome by the console and the flash.
        EXPECT_EQ(sendFile(&comData, file.c_str(), loadTypeFlag), 0);
        return ::testing::internal::GetCapturedStdout();
    }

    // What the instrument says in the terminal's first 300 ms after a run.
    static std::string greeting() {
        // Moves the virtual clock, not real time. At 9600 baud 8N1 at most about 288 characters
        // fit into 300 ms, well within the buffer.
        sleepMs(300);
        char buf[512];
        FT_DWORD got = 0;
        FT_Read(ftHandle, buf, sizeof buf, &got);
        return std::string(buf, got);
    }

    static Bytes flashRange(sim::Instrument& inst, std::size_t from, std::size_t len) {
        // Takes a snapshot of the whole flash; from + len must not pass its end, as the range is
        // not checked.
        const Bytes all = inst.flash();
        return Bytes(all.begin() + static_cast<long>(from),
                     all.begin() + static_cast<long>(from + len));
    }
};

// Must stay below kSerial, since constants in one source file are initialised in order of
// definition. The device line appears only in the first run after the port is opened.
const std::vector<std::string> kHead420 = {
    "===== Using device: \"Terix USB UART\"  SN:" + kSerial,
    "===== Resetting processor...",
    "===== Bootloader version 34 =====",
    "===== Device ID = 0x04  0x20 =====",
};

TEST_F(ProgrammingE2E, FirmwareOnBlankFlashCarriesTheConverterSerial) {
    sim::Instrument& inst = instrument(0x420);
    const Bytes fw = firmware(3000, 7);
    const std::string file = path("fw.bin", fw);
    const std::string console = ctrlL(file);

    std::vector<std::string> expected = kHead420;
    expected.push_back("===== Programming file " + file + ",  len=3000 bytes");
    // 3000 bytes need three 1 KiB pages, numbers 0 to 2.
    expected.push_back(sttest::erasingProgress(0, 2));
    expected.push_back(sttest::programmingProgress(0x08000000, 3000));
    expected.push_back("===== Resetting processor...");
    EXPECT_EQ(lines(console), expected);

    // The file still holds 12345678; the converter's serial is expected only in the flash.
    EXPECT_TRUE(flashRange(inst, 0, 3000) == stamped(fw));
    EXPECT_TRUE(flashRange(inst, 3000, 0x20000 - 3000) == Bytes(0x20000 - 3000, 0xFF));
    EXPECT_EQ(inst.cpuState(), sim::CpuState::Program);
    // The run has to give back what it took: the receive pause is released and the terminal's rate
    // is restored.
    EXPECT_EQ(comData.rxPause.load(), 0u);
    EXPECT_EQ(comData.baudRate, 9600u);
    // the restarted program greets with the serial it was written through
    EXPECT_NE(greeting().find("Terix Technology, 4180, " + kSerial + "\r\n"), std::string::npos);
}

TEST_F(ProgrammingE2E, CalibrationSurvivesAFirmwareUpdate) {
    sim::Instrument& inst = instrument(0x420);
    const Bytes cal = calibration(1500);
    const std::string calFile = path("cal.bin", cal);
    ctrlL(path("fw1.bin", firmware(5000, 1)));

    const std::string console = ctrlL(calFile);
    // Second run on the same open port, so the device line is absent. 1500 bytes from page 124
    // reach into page 125.
    std::vector<std::string> expected = {
        "===== Resetting processor...",
        "===== Bootloader version 34 =====",
        "===== Device ID = 0x04  0x20 =====",
        "===== Programming file " + calFile + ",  len=1500 bytes",
        sttest::erasingProgress(124, 125),
        sttest::programmingProgress(0x08000000 + kCalOffset, 1500),
        "===== Resetting processor...",
    };
    EXPECT_EQ(lines(console), expected);
    EXPECT_TRUE(flashRange(inst, kCalOffset, 1500) == cal);

    // Another seed, so the comparison below cannot pass on bytes left from the first firmware.
    const Bytes fw2 = firmware(4000, 99);
    ctrlL(path("fw2.bin", fw2));
    EXPECT_TRUE(flashRange(inst, 0, 4000) == stamped(fw2));
    EXPECT_TRUE(flashRange(inst, kCalOffset, 1500) == cal);
    EXPECT_TRUE(flashRange(inst, kCalOffset + 1500, 0x20000 - kCalOffset - 1500) ==
                Bytes(0x20000 - kCalOffset - 1500, 0xFF));
    EXPECT_EQ(inst.cpuState(), sim::CpuState::Program);
}

TEST_F(ProgrammingE2E, CalibrationOn64KIsRefusedAtTheEraseAndFlashIsUntouched) {
    sim::Instrument& inst = instrument(0x410);
    const Bytes program = firmware(2000, 3);
    // Loaded directly, so there is content an unwanted erase would destroy and a program for the
    // final reset to start.
    inst.loadFlash(0, program);
    const Bytes before = inst.flash();
    const std::string file = path("cal64.bin", calibration(100));
    const std::string console = ctrlL(file);
    EXPECT_EQ(lines(console), (std::vector<std::string>{
                                  "===== Using device: \"Terix USB UART\"  SN:" + kSerial,
                                  "===== Resetting processor...",
                                  "===== Bootloader version 34 =====",
                                  "===== Device ID = 0x04  0x10 =====",
                                  "===== Programming file " + file + ",  len=100 bytes",
                                  "***** Failed to erase FLASH! *****",
                                  "===== Resetting processor...",
                              }));
    EXPECT_TRUE(inst.flash() == before);
    // An empty log would pass too; the version and device ID lines above show that the loader did
    // answer.
    for (const sim::BootloaderEvent& e : inst.bootloaderLog()) {
        EXPECT_NE(e.cmd, 0x43) << "no erase was sent";
        EXPECT_NE(e.cmd, 0x31) << "no write was sent";
    }
    EXPECT_EQ(inst.cpuState(), sim::CpuState::Program);
}

TEST_F(ProgrammingE2E, ProcessorThatNeverAnswers) {
    sim::Instrument& inst = instrument(0x420, true);
    // No such file is created. A run that got as far as opening it would end the process, as the
    // missing-file test shows.
    const std::string console = ctrlL("never-opened.bin");
    EXPECT_EQ(lines(console), (std::vector<std::string>{
                                  "===== Using device: \"Terix USB UART\"  SN:" + kSerial,
                                  "===== Resetting processor...",
                                  "Failed ACK from stBootModeTrigger  (0).",
                                  "Bytes returned from stCheckAck (ftStatus=0):    len=0",
                                  "*** Failed to talk to the STM processor! ***",
                                  "===== Resetting processor...",
                              }));
    EXPECT_TRUE(inst.flash() == Bytes(0x20000, 0xFF));
    EXPECT_EQ(comData.rxPause.load(), 0u);
}

[[noreturn]] void ctrlLToFile(const std::string& file, const std::string& consolePath) {
    // The death test matches only stderr, so the child's stdout goes to a file that the parent
    // reads afterwards. Aborting here cannot be mistaken for exit code 1.
    if (std::freopen(consolePath.c_str(), "wb", stdout) == nullptr)
        std::abort();
    sendFile(&comData, file.c_str(), loadTypeFlag);
    // Reached only if sendFile returns; 99 then fails the check for exit code 1.
    std::exit(99);
}

TEST_F(ProgrammingE2E, MissingLoadFileEndsTheProcessAfterIdentification) {
    // In this style the child runs the test again from its start, so it opens its own instrument
    // and must arrive at the same scratch paths as the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    instrument(0x420);
    const std::string file = scratchPath("e2e-missing.bin");
    const std::string consolePath = scratchPath("e2e-missing-console");
    EXPECT_EXIT(ctrlLToFile(file, consolePath), ::testing::ExitedWithCode(1), "");
    std::vector<std::string> expected = kHead420;
    expected.push_back("***** Error opening file " + file + " *****");
    for (const std::string& l : lines(kUsage)) expected.push_back(l);
    EXPECT_EQ(lines(readFile(consolePath)), expected);
}

// The run's start-of-run rate refused (SIM4180 refuse:SetBaudRate:2; the
// first call is the open's): the port is back at 8N1 with the terminal's
// time-outs and rate, so the instrument's program is heard again.
TEST_F(ProgrammingE2E, RunRefusedAtItsStartLeavesTheTerminalTalking) {
    sim::Faults faults;
    faults.refusals.push_back({"SetBaudRate", 2});
    sim::Instrument& inst = instrument(0x420, false, faults);
    inst.loadFlash(0, stamped(firmware(3000, 7)));
    ::testing::internal::CaptureStdout();
    stReset(0);  // the program in flash starts
    // Reads the greeting away, so that the last check sees nothing but the echo.
    greeting();
    EXPECT_EQ(sendFile(&comData, "never-opened.bin", loadTypeFlag), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "===== Resetting processor...\n*** Failed to set baud rate ***\n");
    EXPECT_EQ(inst.cpuState(), sim::CpuState::Program) << "the processor was not touched";
    // Drops anything still queued, so the flush sends just the one key.
    comData.txCount = 0;
    CommSendRawByte(&comData, 'k');
    ASSERT_EQ(CommFlushTx(&comData), 0);
    // Exact equality also rules out a second greeting, which a restarted program would have sent.
    EXPECT_EQ(greeting(), "k") << "the echo comes back at 8N1 within the terminal's time-out";
}

}  // namespace
