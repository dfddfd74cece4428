// SIM4180 settings and the flash file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "host.h"

namespace {

using simtest::Bytes;

// Checks how a settings text becomes configurations and what an instrument does with its flash
// file. parseSettings reads comma-separated key=value pairs into one configuration for the bench,
// and benchUnits splits that into one configuration for each unit, with its own serial, flash
// file, faults and plug events. Both return false and put the reason into the error text, which
// the tests search for the word that should be named. The parameterised tests take their rows from
// tables, so a new case is a new row. Only the flash file tests at the end build instruments and
// touch the disk.
TEST(Settings, EmptyTextKeepsTheDefaults) {
    sim::Config c;
    std::string error;
    ASSERT_TRUE(sim::parseSettings("", &c, &error));
    EXPECT_EQ(c.product, 0x420u);
    EXPECT_EQ(c.serial.size(), 8u);
    EXPECT_EQ(c.speed, 1.0);
    EXPECT_TRUE(c.flashPath.empty());
    EXPECT_FALSE(c.faults.silent);
}

TEST(Settings, EveryKey) {
    sim::Config c;
    std::string error;
    // The literals join into one text, so every piece but the last has to end in a comma. A fault
    // may be given many times; a key such as speed only once.
    ASSERT_TRUE(sim::parseSettings(
        "product=0x440,flash=/tmp/f.bin,serial=AB12CD34EF,speed=25.5,boot=loader,"
        "fault=silent,fault=nack:0x31,fault=nack:0x43:2,fault=refuse:SetBitMode,"
        "fault=refuse:Write:3,fault=short:4,fault=corrupt-rx:10,fault=corrupt-tx:0x20,"
        "fault=gone:5000",
        &c, &error))
        << error;
    EXPECT_EQ(c.product, 0x440u);
    EXPECT_EQ(c.flashPath, "/tmp/f.bin");
    EXPECT_EQ(c.serial, "AB12CD34EF");
    EXPECT_EQ(c.speed, 25.5);
    EXPECT_EQ(c.boot, sim::Boot::Loader);
    EXPECT_TRUE(c.faults.silent);
    // Faults of one kind are collected in the order of the text.
    ASSERT_EQ(c.faults.nacks.size(), 2u);
    EXPECT_EQ(c.faults.nacks[0].cmd, 0x31);
    // No count was given. As a written count of 0 is refused, 0 here can only mean that it was
    // left out.
    EXPECT_EQ(c.faults.nacks[0].occurrence, 0);
    EXPECT_EQ(c.faults.nacks[1].cmd, 0x43);
    EXPECT_EQ(c.faults.nacks[1].occurrence, 2);
    ASSERT_EQ(c.faults.refusals.size(), 2u);
    EXPECT_EQ(c.faults.refusals[0].call, "SetBitMode");
    EXPECT_EQ(c.faults.refusals[1].occurrence, 3);
    EXPECT_EQ(c.faults.shortWrites, std::vector<int>{4});
    EXPECT_EQ(c.faults.corruptRx, std::vector<std::uint64_t>{10});
    // Numbers may be decimal or hex; this position is 32.
    EXPECT_EQ(c.faults.corruptTx, std::vector<std::uint64_t>{0x20});
    EXPECT_EQ(c.faults.goneAfter, 5000u);
}

// The text is a whole setting string, and the second field is a piece that the error must contain:
// the key, the bad value or the unit.
struct Bad {
    const char* text;
    const char* mentions;
};

class BadSettings : public ::testing::TestWithParam<Bad> {};

TEST_P(BadSettings, AreErrorsThatNameTheProblem) {
    sim::Config c;
    std::string error;
    EXPECT_FALSE(sim::parseSettings(GetParam().text, &c, &error));
    EXPECT_NE(error.find(GetParam().mentions), std::string::npos) << error;
}

// Several rows sit at the edge of a range: units=0 and units=17 lie just outside 1 to 16. A comma
// at the end makes an empty setting, which the error shows as ''. A unit behind the @ must exist,
// so @2 without units= is refused because the bench then has one unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettings,
    ::testing::Values(
        Bad{"colour=red", "colour"}, Bad{"product=0x421", "0x421"}, Bad{"product=", "product"},
        Bad{"product=0x420x", "product"}, Bad{"speed=0", "speed"}, Bad{"speed=-2", "speed"},
        Bad{"speed=fast", "speed"}, Bad{"serial=", "serial"},
        Bad{"serial=ABCDEFGHIJKLMNOPQ", "serial"}, Bad{"serial=AB CD", "serial"},
        Bad{"flash=", "flash"}, Bad{"boot=rom", "boot"}, Bad{"product", "product"},
        Bad{"speed=2,speed=3", "twice"}, Bad{"product=0x420,", "''"}, Bad{"fault=", "fault"},
        Bad{"fault=loud", "loud"}, Bad{"fault=silent:1", "silent"}, Bad{"fault=nack", "nack"},
        Bad{"fault=nack:0x100", "nack"}, Bad{"fault=nack:0x31:0", "nack"},
        Bad{"fault=refuse:Frobnicate", "Frobnicate"}, Bad{"fault=gone:0", "gone"},
        Bad{"fault=short:x", "short"}, Bad{"fault=corrupt-rx:-1", "corrupt-rx"},
        Bad{"units=0", "units"}, Bad{"units=17", "units"}, Bad{"fault=busy:1", "busy"},
        Bad{"fault=gone:10@0", "unit"}, Bad{"fault=gone:10@x", "unit"},
        Bad{"fault=gone:10@3,units=2", "unit 3"}, Bad{"fault=gone:10@2", "unit 2"},
        Bad{"rdp=yes", "rdp"}, Bad{"rdp=", "rdp"}, Bad{"rdp=on@0", "rdp"},
        Bad{"rdp=on@", "rdp"}, Bad{"rdp=off", "rdp"}, Bad{"rdp=on@3,units=2", "unit 3"},
        Bad{"plug=1", "plug"}, Bad{"plug=0@10", "plug"}, Bad{"plug=@10", "plug"},
        Bad{"unplug=1@", "unplug"}, Bad{"unplug=1@-5", "unplug"}, Bad{"plug=1@ten", "plug"},
        Bad{"plug=3@10,units=2", "unit 3"}, Bad{"control=", "control"},
        Bad{"control=a,control=b", "twice"}));

// The plugging schedule: repeatable, any order, each event with its unit.
TEST(Settings, PlugScheduleGoesToItsUnit) {
    sim::Config c;
    std::string error;
    // For plug events the unit stands before the @ and the time after it, the other way round from
    // faults. Unit 2 is named before units=3 is read, so unit numbers can only be checked once the
    // whole text is in. Time 0 is allowed.
    ASSERT_TRUE(sim::parseSettings("unplug=2@500,units=3,plug=2@900,plug=3@0,control=/tmp/x",
                                   &c, &error))
        << error;
    EXPECT_EQ(c.controlPath, "/tmp/x");
    std::vector<sim::Config> units;
    ASSERT_TRUE(sim::benchUnits(c, &units, &error)) << error;
    ASSERT_EQ(units.size(), 3u);
    // The vector counts from 0 and the settings from 1: this is unit 1, which has no events.
    EXPECT_TRUE(units[0].plugSchedule.empty());
    ASSERT_EQ(units[1].plugSchedule.size(), 2u);
    EXPECT_EQ(units[1].plugSchedule[0].ms, 500u);
    EXPECT_FALSE(units[1].plugSchedule[0].in);
    EXPECT_EQ(units[1].plugSchedule[1].ms, 900u);
    EXPECT_TRUE(units[1].plugSchedule[1].in);
    ASSERT_EQ(units[2].plugSchedule.size(), 1u);
    EXPECT_TRUE(units[2].plugSchedule[0].in);
}

TEST(Settings, FaultsForOneUnitStayWithIt) {
    sim::Config c;
    std::string error;
    // A count comes before the unit: nack:0x31:1@3 is the first 0x31 on unit 3. The first fault
    // has no @ and so belongs to the whole bench.
    ASSERT_TRUE(sim::parseSettings(
        "units=3,fault=refuse:SetChars,fault=gone:900@2,fault=nack:0x31:1@3,fault=busy@3", &c,
        &error))
        << error;
    std::vector<sim::Config> units;
    ASSERT_TRUE(sim::benchUnits(c, &units, &error)) << error;
    ASSERT_EQ(units.size(), 3u);
    for (const sim::Config& u : units) {
        ASSERT_EQ(u.faults.refusals.size(), 1u);  // the bench's fault reaches every unit
        EXPECT_EQ(u.faults.refusals[0].call, "SetChars");
        // Each result describes a bench of one, whatever the size of the bench it came from.
        EXPECT_EQ(u.units, 1);
    }
    // 0 stands for no such fault, which is why gone:0 is refused as a setting.
    EXPECT_EQ(units[0].faults.goneAfter, 0u);
    EXPECT_EQ(units[1].faults.goneAfter, 900u);
    EXPECT_TRUE(units[1].faults.nacks.empty());
    ASSERT_EQ(units[2].faults.nacks.size(), 1u);
    EXPECT_EQ(units[2].faults.nacks[0].cmd, 0x31);
    EXPECT_TRUE(units[2].faults.busy);
    EXPECT_FALSE(units[0].faults.busy || units[1].faults.busy);
}

TEST(Settings, ReadoutProtectionForTheBenchOrOneUnit) {
    struct Case {
        const char* text;
        // One entry for each unit, in order; the length is also the number of units expected.
        std::vector<bool> protectedUnits;
    };
    // The last row names unit 3 before units=3 and marks two units in one text; unit 2 between
    // them stays unprotected.
    const Case cases[] = {
        {"units=3", {false, false, false}},
        {"units=3,rdp=on", {true, true, true}},
        {"units=3,rdp=on@2", {false, true, false}},
        {"rdp=on@3,units=3,rdp=on@1", {true, false, true}},
    };
    for (const Case& k : cases) {
        sim::Config c;
        std::string error;
        ASSERT_TRUE(sim::parseSettings(k.text, &c, &error)) << k.text << ": " << error;
        std::vector<sim::Config> units;
        ASSERT_TRUE(sim::benchUnits(c, &units, &error)) << error;
        ASSERT_EQ(units.size(), k.protectedUnits.size());
        for (std::size_t i = 0; i < units.size(); ++i)
            EXPECT_EQ(units[i].faults.readoutProtected, k.protectedUnits[i]) << k.text << " " << i;
    }
}

// Each row needs as many flashes as serials, and at most three, because the test compares them
// pairwise at three picked units.
struct Derived {
    const char* serial;
    const char* flash;
    int units;
    std::vector<std::string> serials;  // of units 1, 2 and the last
    std::vector<std::string> flashes;
};

class BenchUnits : public ::testing::TestWithParam<Derived> {};

TEST_P(BenchUnits, DeriveSerialAndFlashFile) {
    const Derived& d = GetParam();
    // The fields are set directly and not parsed, so this tests the derivation alone.
    sim::Config c;
    c.serial = d.serial;
    c.flashPath = d.flash;
    c.units = d.units;
    std::vector<sim::Config> units;
    std::string error;
    ASSERT_TRUE(sim::benchUnits(c, &units, &error)) << error;
    ASSERT_EQ(units.size(), static_cast<std::size_t>(d.units));
    // For a bench of one this is 0, 1, 0, and index 1 does not exist. The loop runs over the
    // expected serials, so a row with one unit must list just one.
    const std::size_t picks[] = {0, 1, units.size() - 1};
    for (std::size_t i = 0; i < d.serials.size(); ++i) {
        EXPECT_EQ(units[picks[i]].serial, d.serials[i]);
        EXPECT_EQ(units[picks[i]].flashPath, d.flashes[i]);
    }
}

// A number at the end of the serial counts up and keeps its width: UNIT07 is followed by UNIT08,
// and unit 4 is UNIT10. A serial without digits gets 1, 2, 3 appended. The unit's serial goes in
// before the file extension; the dot in a.b belongs to the directory and is not taken for one. A
// bench of one keeps both names, and an empty flash path stays empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchUnits,
    ::testing::Values(Derived{"TX4180S1", "dir/flash.bin", 1, {"TX4180S1"}, {"dir/flash.bin"}},
                      Derived{"TX4180S1",
                              "dir/flash.bin",
                              4,
                              {"TX4180S1", "TX4180S2", "TX4180S4"},
                              {"dir/flash-TX4180S1.bin", "dir/flash-TX4180S2.bin",
                               "dir/flash-TX4180S4.bin"}},
                      Derived{"UNIT07",
                              "a.b/flash",
                              4,
                              {"UNIT07", "UNIT08", "UNIT10"},
                              {"a.b/flash-UNIT07", "a.b/flash-UNIT08", "a.b/flash-UNIT10"}},
                      Derived{"BENCH", "", 3, {"BENCH1", "BENCH2", "BENCH3"}, {"", "", ""}}));

// Counting from 9 to 10 adds a digit and makes 16 characters. Unit 1 still fits, so the error has
// to name unit 2.
TEST(Settings, DerivedSerialLongerThanTheConverterHoldsIsAnError) {
    sim::Config c;
    c.serial = "ABCDEFGHIJKLMN9";  // 15 characters: unit 2 would be ...10
    c.units = 2;
    std::vector<sim::Config> units;
    std::string error;
    EXPECT_FALSE(sim::benchUnits(c, &units, &error));
    EXPECT_NE(error.find("unit 2"), std::string::npos) << error;
}

// Works only while a test runs, since it takes the test's name to keep the paths apart.
std::string scratch(const char* name) {
    return ::testing::TempDir() + "sim4180_" + name + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(FlashFile, CreatedErasedWrittenBackAndLoadedAgain) {
    std::string path = scratch("flash");
    // A file that exists would be loaded instead of being made.
    std::remove(path.c_str());
    sim::Config c = simtest::virtualConfig();
    c.flashPath = path;
    {
        simtest::Host h(c);
        std::ifstream in(path, std::ios::binary);
        Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file is there as soon as the instrument is built, before the converter is opened:
        // 0x20000 bytes, 128 KiB, all erased.
        EXPECT_TRUE(file == Bytes(0x20000, 0xFF));
        ASSERT_EQ(h.openTerminal(), FT_OK);
        ASSERT_TRUE(h.enterLoader());
        // No erase is needed first, as the new flash is all 0xFF.
        ASSERT_TRUE(h.writeMemory(sim::kFlashBase + 0x1F000, Bytes{'P', 'C', 'A', 'L'}));
        // Read through a new stream while the first host still lives: the write must have reached
        // the file by the time it was acknowledged, not just when the instrument goes.
        std::ifstream again(path, std::ios::binary);
        Bytes now((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        // Stops the test on a shorter file, where the iterators below would run past the end.
        ASSERT_EQ(now.size(), 0x20000u);
        EXPECT_EQ(Bytes(now.begin() + 0x1F000, now.begin() + 0x1F004), (Bytes{'P', 'C', 'A', 'L'}));
    }
    // The first instrument is gone with its block, so this one knows the bytes only from the file.
    // The byte just behind the four written is still erased.
    simtest::Host second(c);
    EXPECT_EQ(second.inst->flash()[0x1F000], 'P');
    EXPECT_EQ(second.inst->flash()[0x1F004], 0xFF);
    std::remove(path.c_str());
    // The instrument also keeps an EEPROM file, named after the flash file.
    std::remove((path + ".eeprom").c_str());
}

TEST(FlashFile, OfTheWrongSizeIsAnError) {
    std::string path = scratch("short");
    {
        // The inner block closes the stream, so the nine bytes are on disk before the instrument
        // looks at them.
        std::ofstream out(path, std::ios::binary);
        out << "too short";
    }
    sim::Config c = simtest::virtualConfig();
    c.flashPath = path;
    std::string error;
    EXPECT_EQ(sim::Instrument::create(c, &error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos);
    // Here the file is missing and cannot be made either, because its directory does not exist.
    // The search below is for the new path, so the message left from the first failure could not
    // pass for it.
    c.flashPath = "/nonexistent-dir/flash.bin";
    EXPECT_EQ(sim::Instrument::create(c, &error), nullptr);
    EXPECT_NE(error.find("/nonexistent-dir"), std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
