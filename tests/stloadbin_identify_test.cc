// Processor identification: the Get and Get ID answers that pass and those
// that fail, the product table, and what each answer leaves in the
// processor description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_rom.h"
#include "comdata.h"
#include "stloadbin.h"

namespace {

using namespace sttest;

// Neither this nor the length below is a value that a valid answer can produce, so finding them
// afterwards proves that the code left the globals alone.
constexpr int kUnchangedErase = 0x55;
constexpr std::uint32_t kUnchangedLen = 0x1234;

class IdentifyTest : public ::testing::Test {
  protected:
    // The marker values go in after the reset, which could otherwise overwrite them.
    void SetUp() override {
        resetProgrammer();
        eraseCmdType = kUnchangedErase;
        flashLen = kUnchangedLen;
    }
    Driver& drv = Driver::get();
};

// ---- Get ----

struct GetCase {
    const char* label;
    Bytes answer;
    std::uint64_t delayMs;  // after the acknowledge
    int result;
    std::string console;
    // Either the erase command taken from the answer, or kUnchangedErase when the answer is
    // refused as a whole.
    int eraseAfter;
};

class GetAnswerTest : public IdentifyTest, public ::testing::WithParamInterface<GetCase> {};

// Feeds one acknowledge and one answer to stStatusGet(0x00), then checks the result, the console,
// the learned erase command and the exact driver calls.
TEST_P(GetAnswerTest, TestedByteByByte) {
    const GetCase& c = GetParam();
    drv.queueRx({kAck});
    // Queued apart from the acknowledge, so that the delay holds back only the answer.
    drv.queueRx(c.answer, c.delayMs);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stStatusGet(0x00), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
    EXPECT_EQ(eraseCmdType, c.eraseAfter);
    // The command goes out with its complement, 00 FF. The second read asks for 280 bytes, more
    // than any answer here holds, so it cannot finish early.
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_Write 00 FF", "FT_Read 1", "FT_Read 280"}));
    // the answer read always lasts the full read time-out
    EXPECT_EQ(drv.now(), 200u);
}

// This helper and the two after it take the answer by value, so the shared kGet44 stays intact for
// the other rows.
Bytes withByte(Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
}

Bytes without(Bytes b, std::size_t at) {
    b.erase(b.begin() + static_cast<long>(at));
    return b;
}

Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
    b.insert(b.begin() + static_cast<long>(at), value);
    return b;
}

// The good answer is 14 bytes long: the count 0x0b at index 0, the version at 1, the erase command
// at 8 and the closing acknowledge at 13. The rows below change it by these positions.
const Bytes kGet44 = getAnswer(0x22, 0x44);
const std::string kGetError = "*** Error response from CMD_GET! ***\n";

// The version is shown in decimal, 0x22 as 34 and 0xF1 as 241, and is not judged. The erase
// command may be 0x43 or 0x44. A change to any other byte tried here, or to the length, refuses
// the answer and dumps it. Removing index 12 leaves 13 bytes and inserting there gives 15. An
// answer due at 201 ms misses the 200 ms read, so the dump is empty.
INSTANTIATE_TEST_SUITE_P(
    Answers, GetAnswerTest,
    ::testing::Values(
        GetCase{"extendedErase", kGet44, 0, 0, "===== Bootloader version 34 =====\n", 0x44},
        GetCase{"erase", getAnswer(0x22, 0x43), 0, 0, "===== Bootloader version 34 =====\n", 0x43},
        GetCase{"versionNotTested", getAnswer(0xF1, 0x43), 0, 0,
                "===== Bootloader version 241 =====\n", 0x43},
        GetCase{"answerWithinTheTimeout", kGet44, 150, 0, "===== Bootloader version 34 =====\n",
                0x44},
        GetCase{"oneCommandLess", without(kGet44, 12), 0, -1,
                kGetError + "Return from command 0:    len=13\n"
                            "0x00: 0b 22 00 01 02 11 21 31 - 44 63 73 82 79\n",
                kUnchangedErase},
        GetCase{"oneCommandMore", with(kGet44, 12, 0xA1), 0, -1,
                kGetError + "Return from command 0:    len=15\n"
                            "0x00: 0b 22 00 01 02 11 21 31 - 44 63 73 82 a1 92 79\n",
                kUnchangedErase},
        GetCase{"erase45", withByte(kGet44, 8, 0x45), 0, -1,
                kGetError + "Return from command 0:    len=14\n"
                            "0x00: 0b 22 00 01 02 11 21 31 - 45 63 73 82 92 79\n",
                kUnchangedErase},
        GetCase{"countByte", withByte(kGet44, 0, 0x0C), 0, -1,
                kGetError + "Return from command 0:    len=14\n"
                            "0x00: 0c 22 00 01 02 11 21 31 - 44 63 73 82 92 79\n",
                kUnchangedErase},
        GetCase{"commandReplaced", withByte(kGet44, 5, 0x12), 0, -1,
                kGetError + "Return from command 0:    len=14\n"
                            "0x00: 0b 22 00 01 02 12 21 31 - 44 63 73 82 92 79\n",
                kUnchangedErase},
        GetCase{"nackAtTheEnd", withByte(kGet44, 13, kNack), 0, -1,
                kGetError + "Return from command 0:    len=14\n"
                            "0x00: 0b 22 00 01 02 11 21 31 - 44 63 73 82 92 1f\n",
                kUnchangedErase},
        GetCase{"answerAfterTheTimeout", kGet44, 201, -1,
                kGetError + "Return from command 0:    len=0\n", kUnchangedErase}),
    [](const ::testing::TestParamInfo<GetCase>& info) { return std::string(info.param.label); });

// ---- Get ID ----

struct GetIdCase {
    const char* label;
    Bytes answer;
    int result;
    std::string console;
    // Rows with a malformed answer expect kUnchangedLen. An unknown product expects 0, so the two
    // kinds of failure can be told apart.
    std::uint32_t flashLenAfter;
    std::uint32_t pageSizeAfter;
};

class GetIdAnswerTest : public IdentifyTest, public ::testing::WithParamInterface<GetIdCase> {};

// Checks the globals after failures too, because a recognised product that cannot be programmed
// still has its size recorded although the result is -1.
TEST_P(GetIdAnswerTest, FormatAndProductTable) {
    const GetIdCase& c = GetParam();
    drv.queueRx({kAck});
    drv.queueRx(c.answer);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stStatusGet(0x02), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
    EXPECT_EQ(flashLen, c.flashLenAfter);
    EXPECT_EQ(flashPageSize, c.pageSizeAfter);
    // 0xFD is the complement of 0x02. The answer read asks for 280 bytes, just as for Get.
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_Write 02 FD", "FT_Read 1", "FT_Read 280"}));
}

// A well-formed answer: the count 01, the high ID byte 04, the given low byte and the acknowledge.
Bytes idAnswer(std::uint8_t lo) {
    return {0x01, 0x04, lo, kAck};
}

std::string deviceLine(const char* lo) {
    return std::string("===== Device ID = 0x04  0x") + lo + " =====\n";
}

const std::string kIdError = "*** Error response from GET_ID! ***\n";

// The format is tested first: a wrong count, high byte, last byte or length gives the error dump
// and no device line. A well-formed answer prints the device line, and the product then decides
// the result. 0x10, 0x18, 0x20 and 0x40 are accepted; the other known products are refused with a
// message of their own, and 0x13 and 0x00 as unknown.
INSTANTIATE_TEST_SUITE_P(
    Products, GetIdAnswerTest,
    ::testing::Values(
        GetIdCase{"p410", idAnswer(0x10), 0, deviceLine("10"), 0x10000, 0x400},
        GetIdCase{"p412", idAnswer(0x12), -1,
                  deviceLine("12") + "***** Can't program low density devices. *****\n", 0x8000,
                  0x400},
        GetIdCase{"p414", idAnswer(0x14), -1,
                  deviceLine("14") + "***** Can't program high density devices. *****\n", 0x80000,
                  0x800},
        GetIdCase{"p418", idAnswer(0x18), 0, deviceLine("18"), 0x20000, 0x800},
        GetIdCase{"p420", idAnswer(0x20), 0, deviceLine("20"), 0x20000, 0x400},
        GetIdCase{"p428", idAnswer(0x28), -1,
                  deviceLine("28") + "***** Can't program High Density Value line devices. *****\n",
                  0x80000, 0x400},
        GetIdCase{"p430", idAnswer(0x30), -1,
                  deviceLine("30") + "***** Can't program XL-density devices. *****\n", 0x100000,
                  0x400},
        GetIdCase{"p440", idAnswer(0x40), 0, deviceLine("40"), 0x10000, 0x400},
        GetIdCase{"unknown413", idAnswer(0x13), -1,
                  deviceLine("13") + "***** Unknown device ID, can't program *****\n", 0, 0x400},
        GetIdCase{"unknown400", idAnswer(0x00), -1,
                  deviceLine("00") + "***** Unknown device ID, can't program *****\n", 0, 0x400},
        GetIdCase{"highByteNot04",
                  {0x01, 0x05, 0x10, kAck},
                  -1,
                  kIdError + "Return from command 2:    len=4\n0x00: 01 05 10 79\n",
                  kUnchangedLen,
                  0x400},
        GetIdCase{"countByteNot01",
                  {0x02, 0x04, 0x10, kAck},
                  -1,
                  kIdError + "Return from command 2:    len=4\n0x00: 02 04 10 79\n",
                  kUnchangedLen,
                  0x400},
        GetIdCase{"lastByteNotAck",
                  {0x01, 0x04, 0x18, kNack},
                  -1,
                  kIdError + "Return from command 2:    len=4\n0x00: 01 04 18 1f\n",
                  kUnchangedLen,
                  0x400},
        GetIdCase{"fiveBytes",
                  {0x01, 0x04, 0x18, kAck, 0x00},
                  -1,
                  kIdError + "Return from command 2:    len=5\n0x00: 01 04 18 79 00\n",
                  kUnchangedLen,
                  0x400},
        GetIdCase{"threeBytes",
                  {0x01, 0x04, 0x18},
                  -1,
                  kIdError + "Return from command 2:    len=3\n0x00: 01 04 18\n",
                  kUnchangedLen,
                  0x400},
        GetIdCase{"nothing",
                  {},
                  -1,
                  kIdError + "Return from command 2:    len=0\n",
                  kUnchangedLen,
                  0x400}),
    [](const ::testing::TestParamInfo<GetIdCase>& info) { return std::string(info.param.label); });

// A board with 2 KiB pages followed by one with 1 KiB pages in the same
// session: the second must not be erased with the first one's page size.
TEST_F(IdentifyTest, PageSizeFollowsEachProcessor) {
    // The acknowledge and the answer can share one queue entry, because the first read takes a
    // single byte and leaves the rest for the second.
    drv.queueRx({kAck, 0x01, 0x04, 0x18, kAck});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stStatusGet(0x02), 0);
    EXPECT_EQ(flashPageSize, 0x800u);
    drv.queueRx({kAck, 0x01, 0x04, 0x20, kAck});
    EXPECT_EQ(stStatusGet(0x02), 0);
    EXPECT_EQ(flashLen, 0x20000u);
    EXPECT_EQ(flashPageSize, 0x400u);
    // 0x13 is not in the product table. The flash length drops to 0, so the length of the board
    // before it does not linger.
    drv.queueRx({kAck, 0x01, 0x04, 0x13, kAck});
    EXPECT_EQ(stStatusGet(0x02), -1);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(flashLen, 0u);
    EXPECT_EQ(flashPageSize, 0x400u) << "an unknown processor leaves it";
}

// A refused command must end the exchange, since waiting for an answer would only use up the read
// time-out.
TEST_F(IdentifyTest, CommandNotAcknowledgedReadsNoAnswer) {
    drv.queueRx({kNack});
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stStatusGet(0x00), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Looking for ACK from stCmdSend, got 31!\n"
              "Failed ACK from stCmdSend  (0).\n"
              "Bytes returned from stCheckAck (ftStatus=0):    len=0\n");
    // Reads for the acknowledge ask for one byte, so a size of 1 throughout proves that the
    // 280-byte answer read never took place.
    for (const auto& r : drv.callsOf("FT_Read")) EXPECT_EQ(r.args[0], 1u);
    EXPECT_EQ(eraseCmdType, kUnchangedErase);
}

// When the write fails there is nothing to wait for, so not even the acknowledge is read.
TEST_F(IdentifyTest, CommandNotWrittenReadsNothing) {
    drv.failNext(fake::Fn::Write, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stStatusGet(0x02), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*** Failed to write command 2 to FTDI ***\n");
    EXPECT_TRUE(drv.callsOf("FT_Read").empty());
}

// Get (0x00) and Get ID (0x02): the acknowledge comes, the read of the
// answer fails in the driver.
class AnswerReadErrorTest : public IdentifyTest, public ::testing::WithParamInterface<int> {};

// Unlike a malformed answer, a driver error prints nothing, so the return value is the only sign
// of it.
TEST_P(AnswerReadErrorTest, DriverErrorOnTheAnswerReadIsSilent) {
    const int cmd = GetParam();
    drv.queueRx({kAck});
    // A valid answer is waiting, so the failure can come only from the read itself.
    drv.queueRx(cmd == 0 ? kGet44 : idAnswer(0x10));
    // Lets one read pass, the one for the acknowledge, and fails the next.
    drv.failLater(fake::Fn::Read, FT_IO_ERROR, 1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stStatusGet(cmd), -1) << cmd;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << cmd;
    // Exactly two reads: the failed one is not tried again.
    EXPECT_EQ(drv.callsOf("FT_Read").size(), 2u) << cmd;
    // Both globals are checked for both commands, though each command sets only one of them on
    // success.
    EXPECT_EQ(eraseCmdType, kUnchangedErase);
    EXPECT_EQ(flashLen, kUnchangedLen);
}

INSTANTIATE_TEST_SUITE_P(Commands, AnswerReadErrorTest, ::testing::Values(0x00, 0x02),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0x00 ? "get" : "getId");
                         });

}  // namespace
