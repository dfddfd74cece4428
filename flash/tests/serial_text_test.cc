// Serial numbers from the converters' EEPROMs: their file-name form keeps
// only letters, digits, '-' and '_', and their display form lets no byte
// reach the terminal that it would act on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/link/serial_text.h"

namespace {

using flash::displaySerial;
using flash::fileNameSerial;

TEST(SerialText, FileNameAndDisplayForms) {
    struct Case {
        std::string serial;
        std::string fileName;
        std::string display;
    };
    const Case cases[] = {
        {"TX4180S1", "TX4180S1", "TX4180S1"},
        {"a-b_C9", "a-b_C9", "a-b_C9"},
        {"x/../../../esc1", "xesc1", "x/../../../esc1"},
        {"x/y1", "xy1", "x/y1"},
        {"..\\..\\win1", "win1", "..\\\\..\\\\win1"},
        {"C:evil", "Cevil", "C:evil"},
        {".hidden", "hidden", ".hidden"},
        {"\x1b[2J\x1b]0;t\x07S1", "2J0tS1", "\\x1b[2J\\x1b]0;t\\x07S1"},
        {"tab\there", "tabhere", "tab\\x09here"},
        {"caf\xc3\xa9", "caf", "caf\\xc3\\xa9"},
        {std::string("nul\0x", 5), "nulx", "nul\\x00x"},
        {"../..", "", "../.."},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileNameSerial(c.serial), c.fileName) << displaySerial(c.serial);
        EXPECT_EQ(displaySerial(c.serial), c.display) << c.display;
    }
}

TEST(SerialText, EveryDisplayedByteIsPrintable) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (char c : displaySerial(all))
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(static_cast<unsigned char>(c));
    EXPECT_EQ(fileNameSerial(all),
              "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz");
}

TEST(SerialText, ASerialThatFillsTheDriversFieldMayBeCut) {
    // An 18-character serial is listed under its first 15.
    EXPECT_TRUE(flash::serialFillsField(std::string("ABCDEFGHIJKLMNOPQR").substr(0, 15)));
    EXPECT_FALSE(flash::serialFillsField("ABCDEFGHIJKLMN"));
    EXPECT_FALSE(flash::serialFillsField("TX4180S1"));
}

}  // namespace
