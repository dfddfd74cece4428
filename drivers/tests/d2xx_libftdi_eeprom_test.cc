// The libftdi1 backend's EEPROM calls and port cycle over the fake seam:
// what reaches libftdi, how its results map, what is refused before it,
// and that a cycled handle is good only for FT_Close.
#include <ftdi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d2xx.h"
#include "fake_libftdi.h"
#include "program_data.h"

namespace {

using Texts = ft232r::ProgramRecord;

// Encodes default settings with these two strings. The tests rely on those defaults too: the
// manufacturer and current they expect are not set here. An encoding failure marks the test as
// failed but still returns the image.
ft232r::Image image(const std::string& description, const std::string& serial) {
    ft232r::Settings s;
    s.description = description;
    s.serial = serial;
    ft232r::Image out{};
    std::string error;
    EXPECT_TRUE(ft232r::encode(s, &out, &error)) << error;
    return out;
}

// Each test starts with one fake FT232R attached and open under h, its EEPROM holding a valid
// image.
class Eeprom : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fake must be in place before FT_OpenEx, and TearDown goes the other way round: it
        // closes the handle first, because the implementation may be changed only while no device
        // is open.
        ftdiseam::useUsb(&usb);
        device = &usb.attach(0x0403, 0x6001, "Terix USB UART", "TX4180S1");
        device->eeprom = image("Terix USB UART", "TX4180S1");
        char serial[] = "TX4180S1";
        ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
    }
    void TearDown() override {
        FT_Close(h);
        ftdiseam::useUsb(nullptr);
    }

    fakeftdi::Usb usb;
    fakeftdi::Device* device = nullptr;
    FT_HANDLE h = nullptr;
};

TEST_F(Eeprom, WordsReachTheChipAndComeBack) {
    FT_WORD word = 0;
    ASSERT_EQ(FT_ReadEE(h, 1, &word), FT_OK);
    EXPECT_EQ(word, 0x0403);
    ASSERT_EQ(FT_WriteEE(h, 0x21, 0x1234), FT_OK);
    EXPECT_EQ(device->eeprom[0x21], 0x1234);
    // The fake logs in decimal: 33 is word 0x21 and 4660 is 0x1234.
    EXPECT_EQ(device->calls.back(), "eeprom write 33 4660");
    EXPECT_EQ(FT_ReadEE(h, 1, nullptr), FT_INVALID_PARAMETER);
}

TEST_F(Eeprom, StructuredReadGivesTheStringsLibftdiDecoded) {
    Texts t;
    FT_PROGRAM_DATA& d = t.data;
    ASSERT_EQ(FT_EE_Read(h, &d), FT_OK);
    EXPECT_STREQ(t.manufacturer, "FTDI");
    EXPECT_STREQ(t.description, "Terix USB UART");
    EXPECT_STREQ(t.serial, "TX4180S1");
    // Not set by the fixture: these are the first two characters of the serial number.
    EXPECT_STREQ(t.manufacturerId, "TX");
    EXPECT_EQ(d.VendorId, 0x0403);
    EXPECT_EQ(d.ProductId, 0x6001);
    EXPECT_EQ(d.MaxPower, 90);
    EXPECT_EQ(d.SerNumEnableR, 1);
    EXPECT_EQ(d.Cbus0, ft232r::kCbusTxLed);
    EXPECT_EQ(d.RIsD2XX, 0);
}

TEST_F(Eeprom, BlankAndCorruptImagesAreRefusedBeforeLibftdiDecodes) {
    struct Case {
        const char* what;
        ft232r::Image image;
        FT_STATUS status;
    };
    ft232r::Image corrupt = image("Terix USB UART", "TX4180S1");
    // One flipped bit after encoding leaves the stored checksum wrong for the content.
    corrupt[0x21] ^= 1;
    for (const Case& c : {Case{"blank", ft232r::blankImage(), FT_EEPROM_NOT_PROGRAMMED},
                          Case{"corrupt", corrupt, FT_EEPROM_READ_FAILED}}) {
        device->eeprom = c.image;
        // Forgets the earlier calls, so the comparison below shows that the read was the only one
        // and no decode followed.
        device->calls.clear();
        Texts t;
        FT_PROGRAM_DATA& d = t.data;
        EXPECT_EQ(FT_EE_Read(h, &d), c.status) << c.what;
        EXPECT_EQ(device->calls, std::vector<std::string>{"eeprom read"}) << c.what;
    }
}

TEST_F(Eeprom, ProgramPassesTheSettingsToLibftdi) {
    Texts t;
    std::snprintf(t.manufacturer, sizeof t.manufacturer, "FTDI");
    std::snprintf(t.description, sizeof t.description, "Terix USB UART");
    std::snprintf(t.serial, sizeof t.serial, "TX4180S9");
    FT_PROGRAM_DATA& d = t.data;
    d.VendorId = 0x0403;
    d.ProductId = 0x6001;
    d.MaxPower = 90;
    d.SerNumEnableR = 1;
    d.Cbus0 = ft232r::kCbusTxLed;
    ASSERT_EQ(FT_EE_Program(h, &d), FT_OK);
    EXPECT_EQ(device->calls.back(), "eeprom program TX4180S9");
    // Decodes the fake chip's memory directly, so the check does not depend on the backend's own
    // read path.
    const ft232r::Decoded back = ft232r::decode(device->eeprom);
    ASSERT_TRUE(back.valid());
    EXPECT_EQ(back.settings.serial, "TX4180S9");
    EXPECT_EQ(back.settings.cbus[0], ft232r::kCbusTxLed);
}

TEST_F(Eeprom, ProgramRefusesWhatTheImageCannotHoldBeforeLibftdiSeesIt) {
    Texts t;
    // One character more than the image may hold.
    std::snprintf(t.description, sizeof t.description, "%s",
                  std::string(ft232r::kMaxStringChars + 1, 'd').c_str());
    std::snprintf(t.serial, sizeof t.serial, "TX4180S1");
    FT_PROGRAM_DATA& d = t.data;
    d.MaxPower = 90;
    device->calls.clear();
    EXPECT_EQ(FT_EE_Program(h, &d), FT_INVALID_PARAMETER);
    Texts old;
    old.data.Version = 1;  // without the FT232R's fields
    EXPECT_EQ(FT_EE_Program(h, &old.data), FT_INVALID_PARAMETER);
    Texts unsigned_;
    unsigned_.data.Signature2 = 0;
    EXPECT_EQ(FT_EE_Read(h, &unsigned_.data), FT_INVALID_PARAMETER);
    // Covers the three refusals together: the long text, the old version and the wrong signature
    // each failed without reaching the device.
    EXPECT_TRUE(device->calls.empty());
}

TEST_F(Eeprom, LibftdiFailuresMapToTheEepromStatuses) {
    struct Case {
        const char* call;
        int result;
        FT_STATUS status;
    };
    // The same number can mean different things by call. Word writes return libusb's codes, where
    // -9 is a stalled request and -4 a device that has gone; the first becomes a write failure,
    // the second an I/O error.
    const std::vector<Case> cases = {
        {"eeprom-word", -1, FT_EEPROM_READ_FAILED},
        {"eeprom-word", -2, FT_INVALID_HANDLE},
        {"eeprom-write", -9, FT_EEPROM_WRITE_FAILED},
        {"eeprom-write", -4, FT_IO_ERROR},
        {"eeprom-read", -1, FT_EEPROM_READ_FAILED},
        {"eeprom-program", -1, FT_EEPROM_WRITE_FAILED},
        {"eeprom-program", ftdiseam::kNotBuilt, FT_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        usb.script(*device, c.call, c.result);
        Texts t;
        // The settings have to be acceptable, or the programming cases would be refused before the
        // scripted result is reached.
        std::snprintf(t.serial, sizeof t.serial, "TX4180S2");
        FT_PROGRAM_DATA& d = t.data;
        d.MaxPower = 90;
        d.SerNumEnableR = 1;
        FT_WORD word = 0;
        // A std::string makes the comparisons below compare text and not pointers.
        const std::string call = c.call;
        const FT_STATUS status = call == "eeprom-word"    ? FT_ReadEE(h, 0, &word)
                                 : call == "eeprom-write" ? FT_WriteEE(h, 0, 0)
                                 : call == "eeprom-read"  ? FT_EE_Read(h, &d)
                                                          : FT_EE_Program(h, &d);
        EXPECT_EQ(status, c.status) << c.call << " " << c.result;
    }
}

TEST(EepromChips, OnlyTheFt232rsEepromIsServed) {
    fakeftdi::Usb usb;
    ftdiseam::useUsb(&usb);
    fakeftdi::Device& dual = usb.attach(0x0403, 0x6010, "Dual RS232", "FT22");
    dual.chipType = TYPE_2232H;
    // The device was attached as FT22; the added A selects its first interface.
    char serial[] = "FT22A";
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
    FT_WORD word = 0;
    EXPECT_EQ(FT_ReadEE(h, 0, &word), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_WriteEE(h, 0, 0), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_EraseEE(h), FT_NOT_SUPPORTED);
    // Empty even after three calls, so the refusal came from the chip type and not from a request
    // to the device.
    EXPECT_TRUE(dual.calls.empty());
    FT_Close(h);
    ftdiseam::useUsb(nullptr);
}

TEST_F(Eeprom, EraseIsNotSupportedOnTheInternalEeprom) {
    EXPECT_EQ(FT_EraseEE(h), FT_NOT_SUPPORTED);
    // A null handle is reported as such, so the handle is checked before the question of support.
    EXPECT_EQ(FT_EraseEE(nullptr), FT_INVALID_HANDLE);
}

TEST_F(Eeprom, CyclePortResetsTheDeviceAndLeavesAHandleOnlyToClose) {
    struct Case {
        int reset;
        FT_STATUS status;
    };
    // Came back unchanged (0), came back as a new device (-5), or the reset
    // itself failed.
    for (const Case& c : {Case{0, FT_OK}, Case{-5, FT_OK}, Case{-1, FT_IO_ERROR}}) {
        device->resetResult = c.reset;
        device->calls.clear();
        // The counter runs on through the loop, so each case compares with its own starting value.
        const int closesBefore = device->closes;
        ASSERT_EQ(FT_CyclePort(h), c.status) << c.reset;
        if (c.status != FT_OK) {
            EXPECT_EQ(device->calls, std::vector<std::string>{"reset"});
            EXPECT_EQ(FT_SetBaudRate(h, 9600), FT_OK);  // the session goes on
            continue;
        }
        EXPECT_EQ(device->calls, (std::vector<std::string>{"reset", "close"})) << c.reset;
        EXPECT_EQ(device->closes, closesBefore + 1);
        FT_WORD word = 0;
        EXPECT_EQ(FT_ReadEE(h, 0, &word), FT_IO_ERROR);
        EXPECT_EQ(FT_SetBaudRate(h, 9600), FT_IO_ERROR);
        EXPECT_EQ(FT_CyclePort(h), FT_IO_ERROR);
        // The device was released by the cycle, but the handle still has to be given back, and
        // that succeeds.
        EXPECT_EQ(FT_Close(h), FT_OK);
        EXPECT_EQ(device->closes, closesBefore + 1);  // nothing left to release
        char serial[] = "TX4180S1";
        // Opens a fresh handle for the next case, since the cycled one can no longer be used.
        ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
    }
}

}  // namespace
