// The bootloader link: command and address frames, the acknowledge wait on
// the virtual clock, the flush, the synchronisation byte and the hex dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_rom.h"
#include "comdata.h"
#include "stloadbin.h"

namespace {

using namespace sttest;

// The driver behind Driver::get() is one object that outlives a test. The tests compare whole call
// lists and absolute virtual times, so they depend on resetProgrammer() to leave no calls, no
// queued bytes and the clock at 0.
class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override { resetProgrammer(); }
    Driver& drv = Driver::get();
};

// ---- command frames ----

struct CommandCase {
    int cmd;
    // The code and its complement, which XOR to 0xFF: 0x31 is followed by 0x31 ^ 0xFF = 0xCE.
    Bytes frame;
};

class CommandFrameTest : public LinkTest, public ::testing::WithParamInterface<CommandCase> {};

// The acknowledge is queued before the send, so the first read ends the wait. The list is compared
// whole: an added flush, pause or second read would fail it.
TEST_P(CommandFrameTest, CodeThenComplementThenAckWait) {
    drv.queueRx({kAck});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stCmdSend(GetParam().cmd), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_Write " + hex(GetParam().frame), "FT_Read 1"}));
}

INSTANTIATE_TEST_SUITE_P(Codes, CommandFrameTest,
                         ::testing::Values(CommandCase{0x00, {0x00, 0xFF}},
                                           CommandCase{0x02, {0x02, 0xFD}},
                                           CommandCase{0x31, {0x31, 0xCE}},
                                           CommandCase{0x43, {0x43, 0xBC}},
                                           CommandCase{0x44, {0x44, 0xBB}},
                                           // only the low 8 bits are sent
                                           CommandCase{0x231, {0x31, 0xCE}}));

// ---- address frames ----

struct AddressCase {
    std::uint32_t addr;
    // Four address bytes, high byte first, then the XOR of the four: for 0x0801F000 that is 08 ^
    // 01 ^ F0 ^ 00 = F9.
    Bytes frame;
};

class AddressFrameTest : public LinkTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressFrameTest, MostSignificantFirstThenXor) {
    drv.queueRx({kAck});
    EXPECT_EQ(stAddrSend(GetParam().addr), 0);
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_Write " + hex(GetParam().frame), "FT_Read 1"}));
}

// 0x12345678 has four different bytes, so a swapped order shows in the frame, although the XOR, 12
// ^ 34 ^ 56 ^ 78 = 08, would stay the same.
INSTANTIATE_TEST_SUITE_P(Addresses, AddressFrameTest,
                         ::testing::Values(AddressCase{0x08000000, {0x08, 0x00, 0x00, 0x00, 0x08}},
                                           AddressCase{0x0801F000, {0x08, 0x01, 0xF0, 0x00, 0xF9}},
                                           AddressCase{0x12345678, {0x12, 0x34, 0x56, 0x78, 0x08}},
                                           AddressCase{0x080003FC,
                                                       {0x08, 0x00, 0x03, 0xFC, 0xF7}}));

// ---- the acknowledge wait ----

struct Arrival {
    Bytes bytes;
    std::uint64_t delayMs;
};

// One acknowledge wait: what arrives and when, and what the wait must then return, print and
// count. A read lasts until its byte arrives or 200 ms have passed; a read that works but brings
// no acknowledge is followed by a pause of 60 ms.
struct AckCase {
    const char* label;
    std::vector<Arrival> arrivals;
    FT_STATUS readFailure;  // FT_OK: reads work
    int result;
    std::string console;
    int reads;
    // One less than reads when the acknowledge comes, because a pause follows just the reads
    // without it; equal to reads, 10 and 10, when the wait gives up; 0 after a driver error, which
    // ends the wait at its first read.
    int pauses;
    std::uint64_t endMs;
};

class AckWaitTest : public LinkTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckWaitTest, ReadsPausesMessagesAndResult) {
    const AckCase& c = GetParam();
    for (const Arrival& a : c.arrivals) drv.queueRx(a.bytes, a.delayMs);
    // FT_OK marks the rows without a failure. The error row has its acknowledge queued as well, so
    // the wait gives up because of the status and not for lack of bytes.
    if (c.readFailure != FT_OK)
        drv.failNext(fake::Fn::Read, c.readFailure);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stCheckAck("stCmdSend"), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
    EXPECT_EQ(drv.callsOf("FT_Read").size(), static_cast<std::size_t>(c.reads));
    const auto sleeps = drv.callsOf("Sleep");
    EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(c.pauses));
    for (const auto& s : sleeps) EXPECT_EQ(s.args, (std::vector<std::uint64_t>{60}));
    for (const auto& r : drv.callsOf("FT_Read")) EXPECT_EQ(r.args, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(drv.now(), c.endMs);
}

std::string repeat(const std::string& line, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += line;
    return s;
}

// Console text of a wait whose last read brought nothing. The 0 in brackets is the driver status,
// and len=0 is the size of that last read, so the text also ends a wait that saw a NACK earlier.
const std::string kNoAck =
    "Failed ACK from stCmdSend  (0).\nBytes returned from stCheckAck (ftStatus=0):    len=0\n";

// A silent round lasts 200 + 60 ms. The tenth read runs from 2340 to 2540, so a byte due at 2350
// still counts, while one due at 2601 comes after the last pause ended at 2600. A queued wrong
// byte costs just its pause: three before the acknowledge give 180, ten give 600. Messages show
// the byte in decimal, so the NACK 0x1F appears as 31.
INSTANTIATE_TEST_SUITE_P(
    Cases, AckWaitTest,
    ::testing::Values(AckCase{"ackAtOnce", {{{kAck}, 0}}, FT_OK, 0, "", 1, 0, 0},
                      AckCase{"ackArrivesLate", {{{kAck}, 150}}, FT_OK, 0, "", 1, 0, 150},
                      // nine reads of 200 ms, each followed by 60 ms: the tenth read starts at 2340
                      AckCase{"ackOnTenthRead", {{{kAck}, 2350}}, FT_OK, 0, "", 10, 9, 2350},
                      AckCase{"ackJustTooLate", {{{kAck}, 2601}}, FT_OK, -1, kNoAck, 10, 10, 2600},
                      AckCase{"silence", {}, FT_OK, -1, kNoAck, 10, 10, 2600},
                      AckCase{"nackThenSilence",
                              {{{kNack}, 0}},
                              FT_OK,
                              -1,
                              "Looking for ACK from stCmdSend, got 31!\n" + kNoAck,
                              10,
                              10,
                              60 + 9 * 260},
                      AckCase{"nackOnTenthRead",
                              {{{kNack}, 2350}},
                              FT_OK,
                              -1,
                              "Looking for ACK from stCmdSend, got 31!\n"
                              "Failed ACK from stCmdSend  (0).\n"
                              "Bytes returned from stCheckAck (ftStatus=0):    len=1\n0x00: 1f\n",
                              10,
                              10,
                              2350 + 60},
                      AckCase{"wrongBytesThenAck",
                              {{{0x00, kNack, 0x7F, kAck}, 0}},
                              FT_OK,
                              0,
                              "Looking for ACK from stCmdSend, got 0!\n"
                              "Looking for ACK from stCmdSend, got 31!\n"
                              "Looking for ACK from stCmdSend, got 127!\n",
                              4,
                              3,
                              180},
                      AckCase{
                          "tenWrongBytes",
                          {{Bytes(10, 0x55), 0}},
                          FT_OK,
                          -1,
                          repeat("Looking for ACK from stCmdSend, got 85!\n", 10) +
                              "Failed ACK from stCmdSend  (0).\n"
                              "Bytes returned from stCheckAck (ftStatus=0):    len=1\n0x00: 55\n",
                          10,
                          10,
                          600},
                      AckCase{"driverError",
                              {{{kAck}, 0}},
                              FT_IO_ERROR,
                              -1,
                              "Failed ACK from stCmdSend  (4).\n"
                              "Bytes returned from stCheckAck (ftStatus=4):    len=0\n",
                              1,
                              0,
                              0}),
    [](const ::testing::TestParamInfo<AckCase>& info) { return std::string(info.param.label); });

TEST_F(LinkTest, AckWaitNamesItsWaiter) {
    ::testing::internal::CaptureStdout();
    drv.queueRx({kNack});
    EXPECT_EQ(stCheckAck("stErase2"), -1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match at the start alone, so this is a starts-with
    // test; the dump that follows is not compared.
    EXPECT_EQ(
        out.rfind("Looking for ACK from stErase2, got 31!\nFailed ACK from stErase2  (0).\n", 0),
        0u)
        << out;
}

// ---- failed frame writes: no acknowledge wait ----

enum class Sender { kCommand, kAddress, kSync };

struct WriteFailCase {
    const char* label;
    Sender sender;
    bool shortWrite;  // else a driver error
    std::string console;
};

class FrameWriteFailTest : public LinkTest, public ::testing::WithParamInterface<WriteFailCase> {};

TEST_P(FrameWriteFailTest, MessageMinusOneAndNoReadAfter) {
    const WriteFailCase& c = GetParam();
    // The 1000 ms matter for the synchronisation sender, which flushes first: its flush read times
    // out after 200 ms and so cannot swallow this byte.
    drv.queueRx({kAck}, 1000);  // an acknowledge that must not be waited for
    if (c.shortWrite) {
        // The number of bytes the driver accepts. One byte is short for a command or address
        // frame, but the synchronisation frame is a single byte, so there 0 is the short count.
        drv.shortWriteNext(c.sender == Sender::kSync ? 0 : 1);
    } else {
        drv.failNext(fake::Fn::Write, FT_IO_ERROR);
    }
    ::testing::internal::CaptureStdout();
    int result = 0;
    switch (c.sender) {
        case Sender::kCommand:
            result = stCmdSend(0x31);
            break;
        case Sender::kAddress:
            result = stAddrSend(0x08000000);
            break;
        case Sender::kSync:
            result = stBootModeTrigger();
            break;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
    const auto names = drv.callNames();
    ASSERT_FALSE(names.empty());
    // The last call is compared and not the whole list, because the synchronisation sender reads
    // before it writes.
    EXPECT_EQ(names.back(), "FT_Write");
    EXPECT_EQ(drv.rxPending(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameWriteFailTest,
    ::testing::Values(
        WriteFailCase{"commandShort", Sender::kCommand, true,
                      "*** Failed to write command 49 to FTDI ***\n"},
        WriteFailCase{"commandError", Sender::kCommand, false,
                      "*** Failed to write command 49 to FTDI ***\n"},
        WriteFailCase{"addressShort", Sender::kAddress, true,
                      "*** Failed to write addr to FTDI ***\n"},
        WriteFailCase{"addressError", Sender::kAddress, false,
                      "*** Failed to write addr to FTDI ***\n"},
        WriteFailCase{"syncShort", Sender::kSync, true, "*** Failed to write 0x7f to FTDI ***\n"},
        WriteFailCase{"syncError", Sender::kSync, false, "*** Failed to write 0x7f to FTDI ***\n"}),
    [](const ::testing::TestParamInfo<WriteFailCase>& info) {
        return std::string(info.param.label);
    });

// ---- flush and synchronisation ----

TEST_F(LinkTest, FlushReadsUntilAReadBringsNothing) {
    // 300 bytes take a full read of 256, one of 44 and a third that brings nothing and ends the
    // flush.
    drv.queueRx(Bytes(300, 0x33));
    EXPECT_EQ(ftFlushInbuf(), 0);
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_Read 256", "FT_Read 256", "FT_Read 256"}));
    EXPECT_EQ(drv.rxPending(), 0u);
    // a read that brings fewer than 256 bytes lasts the full read time-out
    EXPECT_EQ(drv.now(), 400u);
}

// Endless input must not hang the flush. One thousand reads of 256 bytes use up all but two of the
// queued bytes, then the flush gives up and the synchronisation goes on.
TEST_F(LinkTest, DeviceThatKeepsSendingFlushStopsAfterAThousandReadsAndSyncGoesOn) {
    drv.queueRx(Bytes(256 * 1000 + 2, 0x44));
    // The write itself queues the acknowledge, behind the two left-over bytes, so the wait reads
    // 0x44 twice (68 in decimal) and then the acknowledge.
    drv.setWriteHook([](const Bytes& b) { return b == Bytes{0x7F} ? Bytes{kAck} : Bytes{}; });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stBootModeTrigger(), 0);
    // the two bytes the flush left are wrong bytes for the acknowledge wait
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Looking for ACK from stBootModeTrigger, got 68!\n"
              "Looking for ACK from stBootModeTrigger, got 68!\n");
    std::vector<std::string> expected(1000, "FT_Read 256");
    expected.insert(expected.end(),
                    {"FT_Write 7F", "FT_Read 1", "Sleep 60", "FT_Read 1", "Sleep 60", "FT_Read 1"});
    EXPECT_EQ(describeAll(drv.calls()), expected);
}

TEST_F(LinkTest, FlushDriverErrorIsMinusOneWithoutMessage) {
    // Bytes are waiting, so the -1 comes from the driver status and not from an empty queue.
    drv.queueRx(Bytes(10, 0x44));
    drv.failNext(fake::Fn::Read, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ftFlushInbuf(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(drv.callsOf("FT_Read").size(), 1u);
}

TEST_F(LinkTest, SyncFlushesThenSendsSevenFThenWaits) {
    drv.queueRx({0x12, 0x34});
    // The answer has to come from the write hook: an acknowledge queued in advance would be thrown
    // away by the flush.
    drv.setWriteHook([](const Bytes& b) { return b == Bytes{0x7F} ? Bytes{kAck} : Bytes{}; });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stBootModeTrigger(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_Read 256", "FT_Read 256", "FT_Write 7F", "FT_Read 1"}));
}

TEST_F(LinkTest, SyncGoesOnWhenTheFlushFails) {
    drv.failNext(fake::Fn::Read, FT_IO_ERROR);
    drv.setWriteHook([](const Bytes&) { return Bytes{kAck}; });
    EXPECT_EQ(stBootModeTrigger(), 0);
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_Read 256", "FT_Write 7F", "FT_Read 1"}));
}

TEST_F(LinkTest, SyncWithoutAnswerFailsUnderItsName) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stBootModeTrigger(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Failed ACK from stBootModeTrigger  (0).\n"
              "Bytes returned from stCheckAck (ftStatus=0):    len=0\n");
}

// ---- hex dump ----

struct DumpCase {
    // Signed, so a negative length can be passed: it prints the head line with that number and no
    // rows.
    int len;
    std::string text;
};

class DumpTest : public LinkTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DumpTest, RowsAndSeparator) {
    std::vector<std::uint8_t> data(300);
    // Each byte equals the low 8 bits of its offset, so the expected rows can be read off: the row
    // at 0x10 begins with 10.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ::testing::internal::CaptureStdout();
    debugDump("Return from command %d:", 7, data.data(), GetParam().len);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().text);
}

// The lengths sit at the row and separator limits. The dash appears with the ninth byte of a row,
// so 8 has none and 9 has one; 16 fills a row without starting an empty one, and 17 opens the row
// at 0x10.
INSTANTIATE_TEST_SUITE_P(
    Lengths, DumpTest,
    ::testing::Values(
        DumpCase{0, "Return from command 7:    len=0\n"},
        DumpCase{-3, "Return from command 7:    len=-3\n"},
        DumpCase{8, "Return from command 7:    len=8\n0x00: 00 01 02 03 04 05 06 07\n"},
        DumpCase{9, "Return from command 7:    len=9\n0x00: 00 01 02 03 04 05 06 07 - 08\n"},
        DumpCase{16,
                 "Return from command 7:    len=16\n"
                 "0x00: 00 01 02 03 04 05 06 07 - 08 09 0a 0b 0c 0d 0e 0f\n"},
        DumpCase{17,
                 "Return from command 7:    len=17\n"
                 "0x00: 00 01 02 03 04 05 06 07 - 08 09 0a 0b 0c 0d 0e 0f\n"
                 "0x10: 10\n"},
        DumpCase{20,
                 "Return from command 7:    len=20\n"
                 "0x00: 00 01 02 03 04 05 06 07 - 08 09 0a 0b 0c 0d 0e 0f\n"
                 "0x10: 10 11 12 13\n"}));

TEST_F(LinkTest, DumpRowHeadsGrowPastTwoDigits) {
    // 257 bytes are sixteen full rows and one byte at offset 0x100, the first row head that needs
    // three hex digits.
    std::vector<std::uint8_t> data(257, 0xAB);
    ::testing::internal::CaptureStdout();
    debugDump("T%d", 1, data.data(), 257);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n0xf0: ab"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 11), "\n0x100: ab\n");
}

}  // namespace
