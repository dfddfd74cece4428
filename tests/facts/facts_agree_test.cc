// One home per hardware fact: the simulated processor and board answer to
// the facts of stm32.h. The simulation's product rows match the product
// table, and the reset patterns put the simulated board where they say.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "sim4180.h"
#include "stm32/stm32.h"

namespace {

TEST(Facts, TheSimulationsProductsAreTheTablesRows) {
    std::set<unsigned> simulated;
    for (const sim::ProductInfo& p : sim::products()) {
        simulated.insert(p.id);
        const stm32::Product* row = stm32::findProduct(p.id);
        ASSERT_NE(row, nullptr) << std::hex << p.id;
        EXPECT_EQ(p.flashSize, row->flashLen) << std::hex << p.id;
        EXPECT_EQ(p.pageSize, row->pageSize) << std::hex << p.id;
        // The system memory's places that a bench report reads.
        const stm32::SystemPlaces places = stm32::systemPlaces(p.id);
        ASSERT_TRUE(places.known) << std::hex << p.id;
        EXPECT_EQ(p.flashSizeAddress, places.flashSizeRegister) << std::hex << p.id;
        EXPECT_EQ(sim::kOptionBytesBase, places.optionBytes) << std::hex << p.id;
        EXPECT_EQ(p.uniqueIdAddress, stm32::uniqueIdPlace(p.id).address) << std::hex << p.id;
    }
    for (const stm32::Product& row : stm32::kProducts)
        EXPECT_EQ(simulated.count(row.id), 1u) << std::hex << row.id << " is not simulated";
}

TEST(Facts, TheResetPatternsStartWhatTheySay) {
    struct Case {
        const stm32::ResetPattern* pattern;
        sim::CpuState held;
        sim::CpuState after;
    };
    const Case cases[] = {
        {&stm32::kResetIntoLoader, sim::CpuState::Reset, sim::CpuState::Bootloader},
        {&stm32::kResetIntoProgram, sim::CpuState::Reset, sim::CpuState::Program},
    };
    for (const Case& c : cases) {
        sim::Config config;
        config.virtualTime = true;
        std::string error;
        const std::unique_ptr<sim::Instrument> inst = sim::Instrument::create(config, &error);
        ASSERT_NE(inst, nullptr) << error;
        // A program to start: the vector table of one.
        inst->loadFlash(0, {0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08});
        ASSERT_EQ(inst->open(config.serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER), FT_OK);
        ASSERT_EQ(inst->setBitMode(c.pattern->mask, FT_BITMODE_SYNC_BITBANG), FT_OK);
        FT_DWORD n = 0;
        std::uint8_t pins = c.pattern->hold;
        ASSERT_EQ(inst->write(&pins, 1, &n), FT_OK);
        inst->advanceMs(10);
        EXPECT_EQ(inst->cpuState(), c.held);
        pins = c.pattern->run;
        ASSERT_EQ(inst->write(&pins, 1, &n), FT_OK);
        inst->advanceMs(10);
        ASSERT_EQ(inst->setBitMode(0, FT_BITMODE_RESET), FT_OK);
        inst->advanceMs(10);
        EXPECT_EQ(inst->cpuState(), c.after);
        inst->close();
    }
}

}  // namespace
