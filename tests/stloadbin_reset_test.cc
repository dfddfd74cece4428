// Reset and boot-mode control: both pin patterns call by call with their
// holds on the virtual clock, refusals of the bit mode, failed output bytes
// and read-backs, and the Ctrl-R key that uses the program reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "4180term.h"
#include "boot_rom.h"
#include "comdata.h"
#include "ft_st_port.h"
#include "stloadbin.h"

namespace {

using namespace sttest;

// Each call with the virtual time at which it began: "FT_Write 69 @0".
std::vector<std::string> timedCalls() {
    std::vector<std::string> out;
    for (const auto& c : Driver::get().calls())
        out.push_back(describe(c) + " @" + std::to_string(c.atMs));
    return out;
}

// Tests here read and set inBitBangMode, a global of the code under test, and some leave it at 1,
// so they rely on resetProgrammer() to clear it before the next test.
class ResetTest : public ::testing::Test {
  protected:
    void SetUp() override { resetProgrammer(); }
    Driver& drv = Driver::get();
};

struct PatternCase {
    const char* label;
    int bootMode;
    std::vector<std::string> calls;
    std::uint64_t endMs;
};

class ResetPatternTest : public ResetTest, public ::testing::WithParamInterface<PatternCase> {};

// Runs a whole reset and checks the order of the calls and, through their start times, the holds.
// At the end both the flag inBitBangMode and the driver's own mode must be back at their idle
// values.
TEST_P(ResetPatternTest, DrivesThePatternAndReleases) {
    const PatternCase& c = GetParam();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stReset(c.bootMode), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "===== Resetting processor...\n");
    EXPECT_EQ(timedCalls(), c.calls);
    EXPECT_EQ(drv.now(), c.endMs);
    EXPECT_EQ(inBitBangMode, 0);
    EXPECT_EQ(drv.bitMode(), FT_BITMODE_RESET);
    // each read-back took the sample of its own write
    EXPECT_EQ(drv.rxPending(), 0u);
}

// The first byte equals the pin mask (105 is 0x69, 41 is 0x29), so all outputs go high. The second
// byte clears the same two bits in both patterns: 0x69 - 0x28 = 0x41 and 0x29 - 0x28 = 0x01. The
// bootloader pattern holds both steps for 500 ms and ends at 1000; the program pattern holds the
// first step alone and ends at 500.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ResetPatternTest,
    ::testing::Values(PatternCase{"bootloader",
                                  1,
                                  {"FT_SetBitMode 105 4 @0", "FT_Write 69 @0", "Sleep 500 @0",
                                   "FT_Read 1 @500", "FT_Write 41 @500", "Sleep 500 @500",
                                   "FT_Read 1 @1000", "FT_SetBitMode 0 0 @1000"},
                                  1000},
                      // any nonzero boot mode means the bootloader
                      PatternCase{"bootloaderAnyNonzero",
                                  -2,
                                  {"FT_SetBitMode 105 4 @0", "FT_Write 69 @0", "Sleep 500 @0",
                                   "FT_Read 1 @500", "FT_Write 41 @500", "Sleep 500 @500",
                                   "FT_Read 1 @1000", "FT_SetBitMode 0 0 @1000"},
                                  1000},
                      PatternCase{"program",
                                  0,
                                  {"FT_SetBitMode 41 4 @0", "FT_Write 29 @0", "Sleep 500 @0",
                                   "FT_Read 1 @500", "FT_Write 01 @500", "FT_Read 1 @500",
                                   "FT_SetBitMode 0 0 @500"},
                                  500}),
    [](const ::testing::TestParamInfo<PatternCase>& info) {
        return std::string(info.param.label);
    });

TEST_F(ResetTest, BitBangRefusedWritesNothingAndStillReleases) {
    // One refusal is armed, so the release is accepted and clears the flag. The resetting line
    // must be absent, as no pin was driven.
    drv.failNext(fake::Fn::SetBitMode, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stReset(1), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*** Failed to set synchronous bit-bang mode ***\n");
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_SetBitMode 105 4", "FT_SetBitMode 0 0"}));
    EXPECT_EQ(inBitBangMode, 0);
}

TEST_F(ResetTest, BitBangAndReleaseBothRefusedLeaveTheFlagSet) {
    // The count of 2 covers the mode request and the release. The flag stays at 1 after a refused
    // release, so that a later release still calls the driver.
    drv.failNext(fake::Fn::SetBitMode, FT_IO_ERROR, 2);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stReset(0), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*** Failed to set synchronous bit-bang mode ***\n"
              "*** Failed to exit synchronous bit-bang mode ***\n");
    EXPECT_EQ(inBitBangMode, 1);
}

TEST_F(ResetTest, ReleaseWithoutBitBangMakesNoCall) {
    // With the flag at 0 the release returns success without touching the driver, so stReset() can
    // release on its failure paths without checking first.
    EXPECT_EQ(FtdiBitBangRelease(), 0);
    EXPECT_TRUE(drv.calls().empty());
}

TEST_F(ResetTest, RefusedReleaseIsMinusSevenAndTheNextResetRecovers) {
    inBitBangMode = 1;
    drv.failNext(fake::Fn::SetBitMode, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(FtdiBitBangRelease(), -7);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*** Failed to exit synchronous bit-bang mode ***\n");
    EXPECT_EQ(inBitBangMode, 1);

    // Drops the refused call, so that front() below is the first call of the new reset, which
    // starts with the flag still at 1.
    drv.clearCalls();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stReset(1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "===== Resetting processor...\n");
    EXPECT_EQ(drv.callNames().front(), "FT_SetBitMode");
    EXPECT_EQ(describe(drv.calls().back()), "FT_SetBitMode 0 0");
    EXPECT_EQ(inBitBangMode, 0);
}

struct ByteFailCase {
    const char* label;
    bool shortWrite;  // else a driver error
};

class OutputByteFailTest : public ResetTest, public ::testing::WithParamInterface<ByteFailCase> {};

// The failed first byte releases bit-bang mode at once; the second step and
// the final release still follow and the reset reports 0.
TEST_P(OutputByteFailTest, ReleasedAtOnceAndTheResetGoesOn) {
    if (GetParam().shortWrite) {
        // The output frame is one byte, so a short write means 0 bytes accepted.
        drv.shortWriteNext(0);
    } else {
        drv.failNext(fake::Fn::Write, FT_IO_ERROR);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stReset(1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "===== Resetting processor...\n*** Failed to write data to FTDI ***\n");
    // After the failed byte there is neither hold nor read-back, and the release comes at once.
    // The second byte is still sent with its hold and read-back; the final release makes no call,
    // because the flag is already 0.
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_SetBitMode 105 4", "FT_Write 69", "FT_SetBitMode 0 0",
                                        "FT_Write 41", "Sleep 500", "FT_Read 1"}));
    EXPECT_EQ(inBitBangMode, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputByteFailTest,
                         ::testing::Values(ByteFailCase{"short", true},
                                           ByteFailCase{"error", false}),
                         [](const ::testing::TestParamInfo<ByteFailCase>& info) {
                             return std::string(info.param.label);
                         });

TEST_F(ResetTest, FailedReadBackIsSilentAndTheResetGoesOn) {
    drv.failNext(fake::Fn::Read, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stReset(1), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "===== Resetting processor...\n");
    // The list equals that of a successful bootloader reset: the failed read-back neither skips a
    // step nor releases early.
    EXPECT_EQ(
        describeAll(drv.calls()),
        (std::vector<std::string>{"FT_SetBitMode 105 4", "FT_Write 69", "Sleep 500", "FT_Read 1",
                                  "FT_Write 41", "Sleep 500", "FT_Read 1", "FT_SetBitMode 0 0"}));
    EXPECT_EQ(inBitBangMode, 0);
}

TEST_F(ResetTest, ReadBackThatBringsNothingSucceeds) {
    // A second setup with a read time-out of 5 ms, which is the time the empty read-back then
    // takes.
    resetProgrammer(5);
    // Outside bit-bang mode no sample is queued: the read-back times out.
    EXPECT_EQ(bitBangSendByte(0x29, 0), 0);
    EXPECT_EQ(describeAll(drv.calls()), (std::vector<std::string>{"FT_Write 29", "FT_Read 1"}));
    EXPECT_EQ(drv.now(), 5u);
}

TEST_F(ResetTest, ReadBackFailureIsMinusOneWithoutRelease) {
    inBitBangMode = 1;
    drv.failNext(fake::Fn::Read, FT_IO_ERROR);
    // 0x1234 goes out as its low byte 34, held for 7 ms. Unlike a failed write, a failed read-back
    // leaves bit-bang mode on, so leaving it is up to the caller.
    EXPECT_EQ(bitBangSendByte(0x1234, 7), -1);
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_Write 34", "Sleep 7", "FT_Read 1"}));
    EXPECT_EQ(inBitBangMode, 1);
}

// ---- Ctrl-R ----

class CtrlRTest : public ResetTest {
  protected:
    void SetUp() override {
        resetProgrammer(5);
        // The two rates differ, so the tests can see the return from 115200 to the start rate.
        ftStartSerialBaud = 9600;
        comData.baudRate = 115200;
    }
};

TEST_F(CtrlRTest, ProgramResetThenTheStartRateWithoutAnnouncement) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(extSendingByte(0x12), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "===== Resetting processor...\n");
    // The rate is set after the release, when the port is out of bit-bang mode; a pause of 100 ms
    // and a carriage return follow.
    EXPECT_EQ(
        describeAll(drv.calls()),
        (std::vector<std::string>{"FT_SetBitMode 41 4", "FT_Write 29", "Sleep 500", "FT_Read 1",
                                  "FT_Write 01", "FT_Read 1", "FT_SetBitMode 0 0",
                                  "FT_SetBaudRate 9600", "Sleep 100", "FT_Write 0D"}));
    EXPECT_EQ(comData.baudRate, 9600u);
}

TEST_F(CtrlRTest, RateRestoredEvenWhenBitBangIsRefused) {
    drv.failNext(fake::Fn::SetBitMode, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(extSendingByte(0x12), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*** Failed to set synchronous bit-bang mode ***\n");
    // The one write is the carriage return: a refused mode sends no pattern byte, where a full
    // Ctrl-R makes three writes.
    EXPECT_EQ(drv.callsOf("FT_Write").size(), 1u);
    EXPECT_EQ(drv.baud(), 9600u);
    EXPECT_EQ(comData.baudRate, 9600u);
}

}  // namespace
