// Message output: the console and the log copies of logPrintf and logFwrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "comdata.h"
#include "logfile.h"
#include "test_util.h"

namespace {

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogFileClose();
        debugFlags = 0;
        path = testutil::scratchPath(
            "log-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        ASSERT_EQ(LogFileSetup(path.c_str()), 0);
        ::testing::internal::CaptureStdout();
    }
    void TearDown() override { LogFileClose(); }
    // Ends the capture and closes the log.
    void finish() {
        console = ::testing::internal::GetCapturedStdout();
        LogFileClose();
        log = testutil::readFile(path);
    }
    std::string path, console, log;
};

TEST_F(LogTest, OnlyFormatLineFeedsBecomeCrLf) {
    logPrintf("a\n");
    logPrintf("%s", "a\nb");
    logPrintf("x\r\n%c", '\n');
    finish();
    EXPECT_EQ(console, "a\na\nbx\r\n\n");
    EXPECT_EQ(log, "a\r\na\nbx\r\r\n\n");
}

struct CutCase {
    std::size_t fillLength;  // letters before the tail
    std::string tail;
    std::size_t logLength;
};

class LogCutTest : public LogTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(LogCutTest, LongFormatReachesTheConsoleWholeAndTheLogCut) {
    const CutCase& c = GetParam();
    const std::string format = std::string(c.fillLength, 'x') + c.tail;
    logPrintf(format.c_str(), 0);
    finish();
    // Compared with EXPECT_TRUE: a mismatch would print 16 KB twice.
    EXPECT_TRUE(console == format);
    EXPECT_EQ(log.size(), c.logLength);
    const std::size_t letters = std::min(c.fillLength, c.logLength);
    EXPECT_TRUE(log.compare(0, letters, std::string(letters, 'x')) == 0);
    if (c.logLength > letters) {
        EXPECT_EQ(log.substr(letters), "\r\n" + c.tail.substr(1, c.logLength - letters - 2));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cut, LogCutTest,
    ::testing::Values(CutCase{16380, "", 16380},        // at the limit: whole
                      CutCase{16381, "", 16381},        // one over: cut after it
                      CutCase{20000, "", 16381},        // far over
                      CutCase{16380, "\nyyy", 16382},   // a line feed as the 16,381st: CR LF
                      CutCase{16379, "\nzz", 16381}));  // CR LF reaches 16,381 in full

TEST_F(LogTest, ReceivedBytesInHexOnTheConsoleOnly) {
    debugFlags = kDebugRxHex;
    const std::uint8_t bytes[] = {0x41, 0x0D, 0x0A, 0x09, 0xFF, 0x7F, 0x7E, 0x20, 0x00};
    logFwrite(bytes, sizeof bytes);
    finish();
    EXPECT_EQ(console, "A\r\n[09][ff][7f]~ [00]");
    EXPECT_EQ(log, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

TEST_F(LogTest, ReceivedBytesUnchangedWithoutTheFlag) {
    const std::uint8_t bytes[] = {0x41, 0x00, 0xFF, 0x0A};
    logFwrite(bytes, sizeof bytes);
    finish();
    const std::string raw(reinterpret_cast<const char*>(bytes), sizeof bytes);
    EXPECT_EQ(console, raw);
    EXPECT_EQ(log, raw);
}

TEST_F(LogTest, SecondSetupIsRefusedAndTheFirstLogStays) {
    EXPECT_EQ(LogFileSetup("other.log"), 1);
    logPrintf("kept\n");
    finish();
    EXPECT_EQ(console, "**** Logfile is already setup! ****\nkept\n");
    EXPECT_EQ(log, "kept\r\n");
}

// The stream's buffer gathers one message or one chunk at most: each is on
// disk as soon as it is written, not when the log closes.
TEST_F(LogTest, EveryMessageAndChunkIsOnDiskAtOnce) {
    logPrintf("start %d\n", 1);
    EXPECT_EQ(testutil::readFile(path), "start 1\r\n");
    const std::uint8_t chunk[] = {'e', 'c', 'h', 'o'};
    logFwrite(chunk, sizeof chunk);
    EXPECT_EQ(testutil::readFile(path), "start 1\r\necho");
    finish();
    EXPECT_EQ(log, "start 1\r\necho");
}

[[noreturn]] void logAndDie(const std::string& path) {
    if (LogFileSetup(path.c_str()) != 0)
        std::_Exit(1);
    logPrintf("Using %d BAUD\n", 9600);
    const std::uint8_t chunk[] = {'4', '1', '8', '0', '\r', '\n'};
    logFwrite(chunk, sizeof chunk);
    std::_Exit(9);  // no stream flush, as after a crash
}

// A process that dies without its normal exit (a crash, kill -9) runs no
// stream flush: what the log holds then is all it will ever hold.
TEST(LogCrashTest, ADeathAfterAChunkKeepsEverythingReceivedInTheLog) {
    LogFileClose();
    const std::string path = testutil::scratchPath("log-crash");
    EXPECT_EXIT(logAndDie(path), ::testing::ExitedWithCode(9), "");
    EXPECT_EQ(testutil::readFile(path), "Using 9600 BAUD\r\n4180\r\n");
}

TEST(LogSetupTest, UnopenablePathGivesTwoWithoutAMessage) {
    LogFileClose();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LogFileSetup("no-such-dir/x.log"), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(LogFile, nullptr);
    LogFileClose();  // nothing open: does nothing
}

}  // namespace
