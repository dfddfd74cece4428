// SIM4180 settings and the flash file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "host.h"

namespace {

using simtest::Bytes;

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
    ASSERT_EQ(c.faults.nacks.size(), 2u);
    EXPECT_EQ(c.faults.nacks[0].cmd, 0x31);
    EXPECT_EQ(c.faults.nacks[0].occurrence, 0);
    EXPECT_EQ(c.faults.nacks[1].cmd, 0x43);
    EXPECT_EQ(c.faults.nacks[1].occurrence, 2);
    ASSERT_EQ(c.faults.refusals.size(), 2u);
    EXPECT_EQ(c.faults.refusals[0].call, "SetBitMode");
    EXPECT_EQ(c.faults.refusals[1].occurrence, 3);
    EXPECT_EQ(c.faults.shortWrites, std::vector<int>{4});
    EXPECT_EQ(c.faults.corruptRx, std::vector<std::uint64_t>{10});
    EXPECT_EQ(c.faults.corruptTx, std::vector<std::uint64_t>{0x20});
    EXPECT_EQ(c.faults.goneAfter, 5000u);
}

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

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettings,
    ::testing::Values(Bad{"colour=red", "colour"}, Bad{"product=0x421", "0x421"},
                      Bad{"product=", "product"}, Bad{"product=0x420x", "product"},
                      Bad{"speed=0", "speed"}, Bad{"speed=-2", "speed"}, Bad{"speed=fast", "speed"},
                      Bad{"serial=", "serial"}, Bad{"serial=ABCDEFGHIJKLMNOPQ", "serial"},
                      Bad{"serial=AB CD", "serial"}, Bad{"flash=", "flash"},
                      Bad{"boot=rom", "boot"}, Bad{"product", "product"},
                      Bad{"speed=2,speed=3", "twice"}, Bad{"product=0x420,", "''"},
                      Bad{"fault=", "fault"}, Bad{"fault=loud", "loud"},
                      Bad{"fault=silent:1", "silent"}, Bad{"fault=nack", "nack"},
                      Bad{"fault=nack:0x100", "nack"}, Bad{"fault=nack:0x31:0", "nack"},
                      Bad{"fault=refuse:Frobnicate", "Frobnicate"}, Bad{"fault=gone:0", "gone"},
                      Bad{"fault=short:x", "short"}, Bad{"fault=corrupt-rx:-1", "corrupt-rx"}));

std::string scratch(const char* name) {
    return ::testing::TempDir() + "sim4180_" + name + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(FlashFile, CreatedErasedWrittenBackAndLoadedAgain) {
    std::string path = scratch("flash");
    std::remove(path.c_str());
    sim::Config c = simtest::virtualConfig();
    c.flashPath = path;
    {
        simtest::Host h(c);
        std::ifstream in(path, std::ios::binary);
        Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(file == Bytes(0x20000, 0xFF));
        ASSERT_EQ(h.openTerminal(), FT_OK);
        ASSERT_TRUE(h.enterLoader());
        ASSERT_TRUE(h.writeMemory(sim::kFlashBase + 0x1F000, Bytes{'P', 'C', 'A', 'L'}));
        std::ifstream again(path, std::ios::binary);
        Bytes now((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
        ASSERT_EQ(now.size(), 0x20000u);
        EXPECT_EQ(Bytes(now.begin() + 0x1F000, now.begin() + 0x1F004), (Bytes{'P', 'C', 'A', 'L'}));
    }
    simtest::Host second(c);
    EXPECT_EQ(second.inst->flash()[0x1F000], 'P');
    EXPECT_EQ(second.inst->flash()[0x1F004], 0xFF);
    std::remove(path.c_str());
}

TEST(FlashFile, OfTheWrongSizeIsAnError) {
    std::string path = scratch("short");
    {
        std::ofstream out(path, std::ios::binary);
        out << "too short";
    }
    sim::Config c = simtest::virtualConfig();
    c.flashPath = path;
    std::string error;
    EXPECT_EQ(sim::Instrument::create(c, &error), nullptr);
    EXPECT_NE(error.find(path), std::string::npos);
    c.flashPath = "/nonexistent-dir/flash.bin";
    EXPECT_EQ(sim::Instrument::create(c, &error), nullptr);
    EXPECT_NE(error.find("/nonexistent-dir"), std::string::npos);
    std::remove(path.c_str());
}

}  // namespace
