// The shared STM32 facts: frames byte for byte, the product table, and the
// image rules (fill, calibration tag, serial-number markers and their room).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stm32/stm32.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// 0xBB is 0x44 ^ 0xFF. The address checksum is 0x08 ^ 0x01 ^ 0xF0 ^ 0x00 = 0xF9. A read count of
// 256 travels as 255, whose complement is 0.
TEST(Frames, CommandAndAddress) {
    std::uint8_t cmd[2];
    stm32::commandFrame(0x44, cmd);
    EXPECT_EQ(Bytes(cmd, cmd + 2), (Bytes{0x44, 0xBB}));
    std::uint8_t addr[5];
    stm32::addressFrame(0x0801F000, addr);
    EXPECT_EQ(Bytes(addr, addr + 5), (Bytes{0x08, 0x01, 0xF0, 0x00, 0xF9}));
    std::uint8_t count[2];
    stm32::readCountFrame(256, count);
    EXPECT_EQ(Bytes(count, count + 2), (Bytes{0xFF, 0x00}));
}

TEST(Frames, DataBlockCarriesLengthAndChecksum) {
    const Bytes data{0x01, 0x02, 0x04, 0x08};
    std::uint8_t frame[stm32::kDataFrameMax];
    ASSERT_EQ(stm32::dataFrame(data.data(), data.size(), frame), 6u);
    // The leading 0x03 is the length less one, and 0x0F is the XOR of the four data bytes; the
    // checksum covers both.
    EXPECT_EQ(Bytes(frame, frame + 6), (Bytes{0x03, 0x01, 0x02, 0x04, 0x08, 0x03 ^ 0x0F}));
    // The largest block fills the frame buffer to its last byte, 256 + 2 = 258.
    const Bytes full(256, 0xA5);
    ASSERT_EQ(stm32::dataFrame(full.data(), full.size(), frame), 258u);
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[257], 0xFF);  // 0xFF and an even count of 0xA5
}

TEST(Frames, PageListsForBothEraseCommands) {
    struct Case {
        std::uint8_t cmd;
        std::vector<std::uint32_t> pages;
        Bytes frame;
    };
    // The expected checksums include the count. With 0x44 the count and each page take two bytes,
    // and page 0x102 proves the byte order because its halves differ: 0x01, then 0x02.
    const Case cases[] = {
        {0x43, {5}, {0x00, 0x05, 0x05}},
        {0x43, {124, 125}, {0x01, 124, 125, 0x01 ^ 124 ^ 125}},
        {0x44, {5}, {0x00, 0x00, 0x00, 0x05, 0x05}},
        {0x44, {0x102, 0x7F}, {0x00, 0x01, 0x01, 0x02, 0x00, 0x7F, 0x01 ^ 0x01 ^ 0x02 ^ 0x7F}},
    };
    for (const Case& c : cases) {
        // The buffer gets its size from eraseFrameLen and the builder's return value must equal
        // it, so the two functions are held to the same length.
        Bytes frame(stm32::eraseFrameLen(c.cmd, c.pages.size()));
        ASSERT_EQ(stm32::pageEraseFrame(c.cmd, c.pages.data(), c.pages.size(), frame.data()),
                  frame.size());
        EXPECT_EQ(frame, c.frame) << std::hex << int(c.cmd) << " with " << c.pages.size();
    }
    std::uint8_t mass[3];
    ASSERT_EQ(stm32::massEraseFrame(0x43, mass), 2u);
    EXPECT_EQ(Bytes(mass, mass + 2), (Bytes{0xFF, 0x00}));
    ASSERT_EQ(stm32::massEraseFrame(0x44, mass), 3u);
    EXPECT_EQ(Bytes(mass, mass + 3), (Bytes{0xFF, 0xFF, 0x00}));
}

// Each lookup is asserted non-null before its row is read, so that a missing row fails the test
// instead of crashing it.
TEST(Products, TableRowsAndRefusals) {
    const stm32::Product* f103 = stm32::findProduct(0x420);
    ASSERT_NE(f103, nullptr);
    EXPECT_EQ(f103->flashLen, 0x20000u);
    EXPECT_EQ(f103->pageSize, 0x400u);
    EXPECT_EQ(f103->refusal, nullptr);
    ASSERT_NE(stm32::findProduct(0x418), nullptr);
    EXPECT_EQ(stm32::findProduct(0x418)->pageSize, 0x800u);
    ASSERT_NE(stm32::findProduct(0x412), nullptr);
    EXPECT_STREQ(stm32::findProduct(0x412)->refusal,
                 "***** Can't program low density devices. *****");
    EXPECT_EQ(stm32::findProduct(0x413), nullptr);
    // 0x414, 0x428 and 0x430 are larger but refused.
    EXPECT_EQ(stm32::largestProgrammableFlash(), 0x20000u);
}

TEST(ImageRules, FillToWordAndCalibrationTag) {
    // The array is longer than the 3 bytes in use, which leaves padToWord room to add its one
    // 0xFF.
    Bytes image{'P', 'C', 'A', 0, 0, 0, 0, 0};
    EXPECT_EQ(stm32::padToWord(image.data(), 3, 8), 4u);
    EXPECT_EQ(image[3], 0xFF);  // a 3-byte "PCA" can never become "PCAL"
    EXPECT_FALSE(stm32::isCalibration(image.data(), 4));
    image[3] = 'L';
    EXPECT_TRUE(stm32::isCalibration(image.data(), 4));
    // A length that is already a multiple of 4 comes back unchanged, here with the buffer full.
    EXPECT_EQ(stm32::padToWord(image.data(), 8, 8), 8u);
    // The limits of the size rule: empty is refused, exactly the flash size is accepted, one byte
    // more is refused.
    EXPECT_FALSE(stm32::fileSizeAcceptable(0, 0x10000));
    EXPECT_TRUE(stm32::fileSizeAcceptable(0x10000, 0x10000));
    EXPECT_FALSE(stm32::fileSizeAcceptable(0x10001, 0x10000));
}

TEST(ImageRules, SerialFieldRoomAndStamp) {
    // after is the whole buffer once stamped. The room is not compared directly; it shows in how
    // much of serial arrives.
    struct Case {
        std::string image;
        std::string serial;
        std::string after;
    };
    const std::string k4190 = "Terix Technology, 4190, 12345678";
    const std::string kDrommel = "Drommel Equipment, 772310, 12345678";
    // FT4XYZABA has nine characters. With room for 8 the last A is dropped; with room for 16 all
    // nine are copied, and the ninth replaces the zero byte that granted the longer room.
    const Case cases[] = {
        // A nonzero byte after the marker leaves room for 8 characters.
        {"xx" + k4190 + "\r", "FT4XYZABA", "xxTerix Technology, 4190, FT4XYZAB\r"},
        // A zero byte gives 16.
        {k4190 + std::string(1, '\0') + "zzzzzzzzz", "FT4XYZABA",
         "Terix Technology, 4190, FT4XYZABAzzzzzzzzz"},
        // A short serial number leaves the rest of the placeholder.
        {kDrommel + "\n", "ABC123", "Drommel Equipment, 772310, ABC12378\n"},
        // Only the first marker gets it.
        {k4190 + "\r" + k4190 + "\r", "SN000001",
         "Terix Technology, 4190, SN000001\r" + k4190 + "\r"},
    };
    for (const Case& c : cases) {
        Bytes image = bytes(c.image);
        const auto len = static_cast<std::uint32_t>(image.size());
        // The full length is given for both limits, so a match may start anywhere in the image.
        const stm32::SerialField field = stm32::findSerialField(image.data(), len, len);
        ASSERT_TRUE(field.found) << c.image;
        stm32::stampSerial(image.data(), len, field, c.serial.c_str());
        EXPECT_EQ(std::string(image.begin(), image.end()), c.after);
    }
}

TEST(ImageRules, FieldCutAtTheBufferAndNoMarker) {
    const std::string marker = "Terix Technology, 4180, 12345678";
    // The cut leaves 24 bytes before the field and 4 of its 8. findSerialField compares the
    // complete 32-byte marker, so it must report nothing.
    Bytes image = bytes(marker.substr(0, 28));  // the field's first four characters
    const auto len = static_cast<std::uint32_t>(image.size());
    EXPECT_FALSE(stm32::findSerialField(image.data(), len, len).found);
    Bytes whole = bytes(marker);
    // The search may start only below searchLen, yet compare beyond it.
    const stm32::SerialField field = stm32::findSerialField(whole.data(), 32, 1);
    ASSERT_TRUE(field.found);
    EXPECT_EQ(field.offset, 24u);
    // The marker ends with the buffer, so there is no following zero byte to give 16.
    EXPECT_EQ(field.room, 8u);
    // The buffer is declared shorter here than in the search: 28 - 24 leaves space for 4
    // characters, and 5678 must survive behind them.
    EXPECT_EQ(stm32::stampSerial(whole.data(), 28, field, "ABCDEFGH"), 4u);
    EXPECT_EQ(std::string(whole.begin(), whole.end()), "Terix Technology, 4180, ABCD5678");
}

// The unique-ID addresses are kept in a table apart from the products. Each id is therefore looked
// up in both, and the address is compared with a value written out here, so that a changed row is
// noticed.
TEST(UniqueId, EveryProductOfTheTableHasItsFamilysAddress) {
    struct Case {
        unsigned id;
        std::uint32_t address;
    };
    for (const Case& c : {Case{0x410, 0x1FFFF7E8}, Case{0x412, 0x1FFFF7E8}, Case{0x414, 0x1FFFF7E8},
                          Case{0x418, 0x1FFFF7E8}, Case{0x420, 0x1FFFF7E8}, Case{0x428, 0x1FFFF7E8},
                          Case{0x430, 0x1FFFF7E8}, Case{0x440, 0x1FFFF7AC}}) {
        ASSERT_NE(stm32::findProduct(c.id), nullptr) << std::hex << c.id;
        const stm32::UniqueIdPlace place = stm32::uniqueIdPlace(c.id);
        EXPECT_TRUE(place.known) << std::hex << c.id;
        EXPECT_EQ(place.address, c.address) << std::hex << c.id;
    }
    // An F4 (0x413) or an L1 (0x416) keeps it elsewhere: not known here.
    for (unsigned other : {0x413u, 0x416u, 0x999u}) EXPECT_FALSE(stm32::uniqueIdPlace(other).known);
}

}  // namespace
