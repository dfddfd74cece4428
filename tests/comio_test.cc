// The receive loop, run on the test thread: each chunk goes to the console
// and the log in one piece before its bytes reach the capture matcher; a
// failed read is reported once per streak and polling goes on; the loop ends
// at the first step after the port is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "clipCap.h"
#include "comdata.h"
#include "comio.h"
#include "fake_d2xx.h"
#include "fake_platform.h"
#include "ft_st_port.h"
#include "logfile.h"
#include "test_util.h"

namespace {

using fake::Bytes;
using fake::Driver;
using fake::Platform;

const std::string S = "@-CaP%$\r\n";
const std::string E = "@-Ecp%$\r\n";

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

class RxThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drv.reset();
        pf.reset();
        fftCaptureReset();
        CommClose(&comData);
        comData.rxPause.store(0);
        debugFlags = 0;
        allowTextCapture = 1;
        LogFileClose();
        drv.addDevice("SN1", "Terix USB UART");
        ASSERT_EQ(OpenFtCom(&comData, 9600, nullptr, nullptr, nullptr, devDesc), 0);
        drv.clearCalls();
    }
    void TearDown() override {
        CommClose(&comData);
        LogFileClose();
        fftCaptureReset();
        allowTextCapture = 0;
    }

    // Runs the loop for `reads` read steps; during the one after them the port
    // is closed (as close-down begins), which ends the loop at the next step.
    std::string runReads(int reads) {
        readsSeen_ = 0;
        drv.setAfterReadHook([this, reads] {
            if (++readsSeen_ == reads + 1)
                comData.ioHandle.store(nullptr);
        });
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ComRxThread(&comData), 0u);
        return ::testing::internal::GetCapturedStdout();
    }

    Driver& drv = Driver::get();
    Platform& pf = Platform::get();
    int readsSeen_ = 0;
};

// Chunks as they arrive, one per read step (a step is 60 ms plus the 5 ms
// read time-out), and what the console and the clipboard show afterwards.
struct ChunkCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string console;
    std::string clipboard;  // "" when nothing was delivered
};

void PrintTo(const ChunkCase& c, std::ostream* os) {
    *os << c.name;
}

class RxChunkTest : public RxThreadTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(RxChunkTest, ShownLoggedAndCaptured) {
    const ChunkCase& c = GetParam();
    const std::string log = testutil::scratchPath(std::string("rx-") + c.name + ".log");
    ASSERT_EQ(LogFileSetup(log.c_str()), 0);
    std::string all;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        drv.queueRx(bytes(c.chunks[i]), 100 * i);
        all += c.chunks[i];
    }
    // One step more than there are chunks: it reads nothing.
    const int steps = static_cast<int>(c.chunks.size()) * 2 + 1;
    EXPECT_EQ(runReads(steps), c.console);
    LogFileClose();
    EXPECT_TRUE(testutil::readFile(log) == all) << "the log holds the bytes as received";
    if (c.clipboard.empty()) {
        EXPECT_FALSE(pf.clipboardHasText());
    } else {
        EXPECT_EQ(pf.clipboardBlock(), c.clipboard + std::string(1, '\0'));
    }
    std::size_t reads = drv.callsOf("FT_Read").size();
    EXPECT_EQ(reads, static_cast<std::size_t>(steps) + 1) << "the close ends the loop";
}

std::string wrote(unsigned n) {
    return "\n***** Wrote " + std::to_string(n) + " characters to the clipboard buffer ****\n";
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, RxChunkTest,
    ::testing::Values(
        ChunkCase{"plainText", {"4180 SN 00123\r\n", "echo"}, "4180 SN 00123\r\necho", ""},
        // The whole chunk is on the console before the matcher sees its
        // bytes: the capture message follows the text after the end marker.
        ChunkCase{"chunkShownBeforeItsBytesAreMatched",
                  {"x" + S + "abc" + E + "tail"},
                  "x" + S + "abc" + E + "tail" + wrote(3),
                  "abc"},
        ChunkCase{"startMarkerSplitAcrossChunks",
                  {"pre@-Ca", "P%$\r\nhello" + E},
                  "pre@-CaP%$\r\nhello" + E + wrote(5),
                  "hello"},
        ChunkCase{"endMarkerSplitAcrossChunks",
                  {S + "hi@-E", "cp%$", "\r\nafter"},
                  S + "hi@-Ecp%$\r\nafter" + wrote(2),
                  "hi"},
        ChunkCase{"everyByteValuePassesUnchanged",
                  {std::string("\x00\x01\x7f\x80\xff\r\n", 7)},
                  std::string("\x00\x01\x7f\x80\xff\r\n", 7),
                  ""}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST_F(RxThreadTest, StepsAskForUpTo8192BytesAndShowWhatCame) {
    debugFlags = kDebugRxHex;
    drv.queueRx(bytes(std::string("A\x01", 2)));
    drv.queueRx(bytes("B\x02"), 200);
    EXPECT_EQ(runReads(5), "A[01]B[02]");
    std::vector<fake::Call> reads = drv.callsOf("FT_Read");
    ASSERT_EQ(reads.size(), 6u);
    for (const fake::Call& r : reads) EXPECT_EQ(r.args.at(0), kRxBufSize);
    EXPECT_EQ(reads[0].data, bytes(std::string("A\x01", 2)));
}

TEST_F(RxThreadTest, CaptureOffLeavesTheClipboardAlone) {
    allowTextCapture = 0;
    drv.queueRx(bytes(S + "abc" + E));
    EXPECT_EQ(runReads(2), S + "abc" + E);
    EXPECT_TRUE(pf.events().empty());
}

TEST_F(RxThreadTest, NothingReceivedShowsNothing) {
    EXPECT_EQ(runReads(3), "");
    EXPECT_EQ(drv.callsOf("FT_Read").size(), 4u);
}

TEST_F(RxThreadTest, EndsAtTheFirstStepAfterClose) {
    drv.queueRx(bytes("late"));
    CommClose(&comData);
    drv.clearCalls();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ComRxThread(&comData), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(drv.callNames(), (std::vector<std::string>{"Sleep"}));
}

// ---- failed reads ----

const std::string kReadFailed = "\n*** Failed to read from FTDI! (4) Receiving goes on. ***\n";

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(RxThreadTest, FailedReadIsReportedOnTheConsoleAndInTheLogAndReceivingGoesOn) {
    const std::string log = testutil::scratchPath("rx-read-failed.log");
    ASSERT_EQ(LogFileSetup(log.c_str()), 0);
    drv.queueRx(bytes("before"));
    drv.failLater(fake::Fn::Read, FT_IO_ERROR, 1);
    drv.queueRx(bytes("after"), 1000);
    EXPECT_EQ(runReads(4), "before" + kReadFailed + "after");
    LogFileClose();
    EXPECT_EQ(testutil::readFile(log),
              "before\r\n*** Failed to read from FTDI! (4) Receiving goes on. ***\r\nafter");
    // On the virtual clock: the next poll begins after the pause and the
    // usual poll interval.
    const std::vector<fake::Call> reads = drv.callsOf("FT_Read");
    ASSERT_EQ(reads.size(), 5u);
    EXPECT_EQ(reads[1].status, FT_IO_ERROR);
    EXPECT_EQ(reads[2].atMs - reads[1].atMs, kRxRetryPauseMs + kRxPollMs);
}

// Reads scripted one per character: '.' works, 'x' fails. Each streak of
// failures is reported once, and every failure pauses before the next poll.
struct StreakCase {
    const char* name;
    std::string reads;
    std::size_t reports;
};

void PrintTo(const StreakCase& c, std::ostream* os) {
    *os << c.name;
}

class RxReadStreakTest : public RxThreadTest, public ::testing::WithParamInterface<StreakCase> {};

TEST_P(RxReadStreakTest, OneReportPerStreakAndAPauseAfterEachFailure) {
    const StreakCase& c = GetParam();
    int passing = 0;
    for (char step : c.reads) {
        if (step == '.') {
            ++passing;
            continue;
        }
        drv.failLater(fake::Fn::Read, FT_IO_ERROR, passing);
        passing = 0;
    }
    const std::string console = runReads(static_cast<int>(c.reads.size()));
    EXPECT_EQ(occurrences(console, kReadFailed), c.reports);
    EXPECT_EQ(console.size(), c.reports * kReadFailed.size()) << "nothing else was shown";
    std::size_t pauses = 0;
    for (const fake::Call& s : drv.callsOf("Sleep")) pauses += s.args.at(0) == kRxRetryPauseMs;
    EXPECT_EQ(pauses, static_cast<std::size_t>(std::count(c.reads.begin(), c.reads.end(), 'x')));
    EXPECT_EQ(drv.callsOf("FT_Read").size(), c.reads.size() + 1) << "polling went on throughout";
}

INSTANTIATE_TEST_SUITE_P(Streaks, RxReadStreakTest,
                         ::testing::Values(StreakCase{"oneRefusedRead", "..x..", 1},
                                           StreakCase{"deviceThatStaysGone", ".xxxxxxxxxxxx", 1},
                                           StreakCase{"firstReadFails", "x..", 1},
                                           StreakCase{"eachStreakAgain", "xx.xxx.x.", 3}),
                         [](const ::testing::TestParamInfo<StreakCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
