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

#include "flash/cli/run.h"
#include "flash/image/sha256.h"
#include "flash/link/bootloader.h"
#include "flash/link/reset.h"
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

// What one plan does through the execute stage on instruments of the
// settings given, each flash holding `held` first (empty: erased).
struct BenchRun {
    std::vector<std::unique_ptr<sim::Instrument>> bench;
    flash::Executed done;
};

BenchRun executeOn(const std::vector<sim::Config>& units, flash::Plan& plan,
                   const Bytes& held = {}) {
    BenchRun run;
    for (const sim::Config& unit : units) {
        sim::Config config = unit;
        config.virtualTime = true;
        std::string error;
        run.bench.push_back(sim::Instrument::create(config, &error));
        EXPECT_NE(run.bench.back(), nullptr) << error;
        if (!held.empty())
            run.bench.back()->loadFlash(0, held);
        plan.units.push_back({config.serial, "Terix USB UART", ""});
    }
    plan.outPaths.assign(units.size(), "");
    flash::RecordFile records;
    flash::QuietProgress progress;
    const std::atomic<bool> stop{false};
    run.done = flash::execute(
        plan,
        [&run](std::size_t i) {
            return flash::UnitSeams{std::make_unique<flashtest::SimPort>(*run.bench[i]),
                                    std::make_unique<flashtest::SimClock>(*run.bench[i])};
        },
        progress, records, stop);
    return run;
}

// The processor a flash leaves behind: a fresh instrument holding it, reset
// into its program through the pins as a power-up would start it.
sim::CpuState startsFrom(const Bytes& flash) {
    sim::Config config;
    config.virtualTime = true;
    std::string error;
    auto inst = sim::Instrument::create(config, &error);
    EXPECT_NE(inst, nullptr) << error;
    inst->loadFlash(0, flash);
    flashtest::SimPort port(*inst);
    flashtest::SimClock clock(*inst);
    EXPECT_EQ(port.open(config.serial, flash::Port::OpenBy::Serial), FT_OK);
    flash::BitBangReset reset(port, port, clock);
    EXPECT_TRUE(flash::setUpForBootloader(port).ok());
    EXPECT_TRUE(reset.intoProgram(5).ok());
    return inst->cpuState();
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
        // The first page is written last: the first block is page 1's.
        {refused, "block at 0x8000400 failed 4 times: NACK to Write Memory"},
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
    testimage::Layout layout;
    layout.size = 4000;
    layout.step = 7;
    layout.base = 3;
    const Bytes fw = testimage::programImage(layout);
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
        const flash::RunRecord& r = done.outcomes[i].record;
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

    // The unit whose converter went away part-way: its vector table's page
    // is still erased (written last), so it starts no program.
    const Bytes left = bench[4]->flash();
    EXPECT_TRUE(Bytes(left.begin(), left.begin() + 0x400) == Bytes(0x400, 0xFF));
    EXPECT_NE(Bytes(left.begin() + 0x400, left.begin() + 0x800), Bytes(0x400, 0xFF));
    EXPECT_EQ(startsFrom(left), sim::CpuState::Halted);
    // The whole image does start.
    EXPECT_EQ(startsFrom(bench[0]->flash()), sim::CpuState::Program);
}

// Each unit's serial into the firmware's field of 8: a shorter one with
// zero bytes after it, one too long failing that unit before its erase
// while the others go on; the record holds what was stamped and the input.
TEST(Bench, EachUnitStampedOrFailedBeforeItsErase) {
    testimage::Layout layout;
    layout.size = 3000;
    layout.step = 11;
    layout.markerAt = 0x500;  // the field of 8: '\r' follows
    const Bytes fw = testimage::programImage(layout);
    flash::Plan plan;
    plan.options.command = flash::Command::Write;
    plan.options.files = {save("stamp", fw)};
    std::string error;
    ASSERT_TRUE(flash::readLoadFiles(plan.options.files, &plan.files, &error)) << error;
    const std::string serials[] = {"TX4180S1", "UNIT7", "ABCDEFGHIJKL"};
    std::vector<sim::Config> units;
    for (const std::string& serial : serials) {
        sim::Config config;
        config.serial = serial;
        units.push_back(config);
    }
    const BenchRun run = executeOn(units, plan);
    const std::string input = flash::sha256Hex(fw.data(), fw.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const flash::RunRecord& r = run.done.outcomes[i].record;
        EXPECT_EQ(r.inputSha256, std::vector<std::string>{input}) << serials[i];
        EXPECT_EQ(r.formats, std::vector<std::string>{"bin"}) << serials[i];
        EXPECT_EQ(r.flashSize, 0x20000u);
        EXPECT_EQ(r.pageSize, 0x400u);
        bool erased = false;
        for (const sim::BootloaderEvent& e : run.bench[i]->bootloaderLog())
            erased = erased || e.cmd == 0x43 || e.cmd == 0x44;
        const Bytes flash = run.bench[i]->flash();
        if (serials[i].size() > 8) {
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.error, plan.options.files[0] +
                                   ": the serial number \"ABCDEFGHIJKL\" has 12 characters; the "
                                   "firmware's field holds 8");
            EXPECT_FALSE(erased);
            EXPECT_TRUE(flash == Bytes(0x20000, 0xFF));
            continue;
        }
        EXPECT_TRUE(r.ok) << serials[i] << ": " << r.error;
        EXPECT_TRUE(erased);
        std::string field = serials[i];
        field.resize(8, '\0');
        Bytes want = fw;
        std::copy(field.begin(), field.end(), want.begin() + 0x500 + 24);
        EXPECT_TRUE(Bytes(flash.begin(), flash.begin() + 3000) == want) << serials[i];
        EXPECT_TRUE(r.stamped);
        EXPECT_EQ(r.stampedText, serials[i]);
        EXPECT_EQ(r.sha256, std::vector<std::string>{flash::sha256Hex(want.data(), want.size())});
        EXPECT_EQ(run.bench[i]->cpuState(), sim::CpuState::Program) << serials[i];
    }
}

// A gap between an image's pieces is neither erased nor written, and the
// rest of a page an image covers in part is kept, with no second erase.
TEST(Bench, GapsAndPartlyCoveredPagesKeepWhatTheUnitHeld) {
    testimage::Layout layout;
    layout.size = 0x600;  // page 0 and half of page 1
    layout.step = 3;
    layout.vectors = true;
    const Bytes fw = testimage::programImage(layout);
    // The firmware at 0, a second piece at 0x08001200..0x080012FF: pages 1
    // and 4 in part, 2 and 3 a gap.
    std::string hex;
    auto record = [&hex](std::uint8_t type, std::uint16_t address, const Bytes& data) {
        char text[16];
        unsigned sum =
            static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
        std::snprintf(text, sizeof text, ":%02X%04X%02X", static_cast<unsigned>(data.size()),
                      address, type);
        hex += text;
        for (std::uint8_t b : data) {
            std::snprintf(text, sizeof text, "%02X", b);
            hex += text;
            sum += b;
        }
        std::snprintf(text, sizeof text, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        hex += text;
    };
    record(4, 0, {0x08, 0x00});
    for (std::size_t at = 0; at < fw.size(); at += 32)
        record(0, static_cast<std::uint16_t>(at), Bytes(fw.begin() + at, fw.begin() + at + 32));
    const Bytes far(0x100, 0x5A);
    record(0, 0x1200, Bytes(far.begin(), far.begin() + 0x80));
    record(0, 0x1280, Bytes(far.begin() + 0x80, far.end()));
    record(1, 0, {});
    flash::Plan plan;
    plan.options.command = flash::Command::Write;
    plan.options.files = {save("gaps.hex", Bytes(hex.begin(), hex.end()))};
    std::string error;
    ASSERT_TRUE(flash::readLoadFiles(plan.options.files, &plan.files, &error)) << error;
    ASSERT_EQ(plan.files[0].image.format, flash::ImageFormat::Ihex);

    sim::Config config;
    config.serial = "TX4180S1";
    std::vector<sim::Config> units{config};
    // What the unit held before: an old pattern everywhere.
    Bytes old(0x20000);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(i * 29 + 3);
    const BenchRun run = executeOn(units, plan, old);
    const flash::RunRecord& r = run.done.outcomes[0].record;
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.verify, "passed");
    EXPECT_EQ(r.stampedText, "TX4180S1");
    Bytes want = old;
    const Bytes image = testimage::stamped(fw, "TX4180S1");
    std::copy(image.begin(), image.end(), want.begin());
    std::copy(far.begin(), far.end(), want.begin() + 0x1200);
    EXPECT_TRUE(run.bench[0]->flash() == want);
    // One erase frame, of the touched pages alone; the first page written last.
    std::vector<std::vector<std::uint32_t>> erases;
    std::vector<std::uint32_t> writes;
    for (const sim::BootloaderEvent& e : run.bench[0]->bootloaderLog()) {
        if (e.cmd == 0x43)
            erases.push_back(e.pages);
        if (e.cmd == 0x31)
            writes.push_back(e.address);
    }
    EXPECT_EQ(erases, (std::vector<std::vector<std::uint32_t>>{{0, 1, 4}}));
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back() - writes.back() % 0x400, 0x08000000u);
    EXPECT_EQ(writes.front(), 0x08000400u);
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
            const flash::RunRecord& r = done.outcomes[k].record;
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
    testimage::Layout layout;
    layout.size = 1500;
    layout.step = 11;
    layout.base = 5;
    layout.after = 0;  // a field of 16: the bench's serials of nine characters fit
    const Bytes fw = testimage::programImage(layout);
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
                const flash::RunRecord& r = done.outcomes[k].record;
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

// The unique ID is read once, after the probe, and only from a part that
// lets it be read: a protected one is asked nothing more than the probe's
// two refused reads.
TEST(Bench, TheUniqueIdIsReadOnceAndNeverFromAProtectedPart) {
    std::vector<sim::Faults> faults(2);
    faults[1].readoutProtected = true;
    GarbledBench bench(faults);
    bench.plan.options.command = flash::Command::Info;
    const flash::Executed done = bench.run();
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        std::vector<sim::BootloaderEvent> reads;
        for (const sim::BootloaderEvent& e : bench.units[k]->bootloaderLog()) {
            if (e.cmd == 0x11)
                reads.push_back(e);
        }
        EXPECT_TRUE(done.outcomes[k].record.ok) << done.outcomes[k].record.error;
        if (k == 0) {
            ASSERT_EQ(reads.size(), 2u);  // the probe, then the unique ID
            EXPECT_EQ(reads[1].address, 0x1FFFF7E8u);
            EXPECT_EQ(reads[1].length, 12u);
            EXPECT_EQ(done.outcomes[k].record.uid.size(), 24u);
        } else {
            ASSERT_EQ(reads.size(), 2u);  // the probe's two refusals only
            EXPECT_FALSE(reads[0].acked || reads[1].acked);
            EXPECT_EQ(done.outcomes[k].record.uid, "");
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

// A link of another kind: the simulated converter as a byte link alone,
// without pins or EEPROM, as a plain serial port would be.
class LinkOnly : public flash::ByteLink {
  public:
    explicit LinkOnly(flash::Port& port) : port_(port) {}
    FT_STATUS open(const std::string& name, OpenBy by) override { return port_.open(name, by); }
    void close() override { port_.close(); }
    FT_STATUS setBaudRate(std::uint32_t baud) override { return port_.setBaudRate(baud); }
    FT_STATUS setDataCharacteristics(std::uint8_t bits, std::uint8_t stop,
                                     std::uint8_t parity) override {
        return port_.setDataCharacteristics(bits, stop, parity);
    }
    FT_STATUS setLatencyTimer(std::uint8_t ms) override { return port_.setLatencyTimer(ms); }
    FT_STATUS setTimeouts(std::uint32_t readMs, std::uint32_t writeMs) override {
        return port_.setTimeouts(readMs, writeMs);
    }
    FT_STATUS setEventChar(std::uint8_t byte) override { return port_.setEventChar(byte); }
    FT_STATUS read(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) override {
        return port_.read(out, count, got);
    }
    FT_STATUS write(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* done) override {
        return port_.write(bytes, count, done);
    }
    FT_STATUS purge(bool receive, bool transmit) override { return port_.purge(receive, transmit); }
    FT_STATUS identity(Identity* out) override { return port_.identity(out); }

  private:
    flash::Port& port_;
};

// A reset wired some other way: here the simulated board's pins underneath,
// each reset told in *calls (which outlives the unit's seams).
class CountedReset : public flash::ResetStrategy {
  public:
    CountedReset(flash::Port& port, flash::Clock& clock, std::string* calls)
        : pins_(port, port, clock), calls_(calls) {}
    flash::Result intoLoader(std::uint32_t holdMs) override {
        calls_->push_back('L');
        return pins_.intoLoader(holdMs);
    }
    flash::Result intoProgram(std::uint32_t holdMs) override {
        calls_->push_back('P');
        return pins_.intoProgram(holdMs);
    }

  private:
    flash::BitBangReset pins_;
    std::string* calls_;
};

// The unit's work takes its link, its reset and its EEPROM as the seams
// give them: a link without pins or EEPROM is programmed through the reset
// it comes with, and refuses what needs the others.
TEST(Bench, ALinkOfAnotherKindWithAResetOfItsOwn) {
    sim::Config config;
    config.serial = serialOf(1);
    config.virtualTime = true;
    std::string error;
    const std::unique_ptr<sim::Instrument> inst = sim::Instrument::create(config, &error);
    ASSERT_NE(inst, nullptr) << error;
    flashtest::SimPort port(*inst);
    const Bytes fw = testimage::programImage({});
    const std::string fwPath = save("other-link", fw);

    const auto runOne = [&](flash::Command command, bool withReset, std::string* resets) {
        flash::Plan plan;
        plan.options.command = command;
        if (command == flash::Command::Write) {
            plan.options.files = {fwPath};
            EXPECT_TRUE(flash::readLoadFiles(plan.options.files, &plan.files, &error)) << error;
        }
        plan.units.push_back({config.serial, "Terix USB UART", ""});
        plan.outPaths.assign(1, "");
        flash::RecordFile records;
        flash::QuietProgress progress;
        const std::atomic<bool> stop{false};
        resets->clear();
        const flash::Executed done = flash::execute(
            plan,
            [&](std::size_t) {
                flash::UnitSeams seams{std::make_unique<LinkOnly>(port),
                                       std::make_unique<flashtest::SimClock>(*inst)};
                if (withReset)
                    seams.reset = std::make_unique<CountedReset>(port, *seams.clock, resets);
                return seams;
            },
            progress, records, stop);
        return done.outcomes.at(0).record;
    };

    std::string resets;
    const flash::RunRecord written = runOne(flash::Command::Write, true, &resets);
    EXPECT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.verify, "passed");
    EXPECT_EQ(resets, "LP");  // into the bootloader, then the program started
    EXPECT_EQ(startsFrom(inst->flash()), sim::CpuState::Program);

    const flash::RunRecord unreset = runOne(flash::Command::Write, false, &resets);
    EXPECT_FALSE(unreset.ok);
    EXPECT_NE(unreset.error.find("the converter has no pins to reset the processor with"),
              std::string::npos)
        << unreset.error;

    const flash::RunRecord identity = runOne(flash::Command::Identity, true, &resets);
    EXPECT_FALSE(identity.ok);
    EXPECT_NE(identity.error.find("the converter has no EEPROM to read or write"),
              std::string::npos)
        << identity.error;
}

}  // namespace
