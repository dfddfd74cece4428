// The FT232R EEPROM layout against the real libftdi1, through the simulated
// libusb (this program links it, as libftdi_backend_test does): libftdi1
// reads the chip model's EEPROM and decodes the strings our module decodes;
// the image libftdi1 builds is the one our module encodes, byte for byte,
// and the model stores what libftdi1 writes and serves it back after a port
// reset, under the new strings. Then the same through the driver backend.
// A bench of three: a programmed converter, a factory-fresh one and a blank
// one, each with its EEPROM in a file beside its flash file.
#include <dlfcn.h>
#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "d2xx.h"
#include "ft232r_eeprom.h"
#include "program_data.h"

namespace {

const char* const kSerials[] = {"TX4180S1", "TX4180S2", "TX4180S3"};

std::string flashBase() {
    return ::testing::TempDir() + "usbsim-eeprom-" + std::to_string(getpid()) + ".bin";
}

// The unit's EEPROM file, as the simulation names it beside its flash file.
std::string eepromFile(int unit) {
    const std::string base = flashBase();
    return base.substr(0, base.size() - 4) + "-" + kSerials[unit] + ".bin.eeprom";
}

ft232r::Image fileImage(int unit) {
    std::ifstream in(eepromFile(unit), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), ft232r::kBytes) << eepromFile(unit);
    bytes.resize(ft232r::kBytes);
    return ft232r::fromBytes(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

struct Names {
    std::string description;
    std::string serial;
};

// What a fresh enumeration shows, through libftdi's own listing.
std::vector<Names> listed() {
    ftdi_context* ctx = ftdi_new();
    ftdi_device_list* devices = nullptr;
    std::vector<Names> names;
    if (ftdi_usb_find_all(ctx, &devices, 0x0403, 0x6001) > 0) {
        for (ftdi_device_list* d = devices; d != nullptr; d = d->next) {
            char description[64] = "", serial[64] = "";
            ftdi_usb_get_strings(ctx, d->dev, nullptr, 0, description, sizeof description, serial,
                                 sizeof serial);
            names.push_back({description, serial});
        }
    }
    ftdi_list_free(&devices);
    ftdi_free(ctx);
    return names;
}

class LibftdiEeprom : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Dl_info where{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(&libusb_init), &where), 0);
        ASSERT_NE(std::strstr(where.dli_fname, "usbsim"), nullptr)
            << "libusb comes from " << where.dli_fname << ", not the simulated one";
        const std::string settings =
            "units=3,serial=TX4180S1,speed=4,eeprom=factory@2,"
            "eeprom=blank@3,flash=" +
            flashBase();
        setenv("SIM4180", settings.c_str(), 1);
        ASSERT_EQ(listed().size(), 3u);  // the bus, and its EEPROM files, are made
    }
    static void TearDownTestSuite() {
        const std::string base = flashBase();
        for (int unit = 0; unit < 3; ++unit) {
            std::remove(eepromFile(unit).c_str());
            const std::string flash = eepromFile(unit);
            std::remove(flash.substr(0, flash.size() - 7).c_str());
        }
    }
    void TearDown() override {
        if (ctx != nullptr) {
            ftdi_usb_close(ctx);
            ftdi_free(ctx);
        }
    }
    // Opens a converter through libftdi1 by its description and serial.
    void open(const char* description, const char* serial) {
        ctx = ftdi_new();
        ASSERT_EQ(ftdi_usb_open_desc(ctx, 0x0403, 0x6001, description, serial), 0)
            << ftdi_get_error_string(ctx);
    }
    ftdi_context* ctx = nullptr;
};

TEST_F(LibftdiEeprom, LibftdiDecodesWhatTheChipModelHolds) {
    struct Case {
        int unit;
        const char* description;
        const char* serial;
    };
    const ft232r::Decoded factory = ft232r::decode(fileImage(1));
    ASSERT_TRUE(factory.valid()) << factory.problem;
    EXPECT_EQ(factory.settings.description, "FT232R USB UART");
    ASSERT_EQ(factory.settings.serial.size(), 8u);
    EXPECT_EQ(factory.settings.serial.substr(0, 2), "A5");
    for (const Case& c : {Case{0, "Terix USB UART", "TX4180S1"},
                          Case{1, "FT232R USB UART", factory.settings.serial.c_str()}}) {
        open(c.description, c.serial);
        ASSERT_EQ(ctx->type, TYPE_R);
        ASSERT_EQ(ftdi_read_eeprom(ctx), 0);
        ASSERT_EQ(ftdi_eeprom_decode(ctx, 0), 0) << "libftdi1 finds the checksum bad";
        char manufacturer[64] = "", product[64] = "", serial[64] = "";
        ASSERT_EQ(ftdi_eeprom_get_strings(ctx, manufacturer, sizeof manufacturer, product,
                                          sizeof product, serial, sizeof serial),
                  0);
        const ft232r::Decoded ours = ft232r::decode(fileImage(c.unit));
        EXPECT_EQ(ours.settings.manufacturer, manufacturer);
        EXPECT_EQ(ours.settings.description, product);
        EXPECT_EQ(ours.settings.serial, serial);
        EXPECT_STREQ(product, c.description);
        EXPECT_STREQ(serial, c.serial);
        int value = 0;
        struct Value {
            ftdi_eeprom_value name;
            int ours;
        };
        const ft232r::Settings& s = ours.settings;
        for (const Value& v :
             {Value{VENDOR_ID, s.vendorId}, Value{PRODUCT_ID, s.productId},
              Value{MAX_POWER, s.maxPowerMa}, Value{USE_SERIAL, s.serialEnabled},
              Value{REMOTE_WAKEUP, s.remoteWakeup}, Value{SELF_POWERED, s.selfPowered},
              Value{CHANNEL_A_DRIVER, s.loadVcp}, Value{CBUS_FUNCTION_0, s.cbus[0]},
              Value{CBUS_FUNCTION_1, s.cbus[1]}, Value{CBUS_FUNCTION_2, s.cbus[2]},
              Value{CBUS_FUNCTION_3, s.cbus[3]}, Value{CBUS_FUNCTION_4, s.cbus[4]},
              Value{RELEASE_NUMBER, s.releaseNumber}}) {
            ASSERT_EQ(ftdi_get_eeprom_value(ctx, v.name, &value), 0);
            EXPECT_EQ(value, v.ours) << "libftdi value " << v.name << " of unit " << c.unit;
        }
        ftdi_usb_close(ctx);
        ftdi_free(ctx);
        ctx = nullptr;
    }
}

TEST_F(LibftdiEeprom, BlankConverterEnumeratesWithTheChipsDefaultsAndNoSerial) {
    bool found = false;
    for (const Names& n : listed()) {
        if (n.description == "FT232R USB UART" && n.serial.empty())
            found = true;
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(ft232r::decode(fileImage(2)).blank);
}

// What libftdi1 builds is what our module encodes; what it writes the model
// keeps (in the file too) and gives back; after the port reset the
// converter enumerates under its new serial at a new address.
TEST_F(LibftdiEeprom, WhatLibftdiWritesIsStoredServedAndEnumerated) {
    open("Terix USB UART", "TX4180S1");
    char manufacturer[] = "FTDI", product[] = "Terix USB UART", serial[] = "TX4180S7";
    ASSERT_EQ(ftdi_eeprom_initdefaults(ctx, manufacturer, product, serial), 0);
    ASSERT_EQ(ftdi_set_eeprom_value(ctx, CHANNEL_A_DRIVER, 1), 0);  // the VCP driver
    ASSERT_GE(ftdi_eeprom_build(ctx), 0);
    unsigned char built[256] = {};
    ASSERT_EQ(ftdi_get_eeprom_buf(ctx, built, sizeof built), 0);

    ft232r::Settings same;  // libftdi's defaults for an FT232R
    same.remoteWakeup = false;
    same.description = product;
    same.serial = serial;
    ft232r::Image ours{};
    std::string error;
    ASSERT_TRUE(ft232r::encode(same, &ours, &error)) << error;
    const auto ourBytes = ft232r::toBytes(ours);
    for (std::size_t i = 0; i < ft232r::kBytes; ++i)
        EXPECT_EQ(ourBytes[i], built[i]) << "byte 0x" << std::hex << i;

    ASSERT_EQ(ftdi_write_eeprom(ctx), 0);
    EXPECT_EQ(fileImage(0), ft232r::fromBytes(built));
    ASSERT_EQ(ftdi_read_eeprom(ctx), 0);
    unsigned char back[256] = {};
    ASSERT_EQ(ftdi_get_eeprom_buf(ctx, back, sizeof back), 0);
    EXPECT_EQ(std::memcmp(back, built, ft232r::kBytes), 0);

    // Until the converter enumerates again it keeps its old strings.
    std::vector<Names> before = listed();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before[0].serial, "TX4180S1");
    const std::uint8_t oldAddress = libusb_get_device_address(libusb_get_device(ctx->usb_dev));
    EXPECT_EQ(libusb_reset_device(ctx->usb_dev), LIBUSB_ERROR_NOT_FOUND);  // a new device
    ftdi_usb_close(ctx);
    ftdi_free(ctx);
    ctx = nullptr;
    bool renamed = false;
    for (const Names& n : listed()) {
        EXPECT_NE(n.serial, "TX4180S1");
        renamed = renamed || n.serial == "TX4180S7";
    }
    EXPECT_TRUE(renamed);
    open("Terix USB UART", "TX4180S7");
    EXPECT_NE(libusb_get_device_address(libusb_get_device(ctx->usb_dev)), oldAddress);
}

// The driver backend over the same: a factory-fresh converter named, cycled
// and found under its new name; a blank one refused by the structured read.
TEST_F(LibftdiEeprom, BackendNamesAFactoryFreshConverter) {
    const std::string factorySerial = ft232r::decode(fileImage(1)).settings.serial;
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(factorySerial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &h),
              FT_OK);
    ft232r::ProgramRecord record;
    FT_PROGRAM_DATA& data = record.data;
    char* description = record.description;
    char* serial = record.serial;
    ASSERT_EQ(FT_EE_Read(h, &data), FT_OK);
    EXPECT_STREQ(description, "FT232R USB UART");
    EXPECT_EQ(factorySerial, serial);

    std::snprintf(description, sizeof record.description, "Terix USB UART");
    std::snprintf(serial, sizeof record.serial, "TX4180S8");
    ASSERT_EQ(FT_EE_Program(h, &data), FT_OK);
    const ft232r::Decoded written = ft232r::decode(fileImage(1));
    ASSERT_TRUE(written.valid()) << written.problem;
    EXPECT_EQ(written.settings.serial, "TX4180S8");
    EXPECT_EQ(written.settings.description, "Terix USB UART");
    // libftdi built, over what it had decoded, the image we would build.
    ft232r::Image expected{};
    std::string error;
    ASSERT_TRUE(ft232r::encode(ft232r::settingsOf(data), &expected, &error)) << error;
    EXPECT_EQ(fileImage(1), expected);
    ASSERT_EQ(FT_CyclePort(h), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(h, 9600), FT_IO_ERROR);
    EXPECT_EQ(FT_Close(h), FT_OK);

    FT_DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<std::string> serials;
    for (FT_DWORD i = 0; i < count; ++i) {
        char listedSerial[FT_SERIAL_NUMBER_SIZE] = "";
        ASSERT_EQ(FT_GetDeviceInfoDetail(i, nullptr, nullptr, nullptr, nullptr, listedSerial,
                                         nullptr, nullptr),
                  FT_OK);
        serials.push_back(listedSerial);
    }
    EXPECT_NE(std::find(serials.begin(), serials.end(), "TX4180S8"), serials.end());
    EXPECT_EQ(std::find(serials.begin(), serials.end(), factorySerial), serials.end());
    char renamed[] = "TX4180S8";
    ASSERT_EQ(FT_OpenEx(renamed, FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
    EXPECT_EQ(FT_Close(h), FT_OK);

    // The blank one is the only "FT232R USB UART" left.
    char blank[] = "FT232R USB UART";
    ASSERT_EQ(FT_OpenEx(blank, FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    EXPECT_EQ(FT_EE_Read(h, &data), FT_EEPROM_NOT_PROGRAMMED);
    FT_WORD word = 0;
    ASSERT_EQ(FT_ReadEE(h, 5, &word), FT_OK);
    EXPECT_EQ(word, 0xFFFF);
    EXPECT_EQ(FT_Close(h), FT_OK);
}

}  // namespace
