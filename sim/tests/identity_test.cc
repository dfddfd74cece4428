// The converter's identity in the simulation: the D2XX EEPROM calls and the
// port cycle over the simulated bench, the EEPROM file across runs, the
// eeprom= starts and the eeprom-stuck fault, and the processor's unique ID
// read through the bootloader.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "converter_eeprom.h"
#include "d2xx.h"
#include "ft232r_eeprom.h"
#include "host.h"
#include "program_data.h"
#include "sim4180.h"

namespace {

// Runs the simulated converters through the D2XX calls and the simulated processor through its
// bootloader, and checks which identity each shows. The tests on the Bench fixture go through the
// driver: start() turns a settings text into a configuration and gives it to the driver, and from
// then on the FT_ calls work on that bench. What a test programs is held in files beside the flash
// file, so a second start() with the same text carries on from them. The remaining tests need no
// driver: they call the settings parser and the serial generator directly, or build an instrument
// of their own inside simtest::Host.
struct Listed {
    std::string serial;
    std::string description;
};

// Builds the list anew on each call, because FT_GetDeviceInfoDetail answers from the list that
// FT_CreateDeviceInfoList last made. Index i is unit i + 1 in these tests, where every unit is
// plugged in.
std::vector<Listed> deviceList() {
    FT_DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<Listed> all;
    for (FT_DWORD i = 0; i < count; ++i) {
        // Both start as empty strings, so a detail call that fails leaves no unset memory to copy
        // below.
        char serial[FT_SERIAL_NUMBER_SIZE] = "", description[FT_DESCRIPTION_SIZE] = "";
        EXPECT_EQ(FT_GetDeviceInfoDetail(i, nullptr, nullptr, nullptr, nullptr, serial, description,
                                         nullptr),
                  FT_OK);
        all.push_back({serial, description});
    }
    return all;
}

using Record = ft232r::ProgramRecord;

// A failed open is reported but does not end the test; the caller then gets the null handle.
// Whoever calls this closes the handle. The cast is needed because FT_OpenEx takes a pointer to
// non-const even for text it looks up.
FT_HANDLE open(const char* text, FT_DWORD flag = FT_OPEN_BY_SERIAL_NUMBER) {
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(const_cast<char*>(text), flag, &h), FT_OK) << text;
    return h;
}

// Goes word by word and not through FT_EE_Read, which refuses a blank or corrupt EEPROM; this way
// the tests can look at those images too.
ft232r::Image wordsOf(FT_HANDLE h) {
    ft232r::Image image{};
    for (FT_DWORD i = 0; i < ft232r::kWords; ++i) EXPECT_EQ(FT_ReadEE(h, i, &image[i]), FT_OK);
    return image;
}

class Bench : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name in the path keeps tests from finding each other's files. removeFiles()
        // cuts off the last four characters, so the name has to end in .bin.
        flash = ::testing::TempDir() + "sim4180_identity_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        // An EEPROM file left by a run that broke off would be loaded again and change the strings
        // the test starts with.
        removeFiles();
    }
    void TearDown() override {
        std::string error;
        // The driver's bench belongs to the process and not to the fixture, so it is taken back
        // here, before the files it was given are removed.
        sim::configureDriver(nullptr, &error);
        removeFiles();
    }
    // A bench of one keeps the files named as given, a larger one per unit.
    void removeFiles() {
        // With flash x.bin, unit 2 of a larger bench has x-TX4180S2.bin. The list reaches three
        // units with the default serials; a test with more units or another serial must extend it.
        // Removing a file that is not there only returns an error, which is ignored.
        for (const char* unit : {"", "-TX4180S1", "-TX4180S2", "-TX4180S3"}) {
            const std::string path = flash.substr(0, flash.size() - 4) + unit + ".bin";
            std::remove(path.c_str());
            std::remove(sim::ConverterEeprom::pathFor(path).c_str());
        }
    }
    // The text must not be empty, as the comma put after it would then follow an empty setting,
    // and must not name a flash file itself, as a key given twice is refused. A failed ASSERT here
    // returns from start() only; the calling test goes on.
    void start(const std::string& settings) {
        sim::Config c;
        c.virtualTime = true;
        std::string error;
        ASSERT_TRUE(sim::parseSettings(settings + ",flash=" + flash, &c, &error)) << error;
        ASSERT_TRUE(sim::configureDriver(&c, &error)) << error;
    }
    std::string flash;
};

TEST_F(Bench, ProgramTakesEffectAfterThePortCycleAndSurvivesTheProcess) {
    start("units=2");
    FT_HANDLE h = open("TX4180S2");
    Record r;
    ASSERT_EQ(FT_EE_Read(h, &r.data), FT_OK);
    EXPECT_STREQ(r.description, "Terix USB UART");
    EXPECT_STREQ(r.serial, "TX4180S2");
    EXPECT_STREQ(r.manufacturer, "FTDI");
    // Only the serial changes in the record just read, so programming it writes the other fields
    // back as they were.
    std::snprintf(r.serial, sizeof r.serial, "TX4180S9");
    ASSERT_EQ(FT_EE_Program(h, &r.data), FT_OK);
    // Written, but the converter still goes by the strings it enumerated with.
    EXPECT_EQ(deviceList()[1].serial, "TX4180S2");
    // Asked through the open handle, the driver gives the same old string as the device list does.
    char serial[FT_SERIAL_NUMBER_SIZE] = "";
    ASSERT_EQ(FT_GetDeviceInfo(h, nullptr, nullptr, serial, nullptr, nullptr), FT_OK);
    EXPECT_STREQ(serial, "TX4180S2");

    ASSERT_EQ(FT_CyclePort(h), FT_OK);
    FT_WORD word = 0;
    EXPECT_EQ(FT_ReadEE(h, 0, &word), FT_INVALID_HANDLE);  // only FT_Close is left
    EXPECT_EQ(FT_SetBaudRate(h, 9600), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Close(h), FT_OK);
    EXPECT_EQ(deviceList()[1].serial, "TX4180S9");
    FT_HANDLE none = nullptr;
    // An array and not a literal, since FT_OpenEx takes a non-const pointer.
    char old[] = "TX4180S2";
    EXPECT_EQ(FT_OpenEx(old, FT_OPEN_BY_SERIAL_NUMBER, &none), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Close(open("TX4180S9")), FT_OK);

    // The next run of the bench, same settings: the EEPROM file holds it.
    start("units=2");
    // The files are named after the serials of the settings, so unit 2 still finds the file of
    // TX4180S2 although its converter now answers to TX4180S9. Unit 1 has its own file and is
    // unchanged.
    EXPECT_EQ(deviceList()[0].serial, "TX4180S1");
    EXPECT_EQ(deviceList()[1].serial, "TX4180S9");
}

TEST_F(Bench, WordWritesChangeTheImageAndACheckerSeesTheChecksum) {
    start("units=1");
    FT_HANDLE h = open("TX4180S1");
    ft232r::Image image = wordsOf(h);
    ASSERT_TRUE(ft232r::decode(image).valid());
    // Flips the lowest bit of one word and leaves the checksum word alone, so the stored checksum
    // no longer fits. The words read back at once as written; no port cycle is needed for that.
    ASSERT_EQ(FT_WriteEE(h, 0x21, image[0x21] ^ 1), FT_OK);
    EXPECT_EQ(ft232r::decode(wordsOf(h)).checksumGood, false);
    // The factory area behind the configuration takes no writes.
    FT_WORD before = 0, after = 0;
    ASSERT_EQ(FT_ReadEE(h, 0x43, &before), FT_OK);
    // The complement differs from the old value in all 16 bits, so a single bit that got through
    // would show. The call still returns FT_OK; only reading back tells that nothing was stored.
    ASSERT_EQ(FT_WriteEE(h, 0x43, before ^ 0xFFFF), FT_OK);
    ASSERT_EQ(FT_ReadEE(h, 0x43, &after), FT_OK);
    EXPECT_EQ(after, before);
    EXPECT_EQ(FT_EraseEE(h), FT_NOT_SUPPORTED);
    Record r;
    // Fails because of the bit flipped above: the record call checks the image, while FT_ReadEE
    // hands out the words as they are.
    EXPECT_EQ(FT_EE_Read(h, &r.data), FT_EEPROM_READ_FAILED);
    // The D2XX record must carry 0 in Signature1, so this one is refused as a bad parameter.
    r.data.Signature1 = 1;
    EXPECT_EQ(FT_EE_Program(h, &r.data), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_Close(h), FT_OK);
    EXPECT_EQ(FT_ReadEE(h, 0, &before), FT_INVALID_HANDLE);
}

// A converter whose naming lost power halfway enumerates as a blank one;
// whatever its EEPROM holds, its location opens it, and only it.
TEST_F(Bench, AHalfWrittenEepromAndTheOpenByLocation) {
    start("units=3,eeprom=half-written@2,eeprom=blank@3");
    const std::vector<Listed> list = deviceList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].serial, "");
    EXPECT_EQ(list[1].description, "FT232R USB UART");
    for (FT_DWORD i = 0; i < 3; ++i) {
        FT_DWORD location = 0;
        ASSERT_EQ(FT_GetDeviceInfoDetail(i, nullptr, nullptr, nullptr, &location, nullptr,
                                         nullptr, nullptr),
                  FT_OK);
        EXPECT_EQ(location, 0x11 + i);
    }
    FT_HANDLE half = nullptr;
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{0x12}), FT_OPEN_BY_LOCATION, &half),
              FT_OK);
    const ft232r::Decoded d = ft232r::decode(wordsOf(half));
    EXPECT_FALSE(d.blank);
    EXPECT_FALSE(d.checksumGood);
    // Taken: the location does not fall through to another converter.
    FT_HANDLE again = nullptr;
    EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{0x12}), FT_OPEN_BY_LOCATION, &again),
              FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{0x14}), FT_OPEN_BY_LOCATION, &again),
              FT_DEVICE_NOT_FOUND);
    FT_HANDLE blank = nullptr;
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{0x13}), FT_OPEN_BY_LOCATION, &blank),
              FT_OK);
    EXPECT_TRUE(ft232r::decode(wordsOf(blank)).blank);
    EXPECT_EQ(FT_Close(half), FT_OK);
    EXPECT_EQ(FT_Close(blank), FT_OK);
}

TEST_F(Bench, EepromStartsAndTheStuckFault) {
    // The value without @ is for the whole bench, and @2 and @3 replace it for their units; the
    // fault is on unit 1 alone. This gives factory, blank and corrupt in list order.
    start("units=3,eeprom=factory,eeprom=blank@2,eeprom=corrupt@3,fault=eeprom-stuck@1");
    const std::vector<Listed> list = deviceList();
    ASSERT_EQ(list.size(), 3u);
    // Factory-fresh: the chip's own strings and a serial as FTDI gives them.
    EXPECT_EQ(list[0].description, "FT232R USB UART");
    ASSERT_EQ(list[0].serial.size(), 8u);
    EXPECT_EQ(list[0].serial.substr(0, 2), "A5");
    // Blank and corrupt: the chip's defaults, and no serial number at all.
    for (int unit : {1, 2}) {
        EXPECT_EQ(list[unit].description, "FT232R USB UART") << unit;
        EXPECT_EQ(list[unit].serial, "") << unit;
    }
    Record r;
    FT_HANDLE factory = open(list[0].serial.c_str());
    ASSERT_EQ(FT_EE_Read(factory, &r.data), FT_OK);
    EXPECT_EQ(list[0].serial, r.serial);
    // Stuck: every write is acknowledged and nothing changes.
    const ft232r::Image before = wordsOf(factory);
    std::snprintf(r.serial, sizeof r.serial, "TX4180S5");
    EXPECT_EQ(FT_EE_Program(factory, &r.data), FT_OK);
    EXPECT_EQ(FT_WriteEE(factory, 3, 0x1234), FT_OK);
    EXPECT_EQ(wordsOf(factory), before);

    // The first free "FT232R USB UART" after the factory one is the blank one.
    FT_HANDLE blank = open("FT232R USB UART", FT_OPEN_BY_DESCRIPTION);
    EXPECT_EQ(FT_EE_Read(blank, &r.data), FT_EEPROM_NOT_PROGRAMMED);
    EXPECT_TRUE(ft232r::decode(wordsOf(blank)).blank);
    // The blank unit is still open, so the same description now leads to unit 3. Closing a handle
    // earlier would change which unit these opens reach.
    FT_HANDLE corrupt = open("FT232R USB UART", FT_OPEN_BY_DESCRIPTION);
    EXPECT_EQ(FT_EE_Read(corrupt, &r.data), FT_EEPROM_READ_FAILED);
    // Decoding still fills in the settings when the checksum is bad. T is 0x54 and U is 0x55, so
    // the serial differs from TX4180S3 in its lowest bit only.
    const ft232r::Decoded d = ft232r::decode(wordsOf(corrupt));
    EXPECT_FALSE(d.checksumGood);
    EXPECT_EQ(d.settings.serial, "UX4180S3");  // the lost bit shows

    // Programmed and cycled, the blank one is a converter like any other.
    std::snprintf(r.description, sizeof r.description, "Terix USB UART");
    std::snprintf(r.serial, sizeof r.serial, "TX4180S6");
    std::snprintf(r.manufacturer, sizeof r.manufacturer, "FTDI");
    // Without this flag the chip would enumerate without a serial number, whatever text the record
    // holds.
    r.data.SerNumEnableR = 1;
    r.data.MaxPower = 90;
    ASSERT_EQ(FT_EE_Program(blank, &r.data), FT_OK);
    ASSERT_EQ(FT_CyclePort(blank), FT_OK);
    EXPECT_EQ(FT_Close(blank), FT_OK);
    EXPECT_EQ(deviceList()[1].serial, "TX4180S6");
    FT_Close(factory);
    FT_Close(corrupt);
}

TEST(FactorySerials, AreVendorStyleAndDistinct) {
    std::set<std::string> seen;
    // Sixteen is the largest bench the settings accept, so no two units of one bench share a
    // factory serial made from these names.
    for (int k = 1; k <= 16; ++k) {
        const std::string s = sim::vendorStyleSerial("TX4180S" + std::to_string(k));
        EXPECT_EQ(s.size(), 8u);
        for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 16u);
    // The result depends on the name alone.
    EXPECT_EQ(sim::vendorStyleSerial("TX4180S1"), sim::vendorStyleSerial("TX4180S1"));
}

TEST(IdentitySettings, BadValuesAreRefused) {
    // Units count from 1, so @0 is refused, and so is @3 on a bench of two. A value may be given
    // once for the bench and once for each unit. An ID is 24 hex digits: one text here is too
    // short, the other has the right length but ends in g.
    const char* bad[] = {
        "eeprom=fresh",
        "eeprom=blank@0",
        "units=2,eeprom=blank@3",
        "eeprom=blank,eeprom=factory",
        "eeprom=blank@1,eeprom=factory@1",
        "uid=0123",
        "uid=0123456789abcdef0123456g",
        "units=2,uid=000000000000000000000000@3",
        "fault=eeprom-stuck:1",
    };
    for (const char* text : bad) {
        sim::Config c;
        std::string error;
        EXPECT_FALSE(sim::parseSettings(text, &c, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    sim::Config c;
    std::string error;
    // Unit 1 takes the bench's value, unit 2 its own.
    ASSERT_TRUE(sim::parseSettings("units=2,eeprom=blank,eeprom=factory@2", &c, &error)) << error;
    std::vector<sim::Config> units;
    ASSERT_TRUE(sim::benchUnits(c, &units, &error));
    EXPECT_EQ(units[0].eeprom, sim::EepromStart::Blank);
    EXPECT_EQ(units[1].eeprom, sim::EepromStart::Factory);
}

// ---- the processor's unique ID ----

simtest::Bytes readUid(const sim::Config& c) {
    simtest::Host h(c);
    EXPECT_EQ(h.openTerminal(), FT_OK);
    EXPECT_TRUE(h.enterLoader());
    return h.readMemory(h.inst->product().uniqueIdAddress, 12);
}

TEST(UniqueId, ReadThroughTheBootloaderAtTheProductsAddress) {
    struct Case {
        std::uint32_t product;
        std::uint32_t address;
    };
    for (const Case& c :
         {Case{0x420, 0x1FFFF7E8}, Case{0x410, 0x1FFFF7E8}, Case{0x440, 0x1FFFF7AC}}) {
        sim::Config config = simtest::virtualConfig(c.product);
        std::string error;
        ASSERT_TRUE(sim::parseSettings("uid=0102030405060708090a0b0c", &config, &error));
        simtest::Host h(config);
        ASSERT_EQ(h.inst->product().uniqueIdAddress, c.address);
        ASSERT_EQ(h.openTerminal(), FT_OK);
        ASSERT_TRUE(h.enterLoader());
        EXPECT_EQ(h.readMemory(c.address, 12),
                  (simtest::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))
            << std::hex << c.product;
        // The word before it is system memory's filler, not the ID.
        EXPECT_EQ(h.readMemory(c.address - 4, 4), simtest::Bytes(4, 0xFF))
            << std::hex << c.product;
    }
}

TEST(UniqueId, EachUnitHasItsOwnAndKeepsIt) {
    sim::Config config = simtest::virtualConfig();
    std::string error;
    ASSERT_TRUE(sim::parseSettings("units=3", &config, &error));
    std::vector<sim::Config> units;
    ASSERT_TRUE(sim::benchUnits(config, &units, &error));
    std::set<simtest::Bytes> ids;
    for (const sim::Config& unit : units) {
        const simtest::Bytes id = readUid(unit);
        ASSERT_EQ(id.size(), 12u);
        EXPECT_EQ(readUid(unit), id);  // the same in the next run
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 3u);

    // Set for the bench, unit k has it plus k - 1; a unit may have its own.
    ASSERT_TRUE(sim::parseSettings("uid=ff00000000000000000000a0,uid=0000000000000000000000ee@3",
                                   &config, &error))
        << error;
    ASSERT_TRUE(sim::benchUnits(config, &units, &error));
    EXPECT_EQ(readUid(units[0])[0], 0xFF);
    // The ID counts up from its first byte: 0xFF plus 1 leaves 0x00 there and 0x01 in the next,
    // and the last byte stays 0xA0.
    const simtest::Bytes second = readUid(units[1]);
    EXPECT_EQ(second[0], 0x00);  // carried into the next byte
    EXPECT_EQ(second[1], 0x01);
    EXPECT_EQ(second[11], 0xA0);
    EXPECT_EQ(readUid(units[2])[11], 0xEE);
}

}  // namespace
