// Flash erase and write: page against mass erase, both erase commands'
// frames, page numbers for both page sizes, the range refusal, the 256-byte
// Write Memory blocks, and every failure row with its messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "boot_rom.h"
#include "comdata.h"
#include "stloadbin.h"

namespace {

using namespace sttest;

// Gives one string per driver write, so a command and the frame after it compare as two separate
// entries and a merged or split write shows up as a mismatch.
std::vector<std::string> writeTexts() {
    std::vector<std::string> out;
    for (const Bytes& w : writes()) out.push_back(hex(w));
    return out;
}

// Processors as identification leaves them, with a bootloader that answers.
constexpr Product k64K = kProduct410;
// This and the next processor both have 0x20000 bytes of flash and differ in page size, 1 KiB here
// and 2 KiB below. The same offset therefore gives different page numbers: 0x1F000 is page 124
// here and page 62 there.
constexpr Product k128K = kProduct420;
constexpr Product k128K2K = kProduct418;

// Each test must call use() before it erases or programs, since SetUp() only resets the programmer
// and installs no boot ROM.
class FlashTest : public ::testing::Test {
  protected:
    void SetUp() override { resetProgrammer(); }
    // Sets the three globals directly, so the tests need no identification exchange first. The
    // erase command goes both to the global and to the simulated ROM, which must agree, or the ROM
    // would be sent an erase command it was not built for. The returned reference holds until the
    // next use() or the end of the test.
    BootRom& use(const Product& p, std::uint8_t eraseCmd) {
        flashLen = p.flashSize;
        flashPageSize = p.pageSize;
        eraseCmdType = eraseCmd;
        rom_ = std::make_unique<BootRom>(p, eraseCmd);
        rom_->install();
        return *rom_;
    }
    Driver& drv = Driver::get();
    // Owns the ROM for the whole test, because use() hands out only a reference to it.
    std::unique_ptr<BootRom> rom_;
};

// ---- erase ----

struct EraseCase {
    // Becomes the suffix of the test's name, so it must be unique within the table and made of
    // letters, digits and underscores.
    const char* label;
    Product processor;
    std::uint8_t eraseCmd;
    // Both ends of the range are offsets from the start of flash, not bus addresses, and the end
    // is inclusive: 0 to 1024 touches pages 0 and 1, 0 to 1023 only page 0.
    std::uint32_t s;
    std::uint32_t e;
    int result;
    // Writes in the order sent, a command and then its frame for each page; empty when the range
    // is refused.
    std::vector<std::string> writes;
    std::string console;
};

class EraseTest : public FlashTest, public ::testing::WithParamInterface<EraseCase> {};

// Compares the frames as well as the result, because a wrong page number or checksum can hide
// behind a return value of 0.
TEST_P(EraseTest, FramesProgressAndResult) {
    const EraseCase& c = GetParam();
    BootRom& rom = use(c.processor, c.eraseCmd);
    std::fill(rom.flash.begin(), rom.flash.end(), 0x00);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stEraseRange(c.s, c.e), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
    EXPECT_EQ(writeTexts(), c.writes);
    EXPECT_FALSE(rom.protocolError);
}

// A page frame holds a count less one, the page number and the XOR of those bytes. Command 0x43
// uses single bytes: 0x5A0 / 0x400 is page 1, hence 00 01 01. Command 0x44 uses two-byte fields:
// 0x1F000 / 0x400 is 124, hence 00 00 00 7C 7C. A mass erase is expected once the range touches
// both the first and the last page, even partly: 0xFC00 is the first byte of page 63 on the 64K
// part. An end at or past flashLen gives -1 with nothing sent or printed.
INSTANTIATE_TEST_SUITE_P(
    Ranges, EraseTest,
    ::testing::Values(EraseCase{"firstPageOnly",
                                k128K,
                                0x44,
                                0,
                                1023,
                                0,
                                {"44 BB", "00 00 00 00 00"},
                                "\r===== Erasing sector 0...\n"},
                      EraseCase{"twoPages",
                                k128K,
                                0x43,
                                0,
                                1027,
                                0,
                                {"43 BC", "00 00 00", "43 BC", "00 01 01"},
                                "\r===== Erasing sector 0...\r===== Erasing sector 1...\n"},
                      EraseCase{"lastOffsetOpensAPage",
                                k128K,
                                0x43,
                                0,
                                1024,
                                0,
                                {"43 BC", "00 00 00", "43 BC", "00 01 01"},
                                "\r===== Erasing sector 0...\r===== Erasing sector 1...\n"},
                      EraseCase{"startInsideAPage",
                                k64K,
                                0x43,
                                0x5A0,
                                0x5A3,
                                0,
                                {"43 BC", "00 01 01"},
                                "\r===== Erasing sector 1...\n"},
                      EraseCase{"calibrationSmall",
                                k128K,
                                0x44,
                                0x1F000,
                                0x1F3FF,
                                0,
                                {"44 BB", "00 00 00 7C 7C"},
                                "\r===== Erasing sector 124...\n"},
                      EraseCase{"calibrationLong",
                                k128K,
                                0x44,
                                0x1F000,
                                0x1F403,
                                0,
                                {"44 BB", "00 00 00 7C 7C", "44 BB", "00 00 00 7D 7D"},
                                "\r===== Erasing sector 124...\r===== Erasing sector 125...\n"},
                      EraseCase{"calibration2KPages",
                                k128K2K,
                                0x43,
                                0x1F000,
                                0x1F7FF,
                                0,
                                {"43 BC", "00 3E 3E"},
                                "\r===== Erasing sector 62...\n"},
                      EraseCase{"lastPage",
                                k128K2K,
                                0x44,
                                0x1F800,
                                0x1FFFF,
                                0,
                                {"44 BB", "00 00 00 3F 3F"},
                                "\r===== Erasing sector 63...\n"},
                      EraseCase{"massErase",
                                k64K,
                                0x43,
                                0,
                                0xFC00,
                                0,
                                {"43 BC", "FF 00"},
                                "===== Erasing entire FLASH...\n"},
                      EraseCase{"massExtendedErase",
                                k128K,
                                0x44,
                                0,
                                0x1FFFF,
                                0,
                                {"44 BB", "FF FF 00"},
                                "===== Erasing entire FLASH...\n"},
                      EraseCase{"massFromInsideTheFirstPage",
                                k128K2K,
                                0x44,
                                0x7FC,
                                0x1F800,
                                0,
                                {"44 BB", "FF FF 00"},
                                "===== Erasing entire FLASH...\n"},
                      EraseCase{"calibrationOn64K", k64K, 0x44, 0x1F000, 0x1F7FF, -1, {}, ""},
                      EraseCase{"endAtFlashLen", k64K, 0x44, 0, 0x10000, -1, {}, ""},
                      EraseCase{"startAtFlashLen", k64K, 0x44, 0x10000, 0x10003, -1, {}, ""}),
    [](const ::testing::TestParamInfo<EraseCase>& info) { return std::string(info.param.label); });

// 0xFBFF is the last byte of page 62, since 62 * 0x400 + 0x3FF = 0xFBFF. Page 63 stays outside the
// range, so a mass erase here would destroy data the caller wanted to keep.
TEST_F(FlashTest, RangeJustShortOfTheLastPageErasesPageByPage) {
    BootRom& rom = use(k64K, 0x44);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stEraseRange(0, 0xFBFF), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rom.massErases, 0);
    ASSERT_EQ(rom.erasedPages.size(), 63u);
    // Checks the order as well as the count, so a skipped page cannot be masked by one erased
    // twice.
    for (unsigned k = 0; k < 63; ++k) EXPECT_EQ(rom.erasedPages[k], k);
    // The expected text is 28 characters long, counting the carriage return and the newline, so
    // this position means that the output ends with it.
    EXPECT_EQ(out.rfind("\r===== Erasing sector 62...\n"), out.size() - 28);
}

// The counterpart at the low end: 0x400 opens page 1, so pages 1 to 63 go one by one and page 0
// must survive.
TEST_F(FlashTest, RangeFromThePageAfterTheFirstIsNoMassErase) {
    BootRom& rom = use(k64K, 0x43);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stEraseRange(0x400, 0xFFFF), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rom.massErases, 0);
    EXPECT_EQ(rom.erasedPages.size(), 63u);
    EXPECT_EQ(rom.erasedPages.front(), 1u);
    EXPECT_EQ(rom.erasedPages.back(), 63u);
}

// ---- erase failures ----

enum class Fault { kNackCommand, kWriteError, kShortWrite, kNackFrame };

// One row describes one fault in either kind of erase. Page rows run over pages 4 to 6, so a
// message that named the loop index instead of the page number would be caught.
struct EraseFailCase {
    const char* label;
    std::uint8_t eraseCmd;
    // Mass rows keep failingPage at 0, because the one command and the one frame are each the
    // first of their kind.
    bool mass;
    int failingPage;  // page erase: which of pages 4, 5, 6 fails (0, 1, 2)
    Fault fault;
    std::string consoleTail;  // after the progress texts
};

class EraseFailTest : public FlashTest, public ::testing::WithParamInterface<EraseFailCase> {};

// Builds the text for a refusal with nothing behind it. The 31 is decimal for the NACK byte 0x1F,
// the (0) is a good driver status, and len=0 says that no further bytes were waiting.
std::string nackAndSilence(const char* waiter) {
    return std::string("Looking for ACK from ") + waiter + ", got 31!\nFailed ACK from " + waiter +
           "  (0).\nBytes returned from stCheckAck (ftStatus=0):    len=0\n";
}

// Places the fault at an exact point in the exchange, then checks that the messages fit it and
// that no later page is touched.
TEST_P(EraseFailTest, MessagesAndMinusOne) {
    const EraseFailCase& c = GetParam();
    BootRom& rom = use(k64K, c.eraseCmd);
    // Pages before the failing one take two writes each. With failingPage 1, pages 4 and 5 are
    // involved and two writes pass before the failing page begins.
    const int writesBefore = c.mass ? 0 : 2 * c.failingPage;  // command and frame per page
    switch (c.fault) {
        case Fault::kNackCommand:
            // The second argument counts occurrences of the step from zero, so 2 refuses the
            // command for the third page, page 6.
            rom.nackAt(BootRom::kEraseCmd, c.failingPage);
            break;
        case Fault::kNackFrame:
            rom.nackAt(BootRom::kErase, c.failingPage);
            break;
        case Fault::kWriteError:
            // The extra one lets the failing page's command through, so that its frame is hit.
            // With failingPage 1, three writes succeed and the fourth fails.
            drv.failLater(fake::Fn::Write, FT_IO_ERROR, writesBefore + 1);
            break;
        case Fault::kShortWrite:
            // Lets the same writes pass as in the case above. A limit of 1000 is longer than any
            // erase write, so these go out whole, and the limit of 1 then cuts the frame.
            for (int i = 0; i <= writesBefore; ++i) drv.shortWriteNext(1000);
            drv.shortWriteNext(1);
            break;
    }
    std::string progress;
    if (c.mass) {
        progress = "===== Erasing entire FLASH...";
    } else {
        // The failing page is part of the expected progress, because its text is printed before
        // its command goes out.
        progress = erasingProgress(4, 4 + c.failingPage);
    }
    ::testing::internal::CaptureStdout();
    // 0x1000 is the start of page 4 and 0x1BFF the last byte of page 6. The range touches neither
    // the first nor the last page, so it stays a page erase.
    EXPECT_EQ(c.mass ? stEraseRange(0, 0xFFFF) : stEraseRange(0x1000, 0x1BFF), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), progress + c.consoleTail);
    // nothing follows the failure
    EXPECT_EQ(rom.erasedPages.size(), static_cast<std::size_t>(c.mass ? 0 : c.failingPage));
}

// The number in brackets is the driver status: 4 for FT_IO_ERROR, 0 when the driver reports
// success but took too few bytes, which must count as a failure too. A refused command leaves only
// the acknowledge messages, while a refused frame adds a line that names the page, 4 + 1 = 5 or 4
// + 2 = 6.
INSTANTIATE_TEST_SUITE_P(
    Faults, EraseFailTest,
    ::testing::Values(
        EraseFailCase{"pageCommandNack", 0x44, false, 0, Fault::kNackCommand,
                      nackAndSilence("stCmdSend")},
        EraseFailCase{"pageFrameError", 0x43, false, 1, Fault::kWriteError,
                      "\n*** Failed to send erase sector command to FTDI (4) ***\n"},
        EraseFailCase{"pageFrameShort", 0x44, false, 0, Fault::kShortWrite,
                      "\n*** Failed to send erase sector command to FTDI (0) ***\n"},
        EraseFailCase{"pageNackNamesThePage43", 0x43, false, 1, Fault::kNackFrame,
                      nackAndSilence("stErase2") +
                          "\n***** Failed to get ACK from erase sector 5 command! *****\n"},
        EraseFailCase{"pageNackNamesThePage44", 0x44, false, 2, Fault::kNackFrame,
                      nackAndSilence("stErase2") +
                          "\n***** Failed to get ACK from erase sector 6 command! *****\n"},
        EraseFailCase{"massCommandNack", 0x43, true, 0, Fault::kNackCommand,
                      nackAndSilence("stCmdSend")},
        EraseFailCase{"massFrameError", 0x44, true, 0, Fault::kWriteError,
                      "\n***** Failed to send bulk erase command to FTDI (4) ***\n"},
        EraseFailCase{"massFrameShort", 0x43, true, 0, Fault::kShortWrite,
                      "\n***** Failed to send bulk erase command to FTDI (0) ***\n"},
        EraseFailCase{"massNack", 0x44, true, 0, Fault::kNackFrame,
                      nackAndSilence("stErase1") +
                          "\n***** Failed to get ACK from bulk erase command! *****\n"}),
    [](const ::testing::TestParamInfo<EraseFailCase>& info) {
        return std::string(info.param.label);
    });

// ---- write ----

class ProgramTest : public FlashTest {
  protected:
    void SetUp() override {
        // The reset comes first, so that it cannot disturb the pattern laid down below.
        FlashTest::SetUp();
        // The i >> 8 term makes the blocks differ. Since 7 * 256 is a multiple of 256, i * 7 alone
        // would repeat in every block, and a block sent from the wrong offset would go unnoticed.
        for (std::size_t i = 0; i < 0x2000; ++i)
            loadImage[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    }
};

// 1000 bytes split into three blocks of 256 and one of 232. Each block takes three writes,
// command, address and data, which makes the 12 expected below.
TEST_F(ProgramTest, ThousandBytesAreFourBlocks) {
    BootRom& rom = use(k128K, 0x44);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stProgram(kFlashBase, 1000), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\r===== Programming location 0x8000000..."
              "\r===== Programming location 0x8000100..."
              "\r===== Programming location 0x8000200..."
              "\r===== Programming location 0x8000300...\n");
    const std::vector<Bytes> w = writes();
    ASSERT_EQ(w.size(), 12u);
    // The fifth byte is the XOR of the four address bytes: 08 ^ 00 ^ 01 ^ 00 = 09.
    const std::vector<std::string> addresses{"08 00 00 00 08", "08 00 01 00 09", "08 00 02 00 0A",
                                             "08 00 03 00 0B"};
    // A data write adds a count byte and a checksum to the payload: 256 + 2 = 258 and 232 + 2 =
    // 234.
    const std::vector<std::size_t> lengths{258, 258, 258, 234};
    for (std::size_t b = 0; b < 4; ++b) {
        EXPECT_EQ(hex(w[3 * b]), "31 CE") << b;
        EXPECT_EQ(hex(w[3 * b + 1]), addresses[b]) << b;
        const Bytes& block = w[3 * b + 2];
        ASSERT_EQ(block.size(), lengths[b]) << b;
        EXPECT_EQ(block[0], lengths[b] - 3) << b;  // N - 1
        EXPECT_TRUE(Bytes(block.begin() + 1, block.end() - 1) ==
                    Bytes(loadImage + 256 * b, loadImage + 256 * b + block.size() - 2))
            << b;
        // The checksum is the XOR of the bytes before it, so the XOR over the whole write,
        // checksum included, must come to zero.
        std::uint8_t x = 0;
        for (std::uint8_t v : block) x ^= v;
        EXPECT_EQ(x, 0) << "checksum of block " << b;
    }
    EXPECT_EQ(rom.blocksWritten, 4);
    EXPECT_TRUE(Bytes(rom.flash.begin(), rom.flash.begin() + 1000) ==
                Bytes(loadImage, loadImage + 1000));
    // The byte just behind the image still reads as erased, so the short last block was not filled
    // up to 256.
    EXPECT_EQ(rom.flash[1000], 0xFF);
    EXPECT_FALSE(rom.protocolError);
}

// A length that is a multiple of 256 must not be followed by an empty block. The count byte also
// reaches its highest value here, 255 for 256 bytes.
TEST_F(ProgramTest, ExactlyOneBlock) {
    BootRom& rom = use(k64K, 0x43);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stProgram(kFlashBase, 256), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\r===== Programming location 0x8000000...\n");
    ASSERT_EQ(writes().size(), 3u);
    EXPECT_EQ(writes()[2].size(), 258u);
    EXPECT_EQ(writes()[2][0], 0xFF);
    EXPECT_EQ(rom.blocksWritten, 1);
}

// The target address moves but the source does not: data is taken from loadImage[0], not from
// loadImage[0x1F000].
TEST_F(ProgramTest, CalibrationAddressWritesTheImageFromItsStart) {
    BootRom& rom = use(k128K, 0x44);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stProgram(kFlashBase + 0x1F000, 8), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\r===== Programming location 0x801f000...\n");
    // 08 ^ 01 ^ F0 ^ 00 = F9.
    EXPECT_EQ(hex(writes()[1]), "08 01 F0 00 F9");
    EXPECT_EQ(writes()[2][0], 7);
    EXPECT_TRUE(Bytes(rom.flash.begin() + 0x1F000, rom.flash.begin() + 0x1F008) ==
                Bytes(loadImage, loadImage + 8));
}

// Zero is a valid length, not an illegal one: it succeeds without any driver call.
TEST_F(ProgramTest, LengthZeroPrintsOnlyTheNewline) {
    use(k64K, 0x44);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stProgram(kFlashBase, 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
    EXPECT_TRUE(drv.calls().empty());
}

struct IllegalCase {
    std::uint32_t address;
    std::uint32_t length;
    // The message prints both numbers in decimal, so kFlashBase appears as 134217728 and 0x1234 as
    // 4660.
    std::string console;
};

class ProgramIllegalTest : public ProgramTest, public ::testing::WithParamInterface<IllegalCase> {};

TEST_P(ProgramIllegalTest, RefusedBeforeAnyWrite) {
    use(k64K, 0x44);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stProgram(GetParam().address, GetParam().length), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().console);
    // Checks every driver call, reads included, so the refusal has to come before the exchange
    // starts.
    EXPECT_TRUE(drv.calls().empty());
}

// 1001 and 2 are not multiples of 4. 0x10004 is one, but exceeds the 0x10000 bytes of this
// processor. The last row shows that the message repeats the address as given, without adding the
// flash base.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ProgramIllegalTest,
    ::testing::Values(
        IllegalCase{kFlashBase, 1001, "Illegal address, len for program (134217728, 1001)\n"},
        IllegalCase{kFlashBase, 2, "Illegal address, len for program (134217728, 2)\n"},
        IllegalCase{kFlashBase, 0x10004, "Illegal address, len for program (134217728, 65540)\n"},
        IllegalCase{0x1234, 0x10004, "Illegal address, len for program (4660, 65540)\n"}));

// The upper limit is inclusive: a length equal to flashLen passes and gives 0x10000 / 256 = 256
// blocks.
TEST_F(ProgramTest, WholeFlashLengthIsAccepted) {
    BootRom& rom = use(k64K, 0x44);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stProgram(kFlashBase, 0x10000), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(rom.blocksWritten, 256);
}

// ---- write failures ----

struct ProgramFailCase {
    const char* label;
    BootRom::Step nackStep;  // kStepCount: a write fault instead
    // Looked at only when nackStep is kStepCount; false then means a driver error on the data
    // write.
    bool shortWrite;
    std::string consoleTail;
};

class ProgramFailTest : public ProgramTest,
                        public ::testing::WithParamInterface<ProgramFailCase> {};

// The second block fails; the first is in flash, nothing follows.
TEST_P(ProgramFailTest, SecondBlockFails) {
    const ProgramFailCase& c = GetParam();
    BootRom& rom = use(k128K, 0x44);
    if (c.nackStep != BootRom::kStepCount) {
        // Index 1 is the second occurrence of the step, and thus the second block.
        rom.nackAt(c.nackStep, 1);
    } else if (c.shortWrite) {
        // Five writes pass whole: three for the first block, then the command and address of the
        // second. The sixth, its data, loses just one of its 258 bytes, which must be enough to
        // fail.
        for (int i = 0; i < 5; ++i) drv.shortWriteNext(1000);
        drv.shortWriteNext(257);
    } else {
        // The same five writes pass, and the sixth returns the driver error.
        drv.failLater(fake::Fn::Write, FT_IO_ERROR, 5);
    }
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stProgram(kFlashBase, 1000), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\r===== Programming location 0x8000000..."
              "\r===== Programming location 0x8000100..." +
                  c.consoleTail);
    EXPECT_EQ(rom.blocksWritten, 1);
    // Three writes belong to the first block. The second adds one when its command is refused, two
    // when its address is, and three when the fault lies in or after its data.
    EXPECT_EQ(writes().size(), c.nackStep == BootRom::kWriteCmd  ? 4u
                               : c.nackStep == BootRom::kAddress ? 5u
                                                                 : 6u);
}

// Only a refusal of the data names the address, 0x8000100 for the second block. Refused commands
// and addresses show just the acknowledge messages of the function that waited.
INSTANTIATE_TEST_SUITE_P(
    Faults, ProgramFailTest,
    ::testing::Values(
        ProgramFailCase{"commandNack", BootRom::kWriteCmd, false, nackAndSilence("stCmdSend")},
        ProgramFailCase{"addressNack", BootRom::kAddress, false, nackAndSilence("stAddrSend")},
        ProgramFailCase{"blockError", BootRom::kStepCount, false,
                        "\n*** Failed to send write memory command to FTDI (4) ***\n"},
        ProgramFailCase{"blockShort", BootRom::kStepCount, true,
                        "\n*** Failed to send write memory command to FTDI (0) ***\n"},
        ProgramFailCase{
            "blockNack", BootRom::kData, false,
            nackAndSilence("stProgram") +
                "\n***** Failed to get ACK from write memory at address 0x8000100! *****\n"}),
    [](const ::testing::TestParamInfo<ProgramFailCase>& info) {
        return std::string(info.param.label);
    });

}  // namespace
