// The ROM bootloader against AN3155's command sequences, on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>

#include "converter_eeprom.h"
#include "host.h"
#include "option_bytes.h"

namespace {

using simtest::Bytes;
using simtest::Host;

// Steps by 7 and cuts to 8 bits: seed 1 gives 1, 8, 15 and so on. As 7 is odd, any 256 bytes in a
// row all differ, so a shifted or dropped byte within a block shows up.
Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// Opens the port and enters the bootloader before each test, so a test body starts where a command
// byte is expected. The default product 0x420 has 0x20000 bytes of flash in 128 pages of 0x400.
class Loader : public ::testing::Test {
  protected:
    explicit Loader(std::uint32_t product = 0x420) : h(simtest::virtualConfig(product)) {}
    void SetUp() override {
        ASSERT_EQ(h.openTerminal(), FT_OK);
        ASSERT_TRUE(h.enterLoader());
    }
    // Erase with the 0x43 form: pages, or global when empty.
    bool erase43(const Bytes& pages) {
        // A command is its code followed by the complement: 0x43 ^ 0xFF = 0xBC. The page list may
        // follow only after the ACK.
        h.write(Bytes{0x43, 0xBC});
        if (!h.ack())
            return false;
        if (pages.empty()) {
            // 0xFF in place of a count asks for a global erase, with 0x00 as its fixed check byte.
            h.write(Bytes{0xFF, 0x00});
        } else {
            // The count goes out less one: pages 0 and 1 give 01 00 01 and the XOR 00. The list
            // can hold at most 255 pages, since 256 would turn the count into the 0xFF of a global
            // erase.
            Bytes frame{static_cast<std::uint8_t>(pages.size() - 1)};
            frame.insert(frame.end(), pages.begin(), pages.end());
            h.write(Host::withXor(frame));
        }
        // This second ACK comes after the erase is done, so its wait includes the flash time.
        return h.ack();
    }
    Host h;
};

// erase is the code of the erase command that the product offers, 0x43 or 0x44; version is its
// bootloader version.
struct ProductCase {
    std::uint32_t id;
    std::uint8_t erase;
    std::uint8_t version;
};

class GetAnswers : public ::testing::TestWithParam<ProductCase> {};

TEST_P(GetAnswers, GetGetVersionAndGetIdFollowAn3155) {
    const ProductCase& p = GetParam();
    Host h(simtest::virtualConfig(p.id));
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_TRUE(h.enterLoader());
    // 0x0B is the number of bytes that follow, less one: the version and eleven command codes make
    // 12. The closing 0x79 is not counted.
    EXPECT_EQ(h.command(0x00), (Bytes{0x79, 0x0B, p.version, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31,
                                      p.erase, 0x63, 0x73, 0x82, 0x92, 0x79}));
    EXPECT_EQ(h.command(0x01), (Bytes{0x79, p.version, 0x00, 0x00, 0x79}));
    // The product ID comes high byte first, after its own count less one: 0x420 is sent as 01 04
    // 20.
    EXPECT_EQ(h.command(0x02), (Bytes{0x79, 0x01, static_cast<std::uint8_t>(p.id >> 8),
                                      static_cast<std::uint8_t>(p.id), 0x79}));
}

// Only 0x440 has Extended Erase (0x44) in its list, in the place where the others have 0x43.
INSTANTIATE_TEST_SUITE_P(
    Products, GetAnswers,
    ::testing::Values(ProductCase{0x410, 0x43, 0x22}, ProductCase{0x412, 0x43, 0x22},
                      ProductCase{0x414, 0x43, 0x22}, ProductCase{0x418, 0x43, 0x22},
                      ProductCase{0x420, 0x43, 0x22}, ProductCase{0x428, 0x43, 0x22},
                      ProductCase{0x430, 0x43, 0x22}, ProductCase{0x440, 0x44, 0x31}));

TEST(ProductTable, SizesOfTheIdentificationTable) {
    struct Row {
        std::uint32_t id, flash, page;
    };
    // Flash and page sizes are in bytes: 0x410 has 0x10000 / 0x400 = 64 pages.
    const Row rows[] = {{0x410, 0x10000, 0x400},  {0x412, 0x8000, 0x400},  {0x414, 0x80000, 0x800},
                        {0x418, 0x20000, 0x800},  {0x420, 0x20000, 0x400}, {0x428, 0x80000, 0x400},
                        {0x430, 0x100000, 0x400}, {0x440, 0x10000, 0x400}};
    for (const Row& r : rows) {
        const sim::ProductInfo* p = sim::findProduct(r.id);
        // ASSERT, not EXPECT, because the next lines dereference the pointer.
        ASSERT_NE(p, nullptr) << std::hex << r.id;
        EXPECT_EQ(p->flashSize, r.flash) << std::hex << r.id;
        EXPECT_EQ(p->pageSize, r.page) << std::hex << r.id;
    }
    // An ID that is not in the table yields a null pointer, which callers have to check.
    EXPECT_EQ(sim::findProduct(0x413), nullptr);
}

// Command frames that the bootloader must refuse, each followed by a Get
// ID that must still work: a NACK leaves the bootloader ready for the next
// command.
class RefusedFrames : public Loader, public ::testing::WithParamInterface<Bytes> {};

TEST_P(RefusedFrames, NackThenReadyForTheNextCommand) {
    h.write(GetParam());
    // Asks for 16 bytes where one is expected, so that a second NACK or a stray byte would fail
    // the test.
    EXPECT_EQ(h.read(16), Bytes{0x1F});
    EXPECT_EQ(h.command(0x02), (Bytes{0x79, 0x01, 0x04, 0x20, 0x79}));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RefusedFrames,
    ::testing::Values(Bytes{0x00, 0x00},    // complement missing
                      Bytes{0x02, 0xFC},    // wrong complement
                      Bytes{0x7F, 0x00},    // a second sync byte is only a command byte
                      Bytes{0x7F, 0x80},    // ... and no command has that code
                      Bytes{0x44, 0xBB},    // Extended Erase on an F1 part
                      Bytes{0x55, 0xAA}));  // no such command

TEST_F(Loader, EraseWriteReadBackWithErase43) {
    Bytes data = pattern(256);
    // Both pages are erased in one command: the first write goes to page 0, the second to page 1
    // at 0x400.
    ASSERT_TRUE(erase43({0, 1}));
    ASSERT_TRUE(h.writeMemory(sim::kFlashBase, data));
    ASSERT_TRUE(h.writeMemory(sim::kFlashBase + 0x400, pattern(8, 9)));
    EXPECT_EQ(h.readMemory(sim::kFlashBase, 256), data);
    std::vector<std::uint8_t> flash = h.inst->flash();
    EXPECT_TRUE(Bytes(flash.begin(), flash.begin() + 256) == data);
    EXPECT_EQ(Bytes(flash.begin() + 0x400, flash.begin() + 0x408), pattern(8, 9));
    // The byte right after the 256-byte block must still be erased, so the write did not run over
    // its end.
    EXPECT_EQ(flash[256], 0xFF);
    auto log = h.inst->bootloaderLog();
    ASSERT_FALSE(log.empty());
    // The last command sent was the Read Memory (0x11) above; flash() looks into the instrument
    // directly and sends none.
    EXPECT_EQ(log.back().cmd, 0x11);
}

TEST_F(Loader, WholeFlashMassEraseWriteReadBackAndItsTime) {
    // Fills the flash with other data first, so that the writes succeed only if the mass erase
    // really cleared it.
    h.inst->loadFlash(0, pattern(0x20000, 77));
    ASSERT_TRUE(erase43({}));
    Bytes image = pattern(0x20000, 3);
    // Taken after the erase, so only the writes are timed.
    std::uint64_t start = h.inst->nowUs();
    for (std::uint32_t at = 0; at < image.size(); at += 256) {
        ASSERT_TRUE(h.writeMemory(sim::kFlashBase + at,
                                  Bytes(image.begin() + at, image.begin() + at + 256)))
            << at;
    }
    std::uint64_t took = h.inst->nowUs() - start;
    // Each of the 512 blocks: 2 + 5 + 258 bytes from the host and three
    // ACKs, 11 bits each at 115200 baud; 128 half-words of 52.5 us; and the
    // 2 ms latency timer before the host sees each ACK.
    const std::uint64_t perBlock = 268u * 11u * 1000000u / 115200u + 128u * 52u + 3u * 2000u;
    // In whole microseconds a block is 25590 + 6656 + 6000 = 38246, about 19.6 s of virtual time
    // for all 512. The half-words are counted at 52 us here; the missing 0.5 us each make 64 us a
    // block, which the 100 us of slack in the upper bound covers.
    EXPECT_GE(took, 512u * perBlock);
    EXPECT_LT(took, 512u * (perBlock + 100u));
    Bytes back;
    for (std::uint32_t at = 0; at < image.size(); at += 256) {
        Bytes chunk = h.readMemory(sim::kFlashBase + at, 256);
        back.insert(back.end(), chunk.begin(), chunk.end());
    }
    // The image is compared twice, as read over the serial line and as held in the instrument, so
    // an error in Read Memory cannot hide one in the writes.
    EXPECT_TRUE(back == image);
    EXPECT_TRUE(h.inst->flash() == image);
}

// The F1's flash controller (PM0075): 0x0000 goes over any half-word; any
// other value over a half-word that is not erased is not written, and the
// bootloader acknowledges the block all the same: only a read shows it.
TEST_F(Loader, WriteOverCellsNotErasedProgramsHalfWordsAsTheF1Does) {
    ASSERT_TRUE(erase43({}));
    ASSERT_TRUE(h.writeMemory(sim::kFlashBase + 0x100, Bytes{1, 2, 3, 4}));
    // Zeros over programmed half-words: written.
    EXPECT_TRUE(h.writeMemory(sim::kFlashBase + 0x100, Bytes{0, 0, 0, 0}));
    EXPECT_EQ(h.readMemory(sim::kFlashBase + 0x100, 4), (Bytes{0, 0, 0, 0}));
    // A block half over erased, half over programmed cells: the erased
    // half-words take it, the programmed ones keep their zeros.
    EXPECT_TRUE(h.writeMemory(sim::kFlashBase + 0xFC, Bytes{5, 6, 7, 8, 9, 10, 0, 0}));
    EXPECT_EQ(h.readMemory(sim::kFlashBase + 0xFC, 8), (Bytes{5, 6, 7, 8, 0, 0, 0, 0}));
    // Other values over a programmed half-word leave it as it was.
    EXPECT_TRUE(h.writeMemory(sim::kFlashBase + 0xFC, Bytes{0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(h.readMemory(sim::kFlashBase + 0xFC, 4), (Bytes{0, 0, 7, 8}));
    // After a page erase the cells take new data.
    ASSERT_TRUE(erase43({0}));
    EXPECT_TRUE(h.writeMemory(sim::kFlashBase + 0x100, Bytes{9, 9, 9, 9}));
    EXPECT_EQ(h.readMemory(sim::kFlashBase + 0x100, 4), (Bytes{9, 9, 9, 9}));
}

// The flash size register gives the part's flash in KiB, a half-word.
TEST(LoaderRegisters, FlashSizeRegisterReadsTheFlashInKiB) {
    struct Case {
        std::uint32_t product, address;
        Bytes kib;
    };
    for (const Case& c : {Case{0x420, 0x1FFFF7E0, {0x80, 0x00}}, Case{0x410, 0x1FFFF7E0, {0x40, 0x00}},
                          Case{0x430, 0x1FFFF7E0, {0x00, 0x04}},
                          Case{0x440, 0x1FFFF7CC, {0x40, 0x00}}}) {
        Host h(simtest::virtualConfig(c.product));
        ASSERT_EQ(h.openTerminal(), FT_OK);
        ASSERT_TRUE(h.enterLoader());
        EXPECT_EQ(h.readMemory(c.address, 2), c.kib) << std::hex << c.product;
    }
}

TEST_F(Loader, PageEraseLeavesOtherPagesAndMassEraseClearsAll) {
    // Zeros everywhere make an erased page, which reads 0xFF, stand out.
    h.inst->loadFlash(0, Bytes(0x20000, 0x00));
    ASSERT_TRUE(erase43({1, 3}));
    std::vector<std::uint8_t> flash = h.inst->flash();
    for (std::uint32_t page = 0; page < 5; ++page) {
        std::uint8_t expected = page == 1 || page == 3 ? 0xFF : 0x00;
        // The first and last byte of each page are checked, so an erase that is off by some bytes
        // at either edge is caught.
        EXPECT_EQ(flash[page * 0x400], expected) << page;
        EXPECT_EQ(flash[page * 0x400 + 0x3FF], expected) << page;
    }
    ASSERT_TRUE(erase43({}));
    flash = h.inst->flash();
    EXPECT_TRUE(flash == std::vector<std::uint8_t>(0x20000, 0xFF));
}

TEST_F(Loader, EraseTakesFlashTimeOnTheClock) {
    h.write(Bytes{0x43, 0xBC});
    ASSERT_TRUE(h.ack());
    // The clock is read after the command's ACK, so the time covers just the page list, the erase
    // and the final ACK.
    std::uint64_t before = h.inst->nowUs();
    // The leading 3 stands for four pages, 0 to 3.
    h.write(Host::withXor({3, 0, 1, 2, 3}));
    ASSERT_TRUE(h.ack());
    std::uint64_t took = h.inst->nowUs() - before;
    EXPECT_GE(took, 4 * 20000u);  // four pages of 20 ms
    // The 10 ms of slack take in the six bytes of the frame, about 0.6 ms, and the latency timer
    // before the host sees the ACK.
    EXPECT_LT(took, 4 * 20000u + 10000u);
}

TEST_F(Loader, WriteBlockTakesProgrammingTime) {
    ASSERT_TRUE(erase43({0}));
    // The steps of Write Memory are sent by hand here, because the clock has to start between the
    // address and the data.
    h.write(Bytes{0x31, 0xCE});
    ASSERT_TRUE(h.ack());
    h.write(Host::address(sim::kFlashBase));
    ASSERT_TRUE(h.ack());
    // The count is less one, so 255 announces 256 data bytes. With the count and the checksum the
    // frame has 258 bytes.
    Bytes block{255};
    Bytes data = pattern(256);
    block.insert(block.end(), data.begin(), data.end());
    std::uint64_t before = h.inst->nowUs();
    h.write(Host::withXor(block));
    ASSERT_TRUE(h.ack());
    // 258 bytes at 115200 8E1 plus 128 half-words of 52.5 us.
    std::uint64_t took = h.inst->nowUs() - before;
    // 258 bytes of 11 bits take about 24635 us, rounded down to 24600, and 128 times 52.5 us is
    // 6720 us. The 5 ms above that leave room for the ACK and the latency timer.
    EXPECT_GE(took, 24600u + 6720u);
    EXPECT_LT(took, 24600u + 6720u + 5000u);
}

// Frames after an acknowledged Write Memory command that must be refused.
struct BadWrite {
    const char* name;
    Bytes addressFrame;
    Bytes block;
};

class BadWrites : public Loader, public ::testing::WithParamInterface<BadWrite> {};

TEST_P(BadWrites, AnsweredWithNackAndNothingWritten) {
    const BadWrite& w = GetParam();
    h.write(Bytes{0x31, 0xCE});
    ASSERT_TRUE(h.ack());
    h.write(w.addressFrame);
    Bytes answer = h.read(1);
    if (w.block.empty()) {
        EXPECT_EQ(answer, Bytes{0x1F});
    } else {
        ASSERT_EQ(answer, Bytes{0x79});
        h.write(w.block);
        EXPECT_EQ(h.read(4), Bytes{0x1F});
    }
    // Nothing was loaded into this flash, so every byte must still be 0xFF.
    EXPECT_TRUE(h.inst->flash() == std::vector<std::uint8_t>(0x20000, 0xFF));
    // Five bytes are the full Get ID answer, which shows that the bootloader is back at waiting
    // for a command.
    EXPECT_EQ(h.command(0x02).size(), 5u);
}

// Each case breaks one rule. DataChecksum sends 0x55 where the XOR is 0x07; NotMultipleOfFour has
// a right checksum but three bytes; PastTheEndOfFlash starts at the last four bytes of flash and
// sends eight. The names become test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadWrites,
    ::testing::Values(
        BadWrite{"AddressChecksum", Bytes{0x08, 0x00, 0x00, 0x00, 0x00}, {}},
        BadWrite{"AddressOutsideMemory", Host::address(0x08020000), {}},
        BadWrite{"SystemMemory", Host::address(sim::kSystemMemoryBase), {}},
        BadWrite{"DataChecksum", Host::address(sim::kFlashBase), Bytes{3, 1, 2, 3, 4, 0x55}},
        BadWrite{"NotMultipleOfFour", Host::address(sim::kFlashBase), Host::withXor({2, 1, 2, 3})},
        BadWrite{"PastTheEndOfFlash", Host::address(0x0801FFFC),
                 Host::withXor({7, 1, 2, 3, 4, 5, 6, 7, 8})}),
    [](const ::testing::TestParamInfo<BadWrite>& info) { return std::string(info.param.name); });

TEST_F(Loader, ReadMemoryRefusesABadLengthComplementAndAddress) {
    h.write(Bytes{0x11, 0xEE});
    ASSERT_TRUE(h.ack());
    h.write(Host::address(sim::kFlashBase));
    ASSERT_TRUE(h.ack());
    // 0x0F asks for 16 bytes and needs the complement 0xF0. The host must get the NACK alone and
    // no data.
    h.write(Bytes{0x0F, 0x0F});
    EXPECT_EQ(h.read(20), Bytes{0x1F});
    h.write(Bytes{0x11, 0xEE});
    ASSERT_TRUE(h.ack());
    h.write(Host::address(0x30000000));
    EXPECT_EQ(h.read(20), Bytes{0x1F});
    // A correct read after the two refusals shows that neither left the command half open.
    EXPECT_EQ(h.readMemory(sim::kFlashBase, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Loader, EraseRefusesBadChecksumAndPagesOutOfRange) {
    // Zeros in pages 0 and 1, so that an erase carried out in spite of a NACK would show as 0xFF
    // at the end.
    h.inst->loadFlash(0, Bytes(0x800, 0x00));
    h.write(Bytes{0x43, 0xBC});
    ASSERT_TRUE(h.ack());
    h.write(Bytes{0x00, 0x01, 0x00});  // checksum should be 0x01
    EXPECT_EQ(h.read(4), Bytes{0x1F});
    EXPECT_FALSE(erase43({128}));  // 0x420 has 128 pages: 0..127
    h.write(Bytes{0x43, 0xBC});
    ASSERT_TRUE(h.ack());
    h.write(Bytes{0xFF, 0xFF});  // global erase wants 0x00
    EXPECT_EQ(h.read(4), Bytes{0x1F});
    EXPECT_EQ(h.inst->flash()[0], 0x00);
    EXPECT_EQ(h.inst->flash()[0x400], 0x00);
}

// The same start as Loader, but with product 0x440, which takes Extended Erase and has 64 pages of
// 0x400 bytes.
class ExtendedLoader : public Loader {
  protected:
    ExtendedLoader() : Loader(0x440) {}
    // The frame goes out as given, checksum included, so that a test can send a wrong one.
    bool erase44(const Bytes& frame) {
        h.write(Bytes{0x44, 0xBB});
        if (!h.ack())
            return false;
        h.write(frame);
        return h.ack();
    }
};

TEST_F(ExtendedLoader, PageAndMassEraseForms) {
    h.inst->loadFlash(0, Bytes(0x10000, 0x00));
    // Counts and page numbers are 16 bits wide here, high byte first: 00 01 means two pages, then
    // come 2 and 5. They start at 0x800 and 0x1400.
    ASSERT_TRUE(erase44(Host::withXor({0x00, 0x01, 0x00, 0x02, 0x00, 0x05})));
    std::vector<std::uint8_t> flash = h.inst->flash();
    EXPECT_EQ(flash[0x800], 0xFF);
    EXPECT_EQ(flash[0x1400], 0xFF);
    // Page 0, and page 3 at 0xC00 below, were not in the list and must keep their zeros.
    EXPECT_EQ(flash[0x0], 0x00);
    EXPECT_EQ(flash[0xC00], 0x00);
    auto log = h.inst->bootloaderLog();
    EXPECT_EQ(log.back().pages, (std::vector<std::uint32_t>{2, 5}));
    // 0xFFFF instead of a count is the mass erase; its checksum is 0xFF ^ 0xFF = 0x00.
    ASSERT_TRUE(erase44(Bytes{0xFF, 0xFF, 0x00}));
    EXPECT_TRUE(h.inst->flash() == std::vector<std::uint8_t>(0x10000, 0xFF));
    EXPECT_TRUE(h.inst->bootloaderLog().back().global);
}

TEST_F(ExtendedLoader, RefusesBankErasesReservedCodesAndTheOldErase) {
    // This code and the two below carry correct checksums (FF ^ FE = 01, FF ^ FD = 02, FF ^ F0 =
    // 0F), so it is the code itself that is refused.
    EXPECT_FALSE(erase44(Bytes{0xFF, 0xFE, 0x01}));
    EXPECT_FALSE(erase44(Bytes{0xFF, 0xFD, 0x02}));
    EXPECT_FALSE(erase44(Bytes{0xFF, 0xF0, 0x0F}));
    EXPECT_FALSE(erase44(Bytes{0x00, 0x00, 0x00, 0x40, 0x41}));  // page 64 of 64
    EXPECT_FALSE(erase44(Bytes{0x00, 0x00, 0x00, 0x05, 0x00}));  // bad checksum
    h.write(Bytes{0x43, 0xBC});
    EXPECT_EQ(h.read(4), Bytes{0x1F});
}

TEST_F(Loader, GoStartsTheProgramAtItsVectors) {
    // Two little-endian words: the initial stack pointer 0x20002000 and the reset vector
    // 0x08000101, whose lowest bit marks Thumb code.
    Bytes vectors{0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
    Bytes image = vectors;
    std::string marker = "Terix Technology, 4180, AB12CD34";
    // Puts the marker at 0x40. Its 32 characters end at 0x60, and the 0x0D padding up to 0x80 both
    // ends the text and makes the image two full blocks of 64 bytes.
    image.resize(0x40, 0);
    image.insert(image.end(), marker.begin(), marker.end());
    image.resize(0x80, 0x0D);
    ASSERT_TRUE(erase43({0}));
    for (std::size_t at = 0; at < image.size(); at += 64)
        ASSERT_TRUE(h.writeMemory(sim::kFlashBase + static_cast<std::uint32_t>(at),
                                  Bytes(image.begin() + static_cast<long>(at),
                                        image.begin() + static_cast<long>(at) + 64)));
    h.write(Bytes{0x21, 0xDE});
    ASSERT_TRUE(h.ack());
    // Go takes the address of the vector table, not that of the first instruction.
    h.write(Host::address(sim::kFlashBase));
    ASSERT_TRUE(h.ack());
    // Changed only after both ACKs, which still come in the loader's framing; the program then
    // speaks at 9600 8N1.
    h.inst->setBaudRate(9600);
    h.inst->setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    EXPECT_EQ(h.textFor(300), marker + "\r\n");
    EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Program);
}

TEST_F(Loader, GoRefusesAddressesOutsideFlashAndSram) {
    h.write(Bytes{0x21, 0xDE});
    ASSERT_TRUE(h.ack());
    h.write(Host::address(0x40000000));
    EXPECT_EQ(h.read(4), Bytes{0x1F});
    // A refused Go must not leave the bootloader.
    EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Bootloader);
}

// A reset routine as flashing tools load it (stm32flash's -R): a vector
// table, then Thumb code that writes VECTKEY | SYSRESETREQ to AIRCR. A Go
// to it resets the part, which then starts its program; other code in SRAM
// leaves the processor halted, since the model runs none.
Bytes resetRoutine(std::uint32_t at, bool reset) {
    const std::uint32_t code = at + 8;
    Bytes r = {0x00, 0x20, 0x00, 0x20,  // stack 0x20002000
               static_cast<std::uint8_t>(code | 1), static_cast<std::uint8_t>(code >> 8),
               static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 24),
               0x03, 0x48,              // ldr r0, [pc, #12]: the register
               0x04, 0x49,              // ldr r1, [pc, #16]: the value
               0x01, 0x60,              // str r1, [r0]
               0xBF, 0xF3, 0x4F, 0x8F,  // dsb
               0xFE, 0xE7,              // b .
               0x00, 0xBF, 0x00, 0xBF,  // nop, nop: the literals word-aligned
               0x0C, 0xED, 0x00, 0xE0};
    const std::uint32_t value = reset ? 0x05FA0004 : 0x05FA0000;  // the key alone resets nothing
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return r;
}

TEST_F(Loader, GoIntoAResetRoutineResetsThePart) {
    const std::string marker = "Terix Technology, 4180, AB12CD34";
    Bytes image{0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
    image.resize(0x40, 0);
    image.insert(image.end(), marker.begin(), marker.end());
    h.inst->loadFlash(0, image);
    for (bool reset : {false, true}) {
        const std::uint32_t at = sim::kSramBase + 0x200;
        ASSERT_TRUE(h.writeMemory(at, resetRoutine(at, reset)));
        h.write(Bytes{0x21, 0xDE});
        ASSERT_TRUE(h.ack());
        h.write(Host::address(at));
        ASSERT_TRUE(h.ack());
        h.inst->advanceMs(5);
        if (!reset) {
            EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Halted);
            ASSERT_TRUE(h.enterLoader());
            continue;
        }
        EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Program);
        h.inst->setBaudRate(9600);
        h.inst->setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
        EXPECT_EQ(h.textFor(300), marker + "\r\n");
    }
}

// System memory reads as a part would let a client read it: a vector table
// into itself and a text that names it, not zeros (and not ST's code).
TEST_F(Loader, SystemMemoryReadsRecognisableContent) {
    EXPECT_EQ(h.readMemory(sim::kSystemMemoryBase, 8),
              (Bytes{0x00, 0x02, 0x00, 0x20, 0x21, 0xF0, 0xFF, 0x1F}));
    EXPECT_EQ(h.readMemory(sim::kSystemMemoryBase + 0x20, 2), (Bytes{0xFE, 0xE7}));
    const Bytes text = h.readMemory(sim::kSystemMemoryBase + 0x40, 64);
    EXPECT_NE(std::string(text.begin(), text.end()).find("system memory"), std::string::npos);
    EXPECT_EQ(h.readMemory(sim::kSystemMemoryBase + 0x400, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Loader, ReadoutProtectionBlocksMemoryCommandsUntilUnprotectErases) {
    h.inst->loadFlash(0, Bytes{1, 2, 3, 4});
    h.write(Bytes{0x82, 0x7D});
    // Readout Protect sends two ACKs, one for the command and one when it has been carried out.
    // Both must be read before the next step.
    ASSERT_TRUE(h.ack());
    ASSERT_TRUE(h.ack());
    EXPECT_TRUE(h.inst->readoutProtected());
    // The bootloader reset the processor; BOOT0 is not driven, so the
    // program would start: enter the bootloader again.
    ASSERT_TRUE(h.enterLoader());
    // Each is refused at the command bytes, before any address or data is sent. The cast in the
    // message prints the code as a number, not as a character.
    for (std::uint8_t cmd : {0x11, 0x21, 0x31, 0x43, 0x63, 0x73}) {
        h.write(Bytes{cmd, static_cast<std::uint8_t>(cmd ^ 0xFF)});
        EXPECT_EQ(h.read(4), Bytes{0x1F}) << int(cmd);
    }
    EXPECT_EQ(h.command(0x02).size(), 5u);
    h.write(Bytes{0x92, 0x6D});
    ASSERT_TRUE(h.ack());
    // Unprotecting also sends two ACKs. It clears the whole flash, so the four bytes loaded above
    // are gone.
    ASSERT_TRUE(h.ack());
    EXPECT_FALSE(h.inst->readoutProtected());
    EXPECT_TRUE(h.inst->flash() == std::vector<std::uint8_t>(0x20000, 0xFF));
}

TEST(LoaderFaults, ReadoutProtectedFromTheStartAnswersGetAndRefusesMemory) {
    sim::Config c = simtest::virtualConfig();
    // Has to be set before the Host is built, since the Host takes its configuration in the
    // constructor.
    c.faults.readoutProtected = true;
    Host h(c);
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.inst->loadFlash(0, Bytes{1, 2, 3, 4});
    ASSERT_TRUE(h.enterLoader());
    EXPECT_TRUE(h.inst->readoutProtected());
    const Bytes get = h.command(0x00);
    ASSERT_GE(get.size(), 3u);
    EXPECT_EQ(get[0], 0x79);
    EXPECT_EQ(h.command(0x02), (Bytes{0x79, 0x01, 0x04, 0x20, 0x79}));
    // Get and Get ID still answer above, while reading and writing memory are refused.
    for (std::uint8_t cmd : {0x11, 0x31}) {
        h.write(Bytes{cmd, static_cast<std::uint8_t>(cmd ^ 0xFF)});
        EXPECT_EQ(h.read(4), Bytes{0x1F}) << int(cmd);
    }
    // Unprotecting clears it, at the price of the flash.
    h.write(Bytes{0x92, 0x6D});
    ASSERT_TRUE(h.ack());
    ASSERT_TRUE(h.ack());
    EXPECT_FALSE(h.inst->readoutProtected());
    EXPECT_TRUE(h.inst->flash() == std::vector<std::uint8_t>(0x20000, 0xFF));
}

TEST_F(Loader, WriteProtectedSectorRefusesWritesUntilUnprotected) {
    h.write(Bytes{0x63, 0x9C});
    ASSERT_TRUE(h.ack());
    // A count of one less one, then the sector number. A sector is four pages of 0x400 bytes, so
    // sector 1 covers pages 4 to 7.
    h.write(Host::withXor({0, 1}));  // sector 1: 0x1000-0x1FFF
    ASSERT_TRUE(h.ack());
    ASSERT_TRUE(h.enterLoader());
    EXPECT_FALSE(h.writeMemory(sim::kFlashBase + 0x1000, Bytes{1, 2, 3, 4}));
    ASSERT_TRUE(h.enterLoader());
    // The last four bytes of sector 0, right below the protected range, must still take a write.
    EXPECT_TRUE(h.writeMemory(sim::kFlashBase + 0x0FFC, Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(erase43({4}));
    // A protected sector has its bit cleared: 0xFD is all ones but bit 1, and the 0x02 behind it
    // is the complement.
    EXPECT_EQ(h.readMemory(sim::kOptionBytesBase + 8, 2), (Bytes{0xFD, 0x02}));
    h.write(Bytes{0x73, 0x8C});
    ASSERT_TRUE(h.ack());
    ASSERT_TRUE(h.ack());
    ASSERT_TRUE(h.enterLoader());
    // Succeeds without an erase in between, so the refused write above left these cells untouched.
    EXPECT_TRUE(h.writeMemory(sim::kFlashBase + 0x1000, Bytes{1, 2, 3, 4}));
}

// The option bytes live beside the flash file: what one program protects
// or unprotects, the next one (another Instrument over the same files)
// finds, as a part keeps them over a power cycle.
TEST(LoaderOptionBytes, ProtectionOutlivesThePowerCycleInTheFileBesideTheFlash) {
    const std::string flash = ::testing::TempDir() + "sim4180_option_bytes.bin";
    const std::string options = sim::OptionBytes::pathFor(flash);
    std::remove(flash.c_str());
    std::remove(options.c_str());
    sim::Config c = simtest::virtualConfig();
    c.flashPath = flash;
    const Bytes fresh{0xA5, 0x5A, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF,
                      0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    {
        Host h(c);
        ASSERT_EQ(h.openTerminal(), FT_OK);
        ASSERT_TRUE(h.enterLoader());
        EXPECT_EQ(h.readMemory(sim::kOptionBytesBase, 16), fresh);
        h.inst->loadFlash(0, Bytes{1, 2, 3, 4});
        h.write(Bytes{0x63, 0x9C});  // Write Protect, sector 2
        ASSERT_TRUE(h.ack());
        h.write(Host::withXor({0, 2}));
        ASSERT_TRUE(h.ack());
        ASSERT_TRUE(h.enterLoader());
        h.write(Bytes{0x82, 0x7D});  // Readout Protect
        ASSERT_TRUE(h.ack());
        ASSERT_TRUE(h.ack());
    }
    {
        Host h(c);
        ASSERT_EQ(h.openTerminal(), FT_OK);
        ASSERT_TRUE(h.enterLoader());
        EXPECT_TRUE(h.inst->readoutProtected());
        h.write(Bytes{0x11, 0xEE});
        EXPECT_EQ(h.read(4), Bytes{0x1F});
        EXPECT_EQ(h.inst->flash()[0], 1);  // protected, not erased
        h.write(Bytes{0x92, 0x6D});        // Readout Unprotect: the flash goes
        ASSERT_TRUE(h.ack());
        ASSERT_TRUE(h.ack());
    }
    {
        Host h(c);
        ASSERT_EQ(h.openTerminal(), FT_OK);
        ASSERT_TRUE(h.enterLoader());
        EXPECT_FALSE(h.inst->readoutProtected());
        EXPECT_EQ(h.inst->flash()[0], 0xFF);
        // Unprotecting the readout erased the option bytes: WRP too.
        EXPECT_EQ(h.readMemory(sim::kOptionBytesBase, 16), fresh);
    }
    // A file that is not 16 bytes is refused, as a flash file of the wrong size.
    {
        std::FILE* f = std::fopen(options.c_str(), "wb");
        std::fputs("short", f);
        std::fclose(f);
        std::string error;
        EXPECT_EQ(sim::Instrument::create(c, &error), nullptr);
        EXPECT_NE(error.find("option bytes file"), std::string::npos) << error;
    }
    std::remove(flash.c_str());
    std::remove(options.c_str());
    std::remove(sim::ConverterEeprom::pathFor(flash).c_str());
}

TEST_F(Loader, SramTakesWritesAboveTheBootloadersOwnArea) {
    // The start of SRAM is refused, while 0x200 bytes further on a write is accepted.
    EXPECT_FALSE(h.writeMemory(sim::kSramBase, Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(h.writeMemory(sim::kSramBase + 0x200, Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(h.writeMemory(sim::kSramBase + 0x200, Bytes{5, 6, 7, 8}));  // RAM needs no erase
    EXPECT_EQ(h.readMemory(sim::kSramBase + 0x200, 4), (Bytes{5, 6, 7, 8}));
}

TEST(LoaderFaults, SilentBootloaderNeverAcknowledges) {
    sim::Config c = simtest::virtualConfig();
    c.faults.silent = true;
    Host h(c);
    ASSERT_EQ(h.openTerminal(), FT_OK);
    EXPECT_FALSE(h.enterLoader());
    // The processor did enter the bootloader; it is only the answers that are missing. A failed
    // enterLoader therefore does not mean that the reset pattern failed.
    EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Bootloader);
    h.write(Bytes{0x7F, 0x00, 0xFF});
    EXPECT_TRUE(h.readFor(500).empty());
}

TEST(LoaderFaults, NackOfAChosenCommandAndOccurrence) {
    sim::Config c = simtest::virtualConfig();
    // The second number picks the occurrence to refuse: 2 hits the second Write Memory alone,
    // while with 0 both Get commands below are refused.
    c.faults.nacks.push_back({0x31, 2});
    c.faults.nacks.push_back({0x00, 0});
    Host h(c);
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_TRUE(h.enterLoader());
    EXPECT_EQ(h.command(0x00), Bytes{0x1F});
    EXPECT_EQ(h.command(0x00), Bytes{0x1F});
    EXPECT_EQ(h.command(0x02).size(), 5u);
    EXPECT_TRUE(h.writeMemory(sim::kFlashBase, Bytes{1, 2, 3, 4}));
    EXPECT_FALSE(h.writeMemory(sim::kFlashBase + 4, Bytes{1, 2, 3, 4}));
    // The third write goes through again, so the fault has passed and the bootloader has kept
    // working.
    EXPECT_TRUE(h.writeMemory(sim::kFlashBase + 8, Bytes{1, 2, 3, 4}));
}

}  // namespace
