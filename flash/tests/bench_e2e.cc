// Eight units at once in one process, each on a simulated converter with its
// own virtual clock, through the program's own execute stage: the threads,
// the record file, and faults on some units that the others must not feel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "flash/run.h"
#include "flash/sha256.h"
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
    garbledAck.corruptRx = {37};
    sim::Faults garbledData;
    garbledData.corruptTx = {500};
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

// ---- a garbling link: what is reported ok is so ----

// A bench of 16 simulated units, unit k with faults[k] (if given).
struct GarbledBench {
    std::vector<std::unique_ptr<sim::Instrument>> units;
    flash::Plan plan;

    explicit GarbledBench(const std::vector<sim::Faults>& faults) {
        for (std::size_t k = 1; k <= 16; ++k) {
            sim::Config config;
            config.serial = serialOf(static_cast<int>(k));
            config.virtualTime = true;
            if (k <= faults.size())
                config.faults = faults[k - 1];
            std::string error;
            units.push_back(sim::Instrument::create(config, &error));
            EXPECT_NE(units.back(), nullptr) << error;
            plan.units.push_back({config.serial, "Terix USB UART", ""});
        }
        plan.outPaths.assign(16, "");
    }

    flash::Executed run() {
        flash::RecordFile records;
        std::string error;
        EXPECT_TRUE(records.open("", &error));
        flash::QuietProgress progress;
        const std::atomic<bool> stop{false};
        return flash::execute(
            plan,
            [this](std::size_t i) {
                return flash::UnitSeams{std::make_unique<flashtest::SimPort>(*units[i]),
                                        std::make_unique<flashtest::SimClock>(*units[i])};
            },
            progress, records, stop);
    }
};

Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Half of 16 units get a byte garbled on its way in while read and
// backup-calibration run; no unit is reported ok with a file (or a digest)
// that differs from its flash.
TEST(Bench, GarbledReadsNeverMakeAnOkFileThatDiffersFromTheFlash) {
    struct Case {
        flash::Command command;
        std::uint32_t from, length;
    };
    const Case cases[] = {
        {flash::Command::Read, 0, 0x4000},
        {flash::Command::BackupCalibration, 0x1F000, 0x800},
    };
    for (const Case& c : cases) {
        std::vector<sim::Faults> faults(16);
        for (std::size_t k = 1; k < 16; k += 2) faults[k].corruptRx = {200 + 331 * k};
        GarbledBench bench(faults);
        for (std::size_t k = 0; k < 16; ++k) {
            Bytes cells(0x20000);
            for (std::size_t i = 0; i < cells.size(); ++i)
                cells[i] = static_cast<std::uint8_t>(i * 31 + k);
            std::memcpy(cells.data() + 0x1F000, "PCAL", 4);
            bench.units[k]->loadFlash(0, cells);
        }
        bench.plan.options.command = c.command;
        bench.plan.options.overwrite = true;
        bench.plan.options.hasLength = c.command == flash::Command::Read;
        bench.plan.options.length = c.length;
        bench.plan.options.files = {"scratch-bench-garbled.bin"};
        for (std::size_t k = 0; k < 16; ++k)
            bench.plan.outPaths[k] = "scratch-bench-garbled-" + serialOf(static_cast<int>(k + 1));
        const flash::Executed done = bench.run();
        for (std::size_t k = 0; k < 16; ++k) {
            const flash::Record& r = done.outcomes[k].record;
            const Bytes flash = bench.units[k]->flash();
            const Bytes want(flash.begin() + c.from, flash.begin() + c.from + c.length);
            // One garbled byte is read again, so every unit succeeds.
            EXPECT_TRUE(r.ok) << r.serial << ": " << r.error;
            EXPECT_TRUE(slurp(bench.plan.outPaths[k]) == want) << r.serial;
            ASSERT_EQ(r.sha256.size(), 1u);
            EXPECT_EQ(r.sha256[0], flash::sha256Hex(want.data(), want.size())) << r.serial;
        }
    }
}

// Every place of one garbled byte, either way on the line, through
// connecting, erasing, writing and verifying a small image: every unit
// ends ok with the image in its flash. 16 places a bench, on virtual
// clocks.
TEST(Bench, EveryGarbledByteOfAWriteIsRetried) {
    testimage::Spec spec;
    spec.size = 1500;
    spec.step = 11;
    spec.base = 5;
    const Bytes fw = testimage::programImage(spec);
    const std::string path = save("garbled-fw", fw);
    std::vector<flash::LoadFile> files;
    std::string error;
    ASSERT_TRUE(flash::readLoadFiles({path}, &files, &error)) << error;
    for (int direction = 0; direction < 2; ++direction) {
        for (std::uint64_t first = 1; first <= 160; first += 16) {
            std::vector<sim::Faults> faults(16);
            for (std::uint64_t k = 0; k < 16; ++k)
                (direction == 0 ? faults[k].corruptRx : faults[k].corruptTx) = {first + k};
            GarbledBench bench(faults);
            bench.plan.options.command = flash::Command::Write;
            bench.plan.options.files = {path};
            bench.plan.files = files;
            const flash::Executed done = bench.run();
            for (std::size_t k = 0; k < 16; ++k) {
                const flash::Record& r = done.outcomes[k].record;
                const std::string where =
                    (direction == 0 ? "rx " : "tx ") + std::to_string(first + k) + ": " + r.error;
                EXPECT_TRUE(r.ok) << where;
                // The flash holds the image as written, stamped (serials of
                // nine characters do not fit testimage::stamped's field).
                const Bytes flash = bench.units[k]->flash();
                ASSERT_EQ(r.sha256.size(), 1u) << where;
                EXPECT_EQ(flash::sha256Hex(flash.data(), fw.size()), r.sha256[0]) << where;
                EXPECT_TRUE(std::equal(fw.begin() + 0x200, fw.end(), flash.begin() + 0x200))
                    << where;
            }
        }
    }
}

// A readout-protected part with one byte garbled anywhere up to and through
// the probe, either way: reported protected, never readable, never failed.
TEST(Bench, EveryGarbledByteOfTheProtectionProbe) {
    for (int direction = 0; direction < 2; ++direction) {
        for (std::uint64_t first = 1; first <= 64; first += 16) {
            std::vector<sim::Faults> faults(16);
            for (std::uint64_t k = 0; k < 16; ++k) {
                faults[k].readoutProtected = true;
                (direction == 0 ? faults[k].corruptRx : faults[k].corruptTx) = {first + k};
            }
            GarbledBench bench(faults);
            bench.plan.options.command = flash::Command::Info;
            const flash::Executed done = bench.run();
            for (std::size_t k = 0; k < 16; ++k) {
                const flash::Outcome& o = done.outcomes[k];
                const std::string where = (direction == 0 ? "rx " : "tx ") +
                                          std::to_string(first + k) + ": " + o.record.error;
                EXPECT_TRUE(o.record.ok) << where;
                EXPECT_EQ(o.details,
                          "bootloader=0x22 product=0x420 flash=131072 page=1024 "
                          "readout-protection=on")
                    << where;
            }
        }
    }
}

// A serial is whatever a converter's EEPROM holds: the table shows its
// control bytes escaped, never as they are; a skipped unit is recorded so;
// a serial that fills the driver's field and cannot be opened may be the
// start of a longer one, and the error says so.
TEST(Bench, SerialsAreShownEscapedAndSkippedUnitsRecorded) {
    GarbledBench bench({});
    bench.plan.units[1].serial = "\x1b]0;x\x07S2";
    bench.plan.units[1].unusable = "the converter is busy (open in another program)";
    bench.plan.units[2].serial = "TX4180S3LONGERX";  // 15 characters: the field's length
    bench.plan.units[3].serial = "TX4180S0";
    bench.plan.options.command = flash::Command::Info;
    const std::string recordPath = "scratch-bench-escaped.jsonl";
    std::remove(recordPath.c_str());
    flash::RecordFile records;
    std::string error;
    ASSERT_TRUE(records.open(recordPath, &error)) << error;
    flash::QuietProgress progress;
    const std::atomic<bool> stop{false};
    const flash::Executed done = flash::execute(
        bench.plan,
        [&bench](std::size_t i) {
            return flash::UnitSeams{std::make_unique<flashtest::SimPort>(*bench.units[i]),
                                    std::make_unique<flashtest::SimClock>(*bench.units[i])};
        },
        progress, records, stop);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = flash::report(bench.plan, done, records);
    const std::string table = testing::internal::GetCapturedStdout();
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, flash::kExitUnitFailed);
    const std::string cannotOpen = "cannot open the converter (driver status 2)";
    EXPECT_EQ(done.outcomes[2].record.error,
              cannotOpen + "; its serial number may be longer than the driver's field of 15 "
                           "characters and cut in the list");
    EXPECT_EQ(done.outcomes[3].record.error, cannotOpen);
    EXPECT_EQ(table.find('\x1b'), std::string::npos);
    EXPECT_EQ(messages.find('\x1b'), std::string::npos);
    EXPECT_NE(table.find("\\x1b]0;x\\x07S2\tfailed\tinfo\t"), std::string::npos) << table;
    int skipped = 0;
    for (const std::string& line : lines(recordPath))
        skipped += line.find("\"serial\":\"\\u001b]0;x\\u0007S2\"") != std::string::npos &&
                   line.find("\"result\":\"skipped\"") != std::string::npos;
    EXPECT_EQ(skipped, 1);
}

}  // namespace
