// Eight units at once in one process, each on a simulated converter with its
// own virtual clock, through the program's own execute stage: the threads,
// the record file, and faults on some units that the others must not feel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "flash/run.h"
#include "sim_port.h"
#include "support/program_image.h"

namespace {

using testimage::Bytes;

constexpr int kUnits = 8;

std::string serialOf(int k) {
    return "TX4180S" + std::to_string(k);
}

std::string save(const std::string& name, const Bytes& content) {
    const std::string path = "scratch-bench-" + name;
    testimage::writeFile(path, content);
    return path;
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct UnitCase {
    sim::Faults faults;
    std::string error;  // empty: the unit succeeds
};

TEST(Bench, EightUnitsSideBySideOnTheirOwnClocks) {
    sim::Faults nackThird;
    nackThird.nacks = {{0x31, 3}};
    sim::Faults garbledAck;
    garbledAck.corruptRx = {52};  // as in unit_work_e2e.cc
    sim::Faults garbledData;
    garbledData.corruptTx = {509};
    sim::Faults gone;
    gone.goneAfter = 2000;
    sim::Faults silent;
    silent.silent = true;
    sim::Faults refused;
    refused.nacks = {{0x31, 0}};
    const UnitCase cases[kUnits] = {
        {{}, ""},
        {nackThird, ""},
        {garbledAck, ""},
        {garbledData, ""},
        {gone, "the converter is gone"},
        {silent, "the bootloader does not answer the synchronisation byte"},
        {refused, "block at 0x8000000 failed 4 times: NACK to Write Memory"},
        {{}, ""},
    };

    std::vector<std::unique_ptr<sim::Instrument>> bench;
    flash::Plan plan;
    for (int k = 1; k <= kUnits; ++k) {
        sim::Config config;
        config.serial = serialOf(k);
        config.virtualTime = true;
        config.faults = cases[k - 1].faults;
        std::string error;
        bench.push_back(sim::Instrument::create(config, &error));
        ASSERT_NE(bench.back(), nullptr) << error;
        plan.units.push_back({config.serial, "Terix USB UART", ""});
    }
    testimage::Spec spec;
    spec.size = 4000;
    spec.step = 7;
    spec.base = 3;
    const Bytes fw = testimage::programImage(spec);
    plan.options.command = flash::Command::Write;
    plan.options.files = {save("fw", fw)};
    plan.outPaths.assign(kUnits, "");
    std::string error;
    ASSERT_TRUE(flash::readLoadFiles(plan.options.files, &plan.files, &error)) << error;

    const std::string recordPath = "scratch-bench-record.jsonl";
    std::remove(recordPath.c_str());
    flash::RecordFile records;
    ASSERT_TRUE(records.open(recordPath, &error)) << error;
    flash::QuietProgress progress;
    const std::atomic<bool> stop{false};
    const flash::Executed done = flash::execute(
        plan,
        [&bench](std::size_t i) {
            return flash::UnitSeams{std::make_unique<flashtest::SimPort>(*bench[i]),
                                    std::make_unique<flashtest::SimClock>(*bench[i])};
        },
        progress, records, stop);

    ASSERT_EQ(done.outcomes.size(), static_cast<std::size_t>(kUnits));
    for (int i = 0; i < kUnits; ++i) {
        const flash::Record& r = done.outcomes[i].record;
        const std::string& want = cases[i].error;
        EXPECT_EQ(r.serial, serialOf(i + 1));
        EXPECT_TRUE(done.recorded[i]);
        if (want.empty()) {
            EXPECT_TRUE(r.ok) << r.serial << ": " << r.error;
            EXPECT_EQ(r.verify, "passed") << r.serial;
            // Each unit's own serial number in its own flash.
            Bytes flash = bench[i]->flash();
            flash.resize(fw.size());
            EXPECT_TRUE(flash == testimage::stamped(fw, r.serial)) << r.serial;
            EXPECT_EQ(bench[i]->cpuState(), sim::CpuState::Program) << r.serial;
        } else {
            EXPECT_FALSE(r.ok) << r.serial;
            EXPECT_EQ(r.error.rfind(want, 0), 0u) << r.serial << ": " << r.error;
            EXPECT_NE(bench[i]->cpuState(), sim::CpuState::Program) << r.serial;
        }
    }
    // Two units without faults took the same simulated time, whatever the
    // threads did in real time: above the three reset holds of 500 ms.
    EXPECT_EQ(done.outcomes[0].record.durationMs, done.outcomes[7].record.durationMs);
    EXPECT_GT(done.outcomes[0].record.durationMs, 1500u);
    // The retried units paid for their retries in their own time only.
    EXPECT_GT(done.outcomes[1].record.durationMs, done.outcomes[0].record.durationMs);

    // One record line per unit, whole.
    const std::vector<std::string> recorded = lines(recordPath);
    ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kUnits));
    for (int k = 1; k <= kUnits; ++k) {
        int found = 0;
        for (const std::string& line : recorded)
            found += line.find("\"serial\":\"" + serialOf(k) + "\"") != std::string::npos;
        EXPECT_EQ(found, 1) << serialOf(k);
    }
    EXPECT_EQ(flash::report(plan, done, records), flash::kExitUnitFailed);
}

}  // namespace
