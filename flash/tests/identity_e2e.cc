// The instrument's identity in-process, through the execute stage over
// simulated converters on virtual clocks: name over each EEPROM a converter
// can come with (and one whose writes do not take), a converter that is not
// an FT232R, and write's refusals before erase, judged from the record
// file's runs and, the same table again, from the ledger.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "flash/cli/run.h"
#include "sim/converter_eeprom.h"
#include "sim_port.h"
#include "support/program_image.h"

namespace {

using testimage::Bytes;

// Runs flash::execute in-process against simulated instruments and judges the result from two
// sides: the returned outcomes, and the state left inside the simulators. A test sets up a
// sim::Config, adds units, fills in the plan's command and options, and then runs. The index ties
// everything together, since entry i of the plan is served by the instrument at place i and
// reported in outcome i. Faults and EEPROM states must be in the config before the unit is added,
// while plan options may change until the run.
struct Bench {
    std::vector<std::unique_ptr<sim::Instrument>> units;
    flash::Plan plan;
    bool foreignType = false;  // the ports say FT2232H

    // Works on a copy of base, so a test can go on changing one config between calls. The ASSERT
    // leaves only this helper: after a failed create the null unit stays in the list without a
    // plan entry.
    void add(const sim::Config& base, const std::string& serial) {
        sim::Config config = base;
        config.serial = serial;
        config.virtualTime = true;
        std::string error;
        units.push_back(sim::Instrument::create(config, &error));
        ASSERT_NE(units.back(), nullptr) << error;
        // The plan gets the strings the converter enumerates with, not the serial asked for. A
        // blank EEPROM thus yields a unit with an empty serial, which one test below relies on.
        const sim::Enumerated names = units.back()->eeprom().enumerated();
        plan.units.push_back({names.serial, names.description, ""});
        // One output path per unit, kept in step with the plan's units.
        plan.outPaths.push_back("");
    }

    // Progress, records and the stop flag live only for this call, and stop stays false
    // throughout. What outlasts the run is the returned value and the instruments in units.
    flash::Executed run() {
        flash::RecordFile records;
        flash::QuietProgress progress;
        const std::atomic<bool> stop{false};
        return flash::execute(
            plan,
            [this](std::size_t i) {
                // A new port and clock are made over the same instrument at each call, so the
                // EEPROM and flash state carries over. The instrument is looked up by index at
                // that moment, which lets a test swap units after planning.
                auto port = std::make_unique<TypedPort>(*units[i], foreignType);
                return flash::UnitSeams{std::move(port),
                                        std::make_unique<flashtest::SimClock>(*units[i])};
            },
            progress, records, stop);
    }

    // Passes everything on to the simulated port except the type it reports, so a refusal can come
    // only from that type and not from different strings or EEPROM contents.
    struct TypedPort : flashtest::SimPort {
        TypedPort(sim::Instrument& inst, bool foreign) : SimPort(inst), foreign_(foreign) {}
        FT_STATUS identity(Identity* out) override {
            const FT_STATUS status = SimPort::identity(out);
            if (foreign_)
                out->type = 6;
            return status;
        }
        bool foreign_;
    };
};

// The simulator's unique ID in the text form that the records are compared with.
std::string uidOf(sim::Instrument& inst) {
    return flash::uidHex(inst.uniqueId().data(), inst.uniqueId().size());
}

// Runs name once per EEPROM state on a fresh bench. The case with the stuck EEPROM must leave
// image and serial as they were; the others must end with a valid image under the new serial.
TEST(Identity, NameOverEveryEepromAConverterComesWith) {
    struct Case {
        sim::EepromStart start;
        bool stuck;
        std::string error;  // empty: named
    };
    const Case cases[] = {
        {sim::EepromStart::Factory, false, ""},
        {sim::EepromStart::Blank, false, ""},
        {sim::EepromStart::Corrupt, false, ""},
        {sim::EepromStart::Programmed, false, ""},
        {sim::EepromStart::Factory, true, "the EEPROM did not take the write: word "},
    };
    for (const Case& c : cases) {
        Bench bench;
        sim::Config config;
        config.eeprom = c.start;
        config.faults.eepromStuck = c.stuck;
        bench.add(config, "TX4180S1");
        sim::Instrument& inst = *bench.units[0];
        // Image and serial are taken before the run because the run changes the instrument in
        // place.
        const ft232r::Image before = inst.eeprom().image();
        const std::string oldSerial = inst.eeprom().enumerated().serial;
        bench.plan.options.command = flash::Command::Name;
        bench.plan.options.newDescription = "Terix 4180";
        bench.plan.newSerials = {"TX4180S9"};
        // The outcome is copied, since the value run() returns is gone at the end of the
        // statement.
        const flash::Outcome o = bench.run().outcomes[0];
        const ft232r::Decoded now = ft232r::decode(inst.eeprom().image());
        const int start = static_cast<int>(c.start);
        if (!c.error.empty()) {
            EXPECT_FALSE(o.record.ok) << start;
            // Compared by its beginning only: the text goes on with the word that failed.
            EXPECT_EQ(o.record.error.rfind(c.error, 0), 0u) << o.record.error;
            EXPECT_TRUE(inst.eeprom().image() == before) << start;
            EXPECT_EQ(inst.eeprom().enumerated().serial, oldSerial) << start;
            continue;
        }
        ASSERT_TRUE(o.record.ok) << start << ": " << o.record.error;
        // Valid, with the new strings, and what else a valid image held kept.
        ASSERT_TRUE(now.valid()) << start << ": " << now.problem;
        EXPECT_EQ(now.settings.serial, "TX4180S9");
        EXPECT_EQ(now.settings.description, "Terix 4180");
        ft232r::Settings rest = now.settings;
        const ft232r::Decoded old = ft232r::decode(before);
        // A blank or corrupt image has no settings worth keeping, so the expected rest is then the
        // defaults. Copying serial and description over from the expected side makes the
        // comparison cover just the other settings.
        ft232r::Settings expected = old.valid() ? old.settings : ft232r::Settings{};
        rest.serial = expected.serial;
        rest.description = expected.description;
        EXPECT_TRUE(rest == expected) << start;
        // Found again under the new serial after the port cycle.
        EXPECT_EQ(inst.eeprom().enumerated().serial, "TX4180S9");
        EXPECT_EQ(o.record.serial, "TX4180S9");
        EXPECT_EQ(o.record.description, "Terix 4180");
        EXPECT_TRUE(o.record.uid.empty()) << "name does not reach the bootloader";
    }
}

// Four units in one run, so that the failure of the last is seen not to disturb the first three.
// The config is carried from one add to the next: the fourth unit keeps the third's programmed
// EEPROM and product and adds only the silent fault.
TEST(Identity, IdentityShowsTheEepromAndTheProcessor) {
    Bench bench;
    sim::Config config;
    config.eeprom = sim::EepromStart::Corrupt;
    bench.add(config, "TX4180S1");
    config.eeprom = sim::EepromStart::Blank;
    bench.add(config, "TX4180S2");
    config.eeprom = sim::EepromStart::Programmed;
    config.product = 0x440;
    bench.add(config, "TX4180S3");
    config.faults.silent = true;
    bench.add(config, "TX4180S4");
    bench.plan.options.command = flash::Command::Identity;
    // Must stay alive to the end of the test, as the references below point into its outcomes.
    const flash::Executed done = bench.run();
    const flash::ConverterFacts& corrupt = done.outcomes[0].eeprom;
    // Reading and validity are separate facts: a corrupt EEPROM is read successfully and still
    // reports a bad checksum with a problem text.
    EXPECT_TRUE(corrupt.read);
    EXPECT_FALSE(corrupt.checksumGood);
    EXPECT_FALSE(corrupt.problem.empty());
    EXPECT_TRUE(done.outcomes[1].eeprom.blank);
    const flash::ConverterFacts& good = done.outcomes[2].eeprom;
    EXPECT_TRUE(good.checksumGood);
    EXPECT_EQ(good.serial, "TX4180S3");
    EXPECT_EQ(good.description, "Terix USB UART");
    EXPECT_EQ(good.vendorId, 0x0403);
    EXPECT_EQ(good.productId, 0x6001);
    // A silent processor: the unit fails, its converter is still shown.
    const flash::Outcome& silent = done.outcomes[3];
    EXPECT_FALSE(silent.record.ok);
    EXPECT_TRUE(silent.record.uid.empty());
    EXPECT_EQ(silent.eeprom.serial, "TX4180S4");
    EXPECT_TRUE(silent.eeprom.checksumGood);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(done.outcomes[i].record.ok) << done.outcomes[i].record.error;
        EXPECT_EQ(done.outcomes[i].record.uid, uidOf(*bench.units[i])) << i;
    }
    // Two units must differ, or the comparison above would also hold for an ID that is the same
    // everywhere.
    EXPECT_NE(done.outcomes[0].record.uid, done.outcomes[1].record.uid);
}

// A converter without a serial is opened by its description: one with a
// serial that the description finds first is left alone.
TEST(Identity, AConverterWithoutSerialIsNotMistakenForAnother) {
    Bench bench;
    sim::Config config;
    config.eeprom = sim::EepromStart::Blank;
    bench.add(config, "TX4180S1");
    // Refers to the instrument itself and not to its place in units, so it still means the blank
    // converter after the swap below.
    sim::Instrument& blank = *bench.units[0];
    config.eeprom = sim::EepromStart::Factory;
    bench.add(config, "TX4180S2");
    // Both ports of unit 0 reach the factory-fresh converter.
    bench.units[0].swap(bench.units[1]);
    const ft232r::Image before = bench.units[0]->eeprom().image();
    // Only the plan entry of the second unit goes; its instrument stays on the bench. The
    // remaining entry describes the blank converter, but index 0 now opens the factory-fresh one.
    bench.plan.units.pop_back();
    bench.plan.outPaths.pop_back();
    bench.plan.options.command = flash::Command::Name;
    bench.plan.newSerials = {"TX4180S9"};
    ASSERT_TRUE(bench.plan.units[0].serial.empty());
    const flash::Outcome o = bench.run().outcomes[0];
    EXPECT_FALSE(o.record.ok);
    EXPECT_EQ(o.record.error.rfind("another converter also carries the description", 0), 0u)
        << o.record.error;
    // Neither converter may be written: not the one that was opened, nor the blank one that was
    // meant.
    EXPECT_TRUE(bench.units[0]->eeprom().image() == before);
    EXPECT_TRUE(ft232r::decode(blank.eeprom().image()).blank);
}

TEST(Identity, NameRefusesAConverterThatIsNoFt232r) {
    Bench bench;
    bench.add(sim::Config{}, "TX4180S1");
    bench.foreignType = true;
    const ft232r::Image before = bench.units[0]->eeprom().image();
    bench.plan.options.command = flash::Command::Name;
    bench.plan.newSerials = {"TX4180S9"};
    const flash::Outcome o = bench.run().outcomes[0];
    EXPECT_FALSE(o.record.ok);
    EXPECT_EQ(o.record.error,
              "the converter is not an FT232R but FT2232H: its EEPROM is not written");
    EXPECT_TRUE(bench.units[0]->eeprom().image() == before);
}

// What the bench knows, and whether write may erase the unit.
struct RefusalCase {
    const char* what;
    // Each entry gives serial, processor ID and whether the run binds the two together.
    std::vector<flash::SeenRun> history;  // of serial TX4180S1 unless said; "SELF": the unit's ID
    int attachedTwice;                    // the unit's serial on another converter too
    sim::EepromStart eeprom;
    bool accept;
    bool allowFactory;
    std::string refusal;  // empty: written
};

// Looks for either of the STM32 bootloader's erase commands, 0x43 or the extended 0x44, since a
// part answers to one or the other.
bool erased(sim::Instrument& inst) {
    for (const sim::BootloaderEvent& e : inst.bootloaderLog()) {
        if (e.cmd == 0x43 || e.cmd == 0x44)
            return true;
    }
    return false;
}

// Walks the whole table twice, first with the history given as recorded runs and then with the
// same history in a ledger, and expects the same verdicts from both.
TEST(Identity, WriteRefusesBeforeEraseFromTheRecordAndFromTheLedger) {
    const std::string other = "0123456789ABCDEF01234567";
    const RefusalCase cases[] = {
        {"a fresh unit", {}, 0, sim::EepromStart::Programmed, false, false, ""},
        {"its own history",
         {{"TX4180S1", "SELF", true}},
         0,
         sim::EepromStart::Programmed,
         false,
         false,
         ""},
        {"one serial on two converters",
         {},
         1,
         sim::EepromStart::Programmed,
         false,
         false,
         "TX4180S1 is carried by 2 attached converters"},
        {"factory identity",
         {},
         0,
         sim::EepromStart::Factory,
         false,
         false,
         "the converter has the chip's factory identity (FT232R USB UART, "},
        {"factory identity allowed", {}, 0, sim::EepromStart::Factory, false, true, ""},
        {"another processor under this serial",
         {{"TX4180S1", other, true}},
         0,
         sim::EepromStart::Programmed,
         false,
         false,
         "TX4180S1 was programmed into processor " + other +
             "; this is SELF: two instruments"
             " with one serial, or a replaced processor"},
        {"the same, accepted",
         {{"TX4180S1", other, true}},
         0,
         sim::EepromStart::Programmed,
         true,
         false,
         ""},
        {"this processor under another serial",
         {{"TX4180S7", "SELF", true}},
         0,
         sim::EepromStart::Programmed,
         false,
         false,
         "processor SELF was last recorded as TX4180S7; this converter is TX4180S1"},
        {"a run that binds nothing",
         {{"TX4180S1", other, false}},
         0,
         sim::EepromStart::Programmed,
         false,
         false,
         ""},
    };
    testimage::Layout layout;
    layout.size = 600;
    const Bytes fw = testimage::programImage(layout);
    const std::string fwPath = "scratch-identity-fw.bin";
    testimage::writeFile(fwPath, fw);
    for (const bool fromLedger : {false, true}) {
        for (const RefusalCase& c : cases) {
            const std::string what = std::string(c.what) + (fromLedger ? " (ledger)" : " (record)");
            Bench bench;
            sim::Config config;
            config.eeprom = c.eeprom;
            bench.add(config, "TX4180S1");
            sim::Instrument& inst = *bench.units[0];
            const std::string self = uidOf(inst);
            flash::Plan& plan = bench.plan;
            plan.options.command = flash::Command::Write;
            plan.options.files = {fwPath};
            plan.options.acceptNewIdentity = c.accept;
            plan.options.allowFactorySerial = c.allowFactory;
            std::string error;
            ASSERT_TRUE(flash::readLoadFiles(plan.options.files, &plan.files, &error)) << error;
            // The key is the serial the converter enumerates with. The unit counts as one, so
            // attachedTwice of 1 gives the 2 that the refusal text names.
            const std::string serial = plan.units[0].serial;
            plan.book.attached[serial] = 1 + c.attachedTwice;
            // A copy, because the table is used for both passes and the real ID must not replace
            // the SELF mark in it.
            std::vector<flash::SeenRun> history = c.history;
            for (flash::SeenRun& run : history) {
                if (run.uid == "SELF")
                    run.uid = self;
            }
            // Declared outside the branch so that it outlives the run: the plan's book holds only
            // a plain pointer to it.
            std::unique_ptr<flash::Ledger> ledger;
            if (fromLedger) {
                const std::string db = "scratch-identity.db";
                std::remove(db.c_str());
                // SQLite keeps its write-ahead log and shared memory in files beside the database.
                // They go too, so that each case starts from an empty ledger.
                std::remove((db + "-wal").c_str());
                std::remove((db + "-shm").c_str());
                ledger = flash::openLedger(db, &error);
                ASSERT_NE(ledger, nullptr) << error;
                for (const flash::SeenRun& seen : history) {
                    flash::RunRecord run;
                    run.time = "2026-01-01T00:00:00Z";
                    run.serial = seen.serial;
                    run.uid = seen.uid;
                    // The ledger is given no binds flag here; the operation carries it. A write
                    // ties serial to processor, an identity run does not.
                    run.operation = seen.binds ? "write" : "identity";
                    run.ok = true;
                    ASSERT_TRUE(ledger->append(run, &error)) << error;
                }
                plan.book.ledger = ledger.get();
            } else {
                plan.book.recorded = history;
            }
            const flash::Outcome o = bench.run().outcomes[0];
            std::string want = c.refusal;
            // Ends because the ID is hex digits, which cannot spell SELF again.
            for (std::size_t at; (at = want.find("SELF")) != std::string::npos;)
                want.replace(at, 4, self);
            if (want.empty()) {
                EXPECT_TRUE(o.record.ok) << what << ": " << o.record.error;
                EXPECT_EQ(o.record.verify, "passed") << what;
            } else {
                EXPECT_FALSE(o.record.ok) << what;
                EXPECT_EQ(o.record.error.rfind(want, 0), 0u) << what << ": " << o.record.error;
                // The simulator's own command log and the record's erase field must agree that
                // nothing was erased.
                EXPECT_FALSE(erased(inst)) << what;
                EXPECT_EQ(o.record.erase, "none") << what;
            }
        }
    }
}

}  // namespace
