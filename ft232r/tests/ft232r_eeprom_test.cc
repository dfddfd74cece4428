/*
 * Tests the conversion between FT232R settings and their EEPROM image, along with its checksum and
 * byte order. One helper makes settings from a serial number, a second encodes them, and a third
 * changes a byte of the finished image for the tests that decode damaged ones. Fixed byte and
 * checksum values pin the format itself, since a round trip alone would miss a mistake that
 * encoding and decoding share. The tests keep no common state, so their order does not matter.
 */
#include "ft232r_eeprom.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Everything but the serial keeps its default. The length limits tested below count on the default
// texts, "FTDI" with 4 characters and "FT232R USB UART" with 15.
ft232r::Settings factory(const std::string& serial) {
    ft232r::Settings s;
    s.serial = serial;
    return s;
}

ft232r::Image encoded(const ft232r::Settings& s) {
    ft232r::Image image{};
    std::string error;
    // A refusal is recorded as a failure but does not stop the test: the image is still returned,
    // so later checks in the caller may fail as a consequence.
    EXPECT_TRUE(ft232r::encode(s, &image, &error)) << error;
    return image;
}

// A word changed and the checksum made good again: what a layout check
// alone must catch.
ft232r::Image withByte(ft232r::Image image, std::size_t at, std::uint8_t value) {
    auto b = ft232r::toBytes(image);
    b[at] = value;
    image = ft232r::fromBytes(b.data());
    // The sum does not cover its own word, so the old value still stored there does not disturb
    // the new one.
    image[ft232r::kChecksumWord] = ft232r::checksum(image);
    return image;
}

TEST(Ft232rEeprom, FactoryImageHasTheChipsLayout) {
    const auto b = ft232r::toBytes(encoded(factory("A50285BI")));
    struct Byte {
        std::size_t at;
        std::uint8_t value;
    };
    // A text's header entry is its offset with the top bit set, then its length: 0x98 is 0x80 +
    // 0x18, and 10 is a 2-byte descriptor head plus 4 characters of 2 bytes. The texts follow each
    // other without gaps: 0x18 + 10 = 0x22, 0x22 + 32 = 0x42, 0x42 + 18 = 0x54. CBUS functions are
    // packed two to a byte, the lower pin in the low half, so 0x23 is 3 for CBUS0 and 2 for CBUS1.
    const std::vector<Byte> expected = {
        {0x00, 0x00}, {0x01, 0x40},                // VCP driver, 64-byte endpoints
        {0x02, 0x03}, {0x03, 0x04},                // vendor 0403
        {0x04, 0x01}, {0x05, 0x60},                // product 6001
        {0x06, 0x00}, {0x07, 0x06},                // release 0600
        {0x08, 0xA0}, {0x09, 45},                  // bus powered, remote wake-up, 90 mA
        {0x0A, 0x08}, {0x0B, 0x00},                // serial number enabled
        {0x0C, 0x00}, {0x0D, 0x02},                // USB 2.0
        {0x0E, 0x98}, {0x0F, 10},                  // "FTDI" at 0x18
        {0x10, 0xA2}, {0x11, 32},                  // "FT232R USB UART" at 0x22
        {0x12, 0xC2}, {0x13, 18},                  // the serial at 0x42
        {0x14, 0x23}, {0x15, 0x10}, {0x16, 0x05},  // TXLED RXLED TXDEN PWREN SLEEP
        {0x18, 10},   {0x19, 0x03}, {0x1A, 'F'},  {0x1B, 0},    {0x1C, 'T'},  {0x22, 32},
        {0x23, 0x03}, {0x24, 'F'},  {0x42, 18},   {0x43, 0x03}, {0x44, 'A'},  {0x52, 'I'},
        {0x53, 0},    {0x54, 0x02}, {0x55, 0x03}, {0x56, 0x00}, {0x57, 0x00},  // PnP field
        {0x58, 0x00}, {0x7D, 0x00},
    };
    for (const Byte& e : expected) EXPECT_EQ(b[e.at], e.value) << "byte 0x" << std::hex << e.at;
}

TEST(Ft232rEeprom, ChecksumIsTheRotatingXorOfTheFirst63Words) {
    ft232r::Image zero{};
    // 0xAAAA rotated 63 times with nothing mixed in: 0x5555 after an odd count.
    EXPECT_EQ(ft232r::checksum(zero), 0x5555);
    // The first word is rotated 63 times, the last once.
    ft232r::Image first{};
    first[0] = 0x8000;  // 0x2AAA after the xor; 63 rotations left are one right
    EXPECT_EQ(ft232r::checksum(first), 0x1555);
    ft232r::Image last{};
    last[62] = 0x0001;  // 0xAAAB after the xor, rotated once
    EXPECT_EQ(ft232r::checksum(last), 0x5557);
    ft232r::Image image = encoded(factory("TX4180S1"));
    EXPECT_EQ(image[ft232r::kChecksumWord], ft232r::checksum(image));
    // Word 63 holds the stored sum, so the data stays intact and only the comparison can fail.
    image[63] ^= 1;
    EXPECT_FALSE(ft232r::decode(image).checksumGood);
}

TEST(Ft232rEeprom, DecodeGivesBackWhatWasEncoded) {
    ft232r::Settings odd = factory("TX4180S17");
    odd.description = "Terix USB UART";
    odd.manufacturer = "Terix";
    odd.vendorId = 0x1234;
    odd.productId = 0x5678;
    odd.maxPowerMa = 500;
    odd.selfPowered = true;
    odd.remoteWakeup = false;
    odd.pullDownsInSuspend = true;
    odd.highCurrentIo = true;
    odd.externalOscillator = true;
    odd.loadVcp = false;
    odd.plugAndPlay = false;
    odd.invert = 0xA5;
    odd.cbus = {ft232r::kCbusIoMode, ft232r::kCbusBitbangRd, ft232r::kCbusClk48,
                ft232r::kCbusTxRxLed, ft232r::kCbusClk6};
    ft232r::Settings noSerial = factory("");
    noSerial.serialEnabled = false;
    ft232r::Settings longest = factory(std::string(15, '9'));
    // Fills the text space exactly: 15 characters of serial, 4 of the default manufacturer, and
    // the description takes what is left.
    longest.description = std::string(ft232r::kMaxStringChars - 15 - 4, 'd');
    for (const ft232r::Settings& s : {factory("A50285BI"), odd, noSerial, longest}) {
        const ft232r::Decoded d = ft232r::decode(encoded(s));
        EXPECT_TRUE(d.valid()) << d.problem;
        EXPECT_TRUE(d.settings == s) << s.serial;
    }
}

TEST(Ft232rEeprom, EncodeRefusesWhatTheImageCannotHold) {
    struct Case {
        const char* what;
        ft232r::Settings settings;
    };
    std::vector<Case> cases;
    // The default manufacturer and description use 19 characters, so this serial is one longer
    // than the space left.
    ft232r::Settings s = factory(std::string(ft232r::kMaxStringChars - 19 + 1, '1'));
    cases.push_back({"one character too many", s});
    s = factory("TX\xe9");
    cases.push_back({"not ASCII", s});
    s = factory("TX\n1");
    cases.push_back({"a control character", s});
    s = factory("TX1");
    s.maxPowerMa = 502;
    cases.push_back({"above 500 mA", s});
    // The image counts current in steps of 2 mA (90 mA is stored as 45), so 91 could not be read
    // back unchanged.
    s.maxPowerMa = 91;
    cases.push_back({"odd mA", s});
    s = factory("TX1");
    // The same function is accepted on CBUS0 in the round trip above; the refusal depends on the
    // pin.
    s.cbus[4] = ft232r::kCbusIoMode;
    cases.push_back({"CBUS4 as I/O", s});
    s = factory("TX1");
    s.cbus[0] = 13;
    cases.push_back({"no such function", s});
    for (const Case& c : cases) {
        ft232r::Image image{};
        std::string error;
        EXPECT_FALSE(ft232r::encode(c.settings, &image, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(Ft232rEeprom, InvalidImagesSayWhy) {
    const ft232r::Image good = encoded(factory("TX4180S1"));
    struct Case {
        const char* what;
        ft232r::Image image;
        bool blank, checksumGood, layoutGood;
        const char* problem;
    };
    ft232r::Image flipped = good;
    // Word 20 is bytes 0x28 and 0x29, inside the description, so the header and the serial stay
    // intact and only the checksum is wrong.
    flipped[20] ^= 0x0100;
    // Each layout case breaks one rule under a good checksum. 0x84 puts the serial at offset 4,
    // inside the header; length 0x70 from 0x22 would end at 0x92, past the 0x80 bytes of the
    // image; 12 in the descriptor contradicts the 10 in the header.
    const std::vector<Case> cases = {
        {"blank", ft232r::blankImage(), true, false, false, "blank"},
        {"a bit flipped", flipped, false, false, true, "checksum"},
        {"serial offset into the header", withByte(good, 0x12, 0x84), false, true, false,
         "outside"},
        {"product runs into the checksum", withByte(good, 0x11, 0x70), false, true, false,
         "outside"},
        {"odd length", withByte(good, 0x0F, 9), false, true, false, "outside"},
        {"not a string descriptor", withByte(good, 0x19, 0x02), false, true, false,
         "not a string descriptor"},
        {"length disagrees with the descriptor", withByte(good, 0x18, 12), false, true, false,
         "not a string descriptor"},
    };
    for (const Case& c : cases) {
        const ft232r::Decoded d = ft232r::decode(c.image);
        EXPECT_EQ(d.blank, c.blank) << c.what;
        EXPECT_EQ(d.checksumGood, c.checksumGood) << c.what;
        EXPECT_EQ(d.layoutGood, c.layoutGood) << c.what;
        EXPECT_FALSE(d.valid()) << c.what;
        // Only a fragment of the message is compared, so its wording may change around that
        // fragment.
        EXPECT_NE(d.problem.find(c.problem), std::string::npos) << c.what << ": " << d.problem;
    }
    // A bad checksum still shows the strings, for a technician to see.
    EXPECT_EQ(ft232r::decode(flipped).settings.serial, "TX4180S1");
}

TEST(Ft232rEeprom, CharactersOutsideAsciiShowAsQuestionMarks) {
    ft232r::Image image = withByte(encoded(factory("TX4180S1")), 0x45, 0x04);  // 'T' -> U+0454
    EXPECT_EQ(ft232r::decode(image).settings.serial, "?X4180S1");
}

TEST(Ft232rEeprom, BytesAreLittleEndianWords) {
    ft232r::Image image{};
    // The two halves of each word differ, so swapped bytes could not go unnoticed.
    image[0] = 0x4000;
    image[1] = 0x0403;
    const auto b = ft232r::toBytes(image);
    EXPECT_EQ(b[0], 0x00);
    EXPECT_EQ(b[1], 0x40);
    EXPECT_EQ(b[2], 0x03);
    EXPECT_EQ(b[3], 0x04);
    EXPECT_EQ(ft232r::fromBytes(b.data()), image);
}

}  // namespace
