// The station in one process: simulated converters plugged into and pulled
// out of a bench at random times (a fixed seed), each unit on its own virtual
// clock, the station on a stepped clock of its own; Ctrl-C once and twice;
// the plain lines; the grid at 80x24.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flash/cli/run.h"
#include "flash/ledger/ledger_run.h"
#include "flash/station/station.h"
#include "sim/converter_eeprom.h"
#include "sim_port.h"
#include "support/program_image.h"

namespace {

using testimage::Bytes;

// Eight characters, as the image's serial field holds.
std::string serialOf(int k) {
    return std::string(k < 10 ? "TX41800" : "TX4180") + std::to_string(k);
}

// The station's clock: it moves only when the station sleeps.
class StepClock : public flash::Clock {
  public:
    std::uint64_t nowMs() override { return now_; }
    void sleepMs(std::uint32_t ms) override { now_ += ms; }

  private:
    std::atomic<std::uint64_t> now_{0};
};

// Converters that come and go. A unit that leaves while a port is open on
// it behaves as the gone fault does: every call fails with FT_IO_ERROR; a
// port made before a plug stays dead after it (a new enumeration).
class PlugBench : public flash::DeviceList {
  public:
    struct Unit {
        std::unique_ptr<sim::Instrument> inst;
        bool plugged = false;
        int plugs = 0;                  // the current plug's number, from 1
        std::uint64_t pullAtByte = 0;   // pulled out when a port has written this much
        std::uint64_t holdAtByte = 0;   // a port waits there until release()
        std::vector<int> runs;          // the station's runs per plug
    };

    // serial: what a programmed EEPROM holds (and the seed of a factory
    // one's); eeprom: how the converter comes.
    void add(int k, const sim::Faults& faults = {}, const std::string& serial = "",
             sim::EepromStart eeprom = sim::EepromStart::Programmed) {
        sim::Config config;
        config.serial = serial.empty() ? serialOf(k) : serial;
        config.eeprom = eeprom;
        config.virtualTime = true;
        config.faults = faults;
        std::string error;
        auto u = std::make_unique<Unit>();
        u->inst = sim::Instrument::create(config, &error);
        ASSERT_NE(u->inst, nullptr) << error;
        units_[k] = std::move(u);
    }
    Unit& unit(int k) { return *units_.at(k); }
    // The unit whose converter carries this serial now; 0: none.
    int unitOf(const std::string& serial) {
        for (const auto& [k, u] : units_) {
            if (u->inst->eeprom().enumerated().serial == serial)
                return k;
        }
        return 0;
    }

    void plug(int k) {
        std::lock_guard<std::mutex> lock(mutex_);
        Unit& u = *units_.at(k);
        u.plugged = true;
        ++u.plugs;
        u.runs.resize(static_cast<std::size_t>(u.plugs), 0);
    }
    void unplug(int k) {
        std::lock_guard<std::mutex> lock(mutex_);
        units_.at(k)->plugged = false;
    }
    bool plugged(int k) {
        std::lock_guard<std::mutex> lock(mutex_);
        return units_.at(k)->plugged;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        wake_.notify_all();
    }
    int held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

    bool list(std::vector<flash::Converter>* out, std::string*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out->clear();
        for (const auto& [k, u] : units_) {
            if (!u->plugged)
                continue;
            // As it enumerated: a converter named since has its new serial.
            const sim::Enumerated strings = u->inst->eeprom().enumerated();
            flash::Converter c;
            c.index = static_cast<unsigned>(out->size());
            c.description = strings.description;
            c.serial = strings.serial;
            c.type = 5;  // FT232R
            out->push_back(c);
        }
        return true;
    }

    // The station's seams: one run of unit `serial` on the plug it is in.
    flash::UnitSeams seams(const flash::Unit& unit) {
        int k = unitOf(unit.serial);
        if (k == 0) {
            ADD_FAILURE() << "the station took " << unit.serial << ", which no unit carries";
            k = units_.begin()->first;
        }
        Unit& u = *units_.at(k);
        int plug = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            plug = u.plugs;
            ++u.runs[static_cast<std::size_t>(plug - 1)];
        }
        return flash::UnitSeams{std::make_unique<Port>(*this, k, plug),
                                std::make_unique<flashtest::SimClock>(*u.inst)};
    }

  private:
    class Port : public flashtest::SimPort {
      public:
        Port(PlugBench& bench, int k, int plug)
            : SimPort(*bench.units_.at(k)->inst), bench_(bench), k_(k), plug_(plug) {}

        FT_STATUS open(const std::string& name, OpenBy by) override {
            return alive() ? SimPort::open(name, by) : FT_DEVICE_NOT_FOUND;
        }
        FT_STATUS setBaudRate(std::uint32_t baud) override {
            return alive() ? SimPort::setBaudRate(baud) : FT_IO_ERROR;
        }
        FT_STATUS setDataCharacteristics(std::uint8_t b, std::uint8_t s,
                                         std::uint8_t p) override {
            return alive() ? SimPort::setDataCharacteristics(b, s, p) : FT_IO_ERROR;
        }
        FT_STATUS setLatencyTimer(std::uint8_t ms) override {
            return alive() ? SimPort::setLatencyTimer(ms) : FT_IO_ERROR;
        }
        FT_STATUS setTimeouts(std::uint32_t r, std::uint32_t w) override {
            return alive() ? SimPort::setTimeouts(r, w) : FT_IO_ERROR;
        }
        FT_STATUS setEventChar(std::uint8_t byte) override {
            return alive() ? SimPort::setEventChar(byte) : FT_IO_ERROR;
        }
        FT_STATUS read(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) override {
            *got = 0;
            return alive() ? SimPort::read(out, count, got) : FT_IO_ERROR;
        }
        FT_STATUS write(const std::uint8_t* bytes, std::uint32_t count,
                        std::uint32_t* done) override {
            *done = 0;
            written_ += count;
            Unit& u = *bench_.units_.at(k_);
            if (u.pullAtByte != 0 && written_ >= u.pullAtByte && alive())
                bench_.unplug(k_);
            if (u.holdAtByte != 0 && written_ >= u.holdAtByte && !holdDone_) {
                holdDone_ = true;
                std::unique_lock<std::mutex> lock(bench_.mutex_);
                ++bench_.held_;
                bench_.wake_.wait(lock, [this] { return bench_.released_; });
            }
            return alive() ? SimPort::write(bytes, count, done) : FT_IO_ERROR;
        }
        FT_STATUS purge(bool rx, bool tx) override {
            return alive() ? SimPort::purge(rx, tx) : FT_IO_ERROR;
        }
        FT_STATUS setPinMode(std::uint8_t outputs, bool bitBang) override {
            return alive() ? SimPort::setPinMode(outputs, bitBang) : FT_IO_ERROR;
        }
        FT_STATUS identity(Identity* out) override {
            return alive() ? SimPort::identity(out) : FT_IO_ERROR;
        }

      private:
        bool alive() {
            std::lock_guard<std::mutex> lock(bench_.mutex_);
            const Unit& u = *bench_.units_.at(k_);
            return u.plugged && u.plugs == plug_;
        }

        PlugBench& bench_;
        int k_;
        int plug_;
        std::uint64_t written_ = 0;
        bool holdDone_ = false;
    };

    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    int held_ = 0;
    std::map<int, std::unique_ptr<Unit>> units_;
};

// The image every unit is written with, and the files of one test.
struct Scratch {
    explicit Scratch(const std::string& name) : prefix("scratch-station-" + name + "-") {
        testimage::Layout layout;
        layout.size = 4000;
        layout.step = 5;
        layout.base = 11;
        fw = testimage::programImage(layout);
        testimage::writeFile(prefix + "fw.bin", fw);
        recordPath = prefix + "record.jsonl";
        std::remove(recordPath.c_str());
    }
    std::vector<std::string> records() const {
        std::ifstream in(recordPath);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string prefix;
    Bytes fw;
    std::string recordPath;
};

// A station over the bench, its plan, its board and its clock.
struct Rig {
    // setUp: more of the plan (options, the ledger) before the station is made.
    Rig(const Scratch& scratch, std::uint32_t slots, std::uint32_t maxUnits = 0,
        const std::function<void(flash::Plan&)>& setUp = {})
        : out(std::tmpfile()) {
        plan.options.command = flash::Command::Station;
        plan.options.files = {scratch.prefix + "fw.bin"};
        plan.options.recordPath = scratch.recordPath;
        plan.options.slots = slots;
        plan.options.maxUnits = maxUnits;
        if (setUp)
            setUp(plan);
        std::string error;
        EXPECT_TRUE(flash::readLoadFiles(plan.options.files, &plan.files, &error)) << error;
        EXPECT_TRUE(records.open(scratch.recordPath, &error)) << error;
        board = std::make_unique<flash::PlainBoard>(slots, "fw.bin", clock, out);
        flash::Station::Config config = flash::stationConfig(plan);
        config.devices = &bench;
        config.seams = [this](const flash::Unit& unit, std::size_t) { return bench.seams(unit); };
        config.records = &records;
        config.board = board.get();
        config.clock = &clock;
        station = std::make_unique<flash::Station>(config);
    }
    ~Rig() {
        station.reset();
        std::fclose(out);
    }

    // One poll and the station's time moving on.
    bool step() {
        const bool going = station->poll();
        clock.sleepMs(flash::kStationPollMs);
        return going;
    }
    // Waits in real time for the units' threads (which run on their own
    // virtual clocks); the limit only keeps a broken station from hanging.
    template <typename Condition>
    bool await(Condition done) {
        for (int i = 0; i < 60000; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Units 1 and 2 plugged in and taken, each held in its write.
    bool twoHeldInTheirWrite() {
        for (int k = 1; k <= 2; ++k) {
            bench.add(k);
            bench.unit(k).holdAtByte = 1200;
            bench.plug(k);
        }
        step();
        return await([&] { return bench.held() == 2; });
    }
    const flash::Tile* tileOf(const std::string& serial) {
        view = board->snapshot();
        for (const flash::Tile& t : view.tiles) {
            if (t.serial == serial)
                return &t;
        }
        return nullptr;
    }
    bool ended(const std::string& serial) {
        const flash::Tile* t = tileOf(serial);
        return t != nullptr && (t->state == flash::Tile::State::Passed ||
                                t->state == flash::Tile::State::Failed);
    }
    std::vector<std::string> lines() {
        std::fflush(out);
        std::rewind(out);
        std::vector<std::string> got;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
            std::string line = buffer;
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            got.push_back(line);
        }
        std::fseek(out, 0, SEEK_END);
        return got;
    }

    PlugBench bench;
    StepClock clock;
    flash::Plan plan;
    flash::RecordFile records;
    std::FILE* out;
    std::unique_ptr<flash::PlainBoard> board;
    std::unique_ptr<flash::Station> station;
    flash::BoardView view;
};

int countIn(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    }));
}

bool recordOf(const std::string& line, const std::string& serial) {
    return line.find("\"serial\":\"" + serial + "\"") != std::string::npos;
}

bool recordOk(const std::string& line) {
    return line.find("\"result\":\"ok\"") != std::string::npos;
}

TEST(Station, FortyPlugsOnEightSlotsEachUnitWrittenOncePerPlug) {
    constexpr int kUnits = 12;
    constexpr int kSlots = 8;
    constexpr int kPlugs = 40;
    const Scratch scratch("forty");
    Rig rig(scratch, kSlots);
    // Units 3 and 8 refuse every Write Memory; 5 and 10 are pulled out in
    // the middle of their write on every plug; the others pass.
    sim::Faults refused;
    refused.nacks = {{0x31, 0}};
    for (int k = 1; k <= kUnits; ++k) rig.bench.add(k, k == 3 || k == 8 ? refused : sim::Faults{});
    rig.bench.unit(5).pullAtByte = 1500;
    rig.bench.unit(10).pullAtByte = 2500;
    auto failing = [](int k) { return k == 3 || k == 8 || k == 5 || k == 10; };

    std::mt19937 random(21);
    std::map<int, std::uint64_t> leaveAt;  // plugged units and when they are to leave
    int plugs = 0;
    std::uint64_t nextPlugAt = 0;
    while (plugs < kPlugs || !leaveAt.empty()) {
        const std::uint64_t now = rig.clock.nowMs();
        // Leaving: a unit goes once its result is on its tile (one pulled out
        // mid-write has gone already and only waits for its result there).
        for (auto it = leaveAt.begin(); it != leaveAt.end();) {
            const std::string serial = serialOf(it->first);
            if (now >= it->second || !rig.bench.plugged(it->first)) {
                // (A unit pulled out mid-write may have ended and been seen
                // to leave by a poll already.)
                ASSERT_TRUE(rig.await([&] {
                    return rig.ended(serial) || rig.tileOf(serial) == nullptr;
                })) << serial;
                rig.bench.unplug(it->first);
                it = leaveAt.erase(it);
            } else {
                ++it;
            }
        }
        // Arriving: a unit that is out and that the station has seen leave.
        if (plugs < kPlugs && now >= nextPlugAt && static_cast<int>(leaveAt.size()) < kSlots) {
            std::vector<int> out;
            for (int k = 1; k <= kUnits; ++k) {
                if (!rig.bench.plugged(k) && rig.tileOf(serialOf(k)) == nullptr)
                    out.push_back(k);
            }
            if (!out.empty()) {
                const int k = out[random() % out.size()];
                rig.bench.plug(k);
                leaveAt[k] = now + 2000 + random() % 20000;
                ++plugs;
                nextPlugAt = now + random() % 2000;
            }
        }
        ASSERT_TRUE(rig.step());
    }
    // The last leavers seen, then Ctrl-C on an idle station ends it.
    rig.step();
    rig.station->interrupt();
    ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
    EXPECT_FALSE(rig.step());
    EXPECT_EQ(rig.station->exitStatus(), flash::kExitUnitFailed);

    // Every plug was written once: none missed, none written twice while it
    // stayed (each stayed for many polls after its result).
    int total = 0;
    std::map<int, int> plugsOf;
    for (int k = 1; k <= kUnits; ++k) {
        const PlugBench::Unit& u = rig.bench.unit(k);
        plugsOf[k] = u.plugs;
        for (std::size_t p = 0; p < u.runs.size(); ++p)
            EXPECT_EQ(u.runs[p], 1) << serialOf(k) << " plug " << p + 1;
        total += u.plugs;
    }
    EXPECT_EQ(total, kPlugs);

    // The records: one a plug, each unit's result as its faults make it.
    const std::vector<std::string> records = scratch.records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kPlugs));
    int passed = 0;
    for (int k = 1; k <= kUnits; ++k) {
        int lines = 0;
        for (const std::string& line : records) {
            if (!recordOf(line, serialOf(k)))
                continue;
            ++lines;
            EXPECT_EQ(recordOk(line), !failing(k)) << line;
            if (k == 5 || k == 10) {
                EXPECT_NE(line.find("the converter is gone"), std::string::npos) << line;
            }
            passed += recordOk(line);
        }
        EXPECT_EQ(lines, plugsOf[k]) << serialOf(k);
        // The flash agrees with the record: written and stamped with the
        // unit's own serial, or (pulled out mid-write) not whole.
        if (plugsOf[k] == 0)
            continue;
        Bytes flash = rig.bench.unit(k).inst->flash();
        flash.resize(scratch.fw.size());
        const bool whole = flash == testimage::stamped(scratch.fw, serialOf(k));
        EXPECT_EQ(whole, !failing(k)) << serialOf(k);
    }
    EXPECT_GT(passed, 0);
    EXPECT_LT(passed, kPlugs);
    const flash::BoardView view = rig.board->snapshot();
    EXPECT_EQ(view.passed, static_cast<std::uint64_t>(passed));
    EXPECT_EQ(view.failed, static_cast<std::uint64_t>(kPlugs - passed));

    // One plain line for each arrival, result and departure.
    const std::vector<std::string> lines = rig.lines();
    EXPECT_EQ(countIn(lines, ": arrived"), kPlugs);
    EXPECT_EQ(countIn(lines, ": PASS "), passed);
    EXPECT_EQ(countIn(lines, ": FAIL "), kPlugs - passed);
    EXPECT_EQ(countIn(lines, ": left"), kPlugs);
}

TEST(Station, AUnitWaitsForAFreeSlotAndMaxUnitsEnds) {
    const Scratch scratch("max");
    Rig rig(scratch, 2, 3);
    for (int k = 1; k <= 4; ++k) {
        rig.bench.add(k);
        rig.bench.plug(k);
    }
    rig.step();
    ASSERT_TRUE(rig.await([&] { return rig.ended(serialOf(1)) && rig.ended(serialOf(2)); }));
    // Both slots hold their results while the units stay: 3 waits.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(rig.step());
    EXPECT_EQ(rig.bench.unit(3).runs, std::vector<int>{0});
    rig.bench.unplug(1);
    ASSERT_TRUE(rig.step());  // 1 leaves, 3 takes its slot: the third unit
    ASSERT_TRUE(rig.await([&] { return rig.ended(serialOf(3)); }));
    ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
    EXPECT_FALSE(rig.step());
    EXPECT_EQ(rig.bench.unit(1).runs, std::vector<int>{1});
    EXPECT_EQ(rig.bench.unit(3).runs, std::vector<int>{1});
    EXPECT_EQ(rig.bench.unit(4).runs, std::vector<int>{0});
    EXPECT_EQ(scratch.records().size(), 3u);
    EXPECT_EQ(rig.station->exitStatus(), flash::kExitOk);
}

TEST(Station, CtrlCOnceFinishesTheUnitsInProgressAndTakesNoNewOnes) {
    const Scratch scratch("once");
    Rig rig(scratch, 4);
    ASSERT_TRUE(rig.twoHeldInTheirWrite());
    rig.bench.add(3);
    rig.station->interrupt();
    EXPECT_EQ(rig.board->snapshot().mode, flash::BoardView::Mode::Finishing);
    rig.bench.plug(3);
    EXPECT_TRUE(rig.step());  // the units still work: the station goes on
    rig.bench.release();
    ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
    EXPECT_FALSE(rig.step());
    EXPECT_EQ(rig.bench.unit(3).runs, std::vector<int>{0});
    const std::vector<std::string> records = scratch.records();
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& line : records) EXPECT_TRUE(recordOk(line)) << line;
    EXPECT_EQ(rig.station->exitStatus(), flash::kExitOk);
    const std::vector<std::string> lines = rig.lines();
    EXPECT_EQ(countIn(lines, "station: FINISHING"), 1);
    EXPECT_EQ(countIn(lines, "station: ended: 2 passed, 0 failed"), 1);
}

TEST(Station, CtrlCTwiceStopsTheUnitsAtTheirNextBlock) {
    const Scratch scratch("twice");
    Rig rig(scratch, 4);
    ASSERT_TRUE(rig.twoHeldInTheirWrite());
    rig.station->interrupt();
    rig.station->interrupt();
    EXPECT_EQ(rig.board->snapshot().mode, flash::BoardView::Mode::Stopping);
    rig.bench.release();
    ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
    EXPECT_FALSE(rig.step());
    const std::vector<std::string> records = scratch.records();
    ASSERT_EQ(records.size(), 2u);
    for (const std::string& line : records) {
        EXPECT_FALSE(recordOk(line)) << line;
        EXPECT_NE(line.find("stopped by Ctrl-C after"), std::string::npos) << line;
    }
    for (int k = 1; k <= 2; ++k) {
        Bytes flash = rig.bench.unit(k).inst->flash();
        flash.resize(scratch.fw.size());
        EXPECT_NE(flash, testimage::stamped(scratch.fw, serialOf(k)));
    }
    EXPECT_EQ(rig.station->exitStatus(), flash::kExitUnitFailed);
}

TEST(Station, PlainLinesOfOneUnitsLife) {
    const Scratch scratch("plain");
    Rig rig(scratch, 2);
    sim::Faults refused;
    refused.nacks = {{0x31, 0}};
    rig.bench.add(7, refused);
    rig.bench.plug(7);
    rig.step();
    ASSERT_TRUE(rig.await([&] { return rig.ended(serialOf(7)); }));
    ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
    rig.step();
    rig.bench.unplug(7);
    rig.step();
    const std::vector<std::string> lines = rig.lines();
    // (keep: the last page, which the image covers in part, read first.)
    ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "slot 1: TX418007: arrived");
    EXPECT_EQ(lines[1], "slot 1: TX418007: connect");
    EXPECT_EQ(lines[2], "slot 1: TX418007: keep");
    EXPECT_EQ(lines[3], "slot 1: TX418007: erase");
    EXPECT_EQ(lines[4], "slot 1: TX418007: write");
    EXPECT_EQ(lines[5].rfind("slot 1: TX418007: FAIL ", 0), 0u) << lines[5];
    EXPECT_NE(lines[5].find(" s: block at 0x"), std::string::npos) << lines[5];
    EXPECT_NE(lines[5].find(" failed 4 times: NACK to Write Memory"), std::string::npos)
        << lines[5];
    EXPECT_EQ(lines[6], "slot 1: TX418007: left");
}

// ---- naming (--name-pattern) ----

// A good write of an earlier day, as a record holds it.
flash::RunRecord goodWrite(const std::string& serial, const std::string& uid) {
    flash::RunRecord r;
    r.operation = "write";
    r.serial = serial;
    r.uid = uid;
    r.time = "2026-01-01T00:00:00Z";
    r.ok = true;
    return r;
}

void appendRecord(const Scratch& scratch, const flash::RunRecord& r) {
    flash::RecordFile file;
    std::string error;
    ASSERT_TRUE(file.open(scratch.recordPath, &error)) << error;
    ASSERT_TRUE(file.append(r, &error)) << error;
}

// A converter's strings as it enumerates now.
sim::Enumerated stringsOf(PlugBench& bench, int k) {
    return bench.unit(k).inst->eeprom().enumerated();
}

// Two named converters (one of them TX4180N1) and four factory-fresh ones on a
// bench whose record (and ledger) already hold TX4180N2: each fresh one gets a
// serial of its own that nothing had, its EEPROM and its firmware carry it,
// and it is written once under it; the named ones are written as they are.
TEST(StationNaming, FactoryFreshConvertersGetSerialsOfTheirOwnAndAreWrittenUnderThem) {
    for (const bool withLedger : {false, true}) {
        SCOPED_TRACE(withLedger ? "ledger" : "record file");
        const Scratch scratch(withLedger ? "name-ledger" : "name-record");
        const std::string ledgerPath = scratch.prefix + "ledger.sqlite";
        std::remove(ledgerPath.c_str());
        {
            // An earlier run of TX4180N2, as the bench remembers it.
            const flash::RunRecord earlier = goodWrite("TX4180N2", "");
            appendRecord(scratch, earlier);
            std::string error;
            if (withLedger) {
                auto ledger = flash::openLedger(ledgerPath, &error);
                ASSERT_NE(ledger, nullptr) << error;
                ASSERT_TRUE(ledger->append(flash::ledgerRunFromRecord(earlier, "0"), &error))
                    << error;
            }
        }
        Rig rig(scratch, 8, 0, [&](flash::Plan& plan) {
            plan.options.namePattern = "TX4180N{n}";
            std::string error;
            if (withLedger)
                plan.ledger = flash::openLedger(ledgerPath, &error);
            EXPECT_TRUE(!withLedger || plan.ledger) << error;
        });
        rig.bench.add(1, {}, "TX4180N1");
        rig.bench.add(2);
        const std::set<int> fresh{3, 4, 5, 6};
        std::map<int, std::string> factorySerial;
        for (int k : fresh) {
            rig.bench.add(k, {}, "", sim::EepromStart::Factory);
            factorySerial[k] = stringsOf(rig.bench, k).serial;
            ASSERT_EQ(stringsOf(rig.bench, k).description, flash::kFactoryDescription);
        }
        for (int k = 1; k <= 6; ++k) rig.bench.plug(k);
        // The renamed converters are in the list under their new serials
        // while the station polls on.
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(rig.step());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.step());

        std::set<std::string> given;
        for (int k = 1; k <= 6; ++k) {
            EXPECT_EQ(rig.bench.unit(k).runs, std::vector<int>{1}) << k;
            const sim::Enumerated now = stringsOf(rig.bench, k);
            if (fresh.count(k) != 0) {
                given.insert(now.serial);
                EXPECT_EQ(now.description, flash::kInstrumentDescription);
            }
            Bytes flash = rig.bench.unit(k).inst->flash();
            flash.resize(scratch.fw.size());
            EXPECT_EQ(flash, testimage::stamped(scratch.fw, now.serial)) << now.serial;
        }
        EXPECT_EQ(stringsOf(rig.bench, 1).serial, "TX4180N1");
        EXPECT_EQ(stringsOf(rig.bench, 2).serial, serialOf(2));
        EXPECT_EQ(given, (std::set<std::string>{"TX4180N3", "TX4180N4", "TX4180N5", "TX4180N6"}));

        // The earlier line, then a name and a write line for each fresh one,
        // a write line for each named one: all good.
        const std::vector<std::string> records = scratch.records();
        ASSERT_EQ(records.size(), 1u + 2u + 2u * fresh.size());
        for (const std::string& serial : given) {
            int names = 0;
            int writes = 0;
            for (const std::string& line : records) {
                if (!recordOf(line, serial))
                    continue;
                EXPECT_TRUE(recordOk(line)) << line;
                names += line.find("\"operation\":\"name\"") != std::string::npos;
                writes += line.find("\"operation\":\"write\"") != std::string::npos;
            }
            EXPECT_EQ(names, 1) << serial;
            EXPECT_EQ(writes, 1) << serial;
        }
        for (const auto& [k, serial] : factorySerial) {
            for (const std::string& line : records) {
                EXPECT_FALSE(recordOf(line, serial)) << line;
            }
        }
        if (withLedger) {
            std::vector<flash::RunRecord> runs;
            std::string error;
            ASSERT_TRUE(rig.plan.ledger->runs({}, &runs, &error)) << error;
            EXPECT_EQ(runs.size(), records.size());
        }
        const std::vector<std::string> lines = rig.lines();
        EXPECT_EQ(countIn(lines, ": arrived"), 6);
        EXPECT_EQ(countIn(lines, ": named TX4180N"), 4);
        EXPECT_EQ(countIn(lines, ": PASS "), 6) << ::testing::PrintToString(lines);

        // Plugged in again, a converter the station named is written as it
        // is, without a second name.
        const int again = *fresh.begin();
        const std::string serial = stringsOf(rig.bench, again).serial;
        rig.bench.unplug(again);
        ASSERT_TRUE(rig.step());
        rig.bench.plug(again);
        ASSERT_TRUE(rig.step());
        ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
        EXPECT_EQ(stringsOf(rig.bench, again).serial, serial);
        const std::vector<std::string> after = scratch.records();
        ASSERT_EQ(after.size(), records.size() + 1);
        EXPECT_TRUE(recordOf(after.back(), serial) && recordOk(after.back())) << after.back();
        EXPECT_NE(after.back().find("\"operation\":\"write\""), std::string::npos);
    }
}

// A pattern whose serials do not fit the firmware's field names nothing:
// the unit fails before anything is written, and says why.
TEST(StationNaming, ASerialThatDoesNotFitLeavesTheUnitUntouched) {
    const Scratch scratch("name-long");
    Rig rig(scratch, 2, 0, [](flash::Plan& plan) { plan.options.namePattern = "TOOLONG{n}0"; });
    rig.bench.add(1, {}, "", sim::EepromStart::Factory);
    const sim::Enumerated before = stringsOf(rig.bench, 1);
    rig.bench.plug(1);
    rig.step();
    ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
    EXPECT_EQ(stringsOf(rig.bench, 1).serial, before.serial);
    const std::vector<std::string> records = scratch.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(recordOk(records[0])) << records[0];
    EXPECT_NE(records[0].find("no serial to name it with: serial 'TOOLONG10' does not fit"),
              std::string::npos)
        << records[0];
    EXPECT_EQ(rig.bench.unit(1).inst->flash(), Bytes(rig.bench.unit(1).inst->flash().size(), 0xFF));
    EXPECT_EQ(rig.station->exitStatus(), flash::kExitUnitFailed);
}

// A ledger whose serial reservations wait until the test lets them go: a
// slow server, as the station meets it.
class SlowSerials : public flash::Ledger {
  public:
    explicit SlowSerials(std::unique_ptr<flash::Ledger> real) : real_(std::move(real)) {}
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        gone_ = true;
        changed_.notify_all();
    }
    bool asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    bool reserveSerial(const std::string& pattern, std::uint64_t first, const std::string& host,
                       std::string* serial, std::string* error) override {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_ = true;
        changed_.wait(lock, [&] { return gone_; });
        lock.unlock();
        return real_->reserveSerial(pattern, first, host, serial, error);
    }
    bool check(std::string* e) override { return real_->check(e); }
    bool append(const flash::RunRecord& r, std::string* e) override { return real_->append(r, e); }
    bool appendPending(const flash::RunRecord& r, std::string* id, std::string* e) override {
        return real_->appendPending(r, id, e);
    }
    bool completeRun(const std::string& id, const flash::RunRecord& r, std::string* e) override {
        return real_->completeRun(id, r, e);
    }
    bool appendAll(const std::vector<flash::RunRecord>& r, std::string* e) override {
        return real_->appendAll(r, e);
    }
    bool importAll(const std::vector<flash::RunRecord>& r, std::size_t* n,
                   std::string* e) override {
        return real_->importAll(r, n, e);
    }
    bool allocateSerial(const std::string& p, std::uint64_t f, const std::string& h,
                        std::string* s, std::string* e) override {
        return real_->allocateSerial(p, f, h, s, e);
    }
    bool settleSerial(const std::string& s, flash::SerialState st, const std::string& r,
                      std::string* e) override {
        return real_->settleSerial(s, st, r, e);
    }
    bool previewSerials(const std::string& p, std::uint64_t f, std::size_t n,
                        std::vector<std::string>* s, std::string* e) override {
        return real_->previewSerials(p, f, n, s, e);
    }
    bool runs(const flash::RunFilter& f, std::vector<flash::RunRecord>* o,
              std::string* e) override {
        return real_->runs(f, o, e);
    }
    bool lineFigures(const flash::LinePeriod& p, const flash::LineLimits& l,
                     flash::LineFigures* f, std::string* e) override {
        return real_->lineFigures(p, l, f, e);
    }
    bool instrumentBySerial(const std::string& s, flash::Instrument* o, bool* found,
                            std::string* e) override {
        return real_->instrumentBySerial(s, o, found, e);
    }
    bool instrumentsByUid(const std::string& u, std::vector<flash::Instrument>* o,
                          std::string* e) override {
        return real_->instrumentsByUid(u, o, e);
    }
    const std::string& where() const override { return real_->where(); }

  private:
    std::unique_ptr<flash::Ledger> real_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool gone_ = false;
};

// While the ledger is slow to hand a unit its serial, the station polls on:
// its list, its other units and its grid wait for no ledger.
TEST(StationNaming, ASlowLedgerHoldsUpTheUnitBeingNamedAlone) {
    const Scratch scratch("name-slow");
    const std::string ledgerPath = scratch.prefix + "ledger.sqlite";
    for (const char* tail : {"", "-wal", "-shm"}) std::remove((ledgerPath + tail).c_str());
    std::string error;
    std::unique_ptr<flash::Ledger> real = flash::openLedger(ledgerPath, &error);
    ASSERT_TRUE(real) << error;
    auto slow = std::make_shared<SlowSerials>(std::move(real));
    Rig rig(scratch, 2, 0, [&](flash::Plan& plan) {
        plan.options.namePattern = "TX4180W{n}";
        plan.ledger = slow;
    });
    rig.bench.add(1, {}, "", sim::EepromStart::Factory);
    rig.bench.add(2);
    rig.bench.plug(1);
    rig.step();
    ASSERT_TRUE(rig.await([&] { return slow->asked(); }));
    // Unit 2 arrives while unit 1 waits for its serial: the polls return
    // and take it.
    rig.bench.plug(2);
    auto polls = std::async(std::launch::async, [&] {
        for (int i = 0; i < 4; ++i) rig.step();
    });
    const bool returned = polls.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    slow->letGo();
    polls.wait();
    EXPECT_TRUE(returned) << "the station's poll waited for the ledger";
    ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
    rig.step();
    EXPECT_EQ(stringsOf(rig.bench, 1).serial, "TX4180W1");
    EXPECT_EQ(countIn(rig.lines(), ": PASS "), 2);
}

// A converter without a serial (a blank EEPROM) is not taken, and the
// bench is told once while it stays; the others are written beside it.
TEST(Station, AConverterWithoutASerialIsLeftAloneAndTheBenchTold) {
    const Scratch scratch("serial-less");
    Rig rig(scratch, 4);
    rig.bench.add(1, {}, "", sim::EepromStart::Blank);
    rig.bench.add(2);
    rig.bench.plug(1);
    rig.bench.plug(2);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(rig.step());
    ASSERT_TRUE(rig.await([&] { return rig.ended(serialOf(2)); }));
    EXPECT_EQ(rig.bench.unit(1).runs, std::vector<int>{0});
    EXPECT_EQ(rig.bench.unit(2).runs, std::vector<int>{1});
    const std::string told = "station: a converter without a serial number";
    EXPECT_EQ(countIn(rig.lines(), told), 1);
    EXPECT_NE(rig.board->snapshot().lastError.find("give it one with 4180flash name"),
              std::string::npos);
    // Out and in again: told again.
    rig.bench.unplug(1);
    ASSERT_TRUE(rig.step());
    rig.bench.plug(1);
    ASSERT_TRUE(rig.step());
    EXPECT_EQ(countIn(rig.lines(), told), 2);
    EXPECT_EQ(scratch.records().size(), 1u);
}

// ---- write's identity checks ----

// Every arrival goes through write's refusals, and their options let it by:
// a factory-fresh converter, and a serial the record ties to another
// processor (a swapped converter or processor).
TEST(StationIdentity, WritesRefusalsAndTheirOptionsApplyToEachArrival) {
    struct Case {
        const char* name;
        bool factory;
        bool recordedElsewhere;
        bool allowFactory;
        bool acceptNew;
        const char* refusal;  // null: written
    };
    const Case cases[] = {
        {"factory", true, false, false, false, "the converter has the chip's factory identity"},
        {"factory-allowed", true, false, true, false, nullptr},
        {"moved", false, true, false, false, " was programmed into processor 0123456789ABCDEF"},
        {"moved-accepted", false, true, false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scratch scratch(std::string("identity-") + c.name);
        if (c.recordedElsewhere)
            appendRecord(scratch, goodWrite(serialOf(1), "0123456789ABCDEF01234567"));
        Rig rig(scratch, 2, 0, [&](flash::Plan& plan) {
            plan.options.allowFactorySerial = c.allowFactory;
            plan.options.acceptNewIdentity = c.acceptNew;
        });
        rig.bench.add(1, {}, "",
                      c.factory ? sim::EepromStart::Factory : sim::EepromStart::Programmed);
        const std::string serial = rig.bench.unit(1).inst->eeprom().enumerated().serial;
        rig.bench.plug(1);
        rig.step();
        ASSERT_TRUE(rig.await([&] { return rig.station->idle(); }));
        const std::vector<std::string> records = scratch.records();
        ASSERT_FALSE(records.empty());
        const std::string& line = records.back();
        EXPECT_TRUE(recordOf(line, serial)) << line;
        Bytes flash = rig.bench.unit(1).inst->flash();
        flash.resize(scratch.fw.size());
        if (c.refusal == nullptr) {
            EXPECT_TRUE(recordOk(line)) << line;
            EXPECT_EQ(flash, testimage::stamped(scratch.fw, serial));
        } else {
            EXPECT_FALSE(recordOk(line)) << line;
            EXPECT_NE(line.find(c.refusal), std::string::npos) << line;
            EXPECT_EQ(flash, Bytes(flash.size(), 0xFF));
        }
    }
}

// ---- the grid ----

// The text as a terminal shows it: escapes gone, one string a screen line.
std::vector<std::string> screenLines(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            ++i;
            if (i < text.size() && text[i] == '[') {
                while (i + 1 < text.size() && !(text[i + 1] >= '@' && text[i + 1] <= '~')) ++i;
                ++i;
            }
            continue;
        }
        plain += text[i];
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = plain.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(plain.substr(from, at - from));
    lines.push_back(plain.substr(from));
    return lines;
}

flash::BoardView sixteenSlots() {
    flash::BoardView v;
    v.title = "fw.hex cal.bin";
    v.tiles.resize(16);
    for (std::size_t i = 0; i < 16; ++i) {
        flash::Tile& t = v.tiles[i];
        t.serial = "TX4180S" + std::to_string(1000 + i);
        t.state = i % 4 == 0   ? flash::Tile::State::Free
                  : i % 4 == 1 ? flash::Tile::State::Working
                  : i % 4 == 2 ? flash::Tile::State::Passed
                               : flash::Tile::State::Failed;
        t.phase = "write";
        t.percent = 63;
        t.elapsedMs = 4200;
        if (t.state == flash::Tile::State::Failed)
            t.error = "the converter is gone or refuses: no answer to Write Memory";
    }
    v.passed = 123;
    v.failed = 4;
    v.unitsPerHour = 611;
    v.lastError = "TX4180S1003: the converter is gone or refuses: no answer to Write Memory";
    return v;
}

TEST(StationGrid, SixteenSlotsFitEightyByTwentyFour) {
    const flash::BoardView v = sixteenSlots();
    const std::string text = flash::renderGrid(v, 80, 24, flash::GridStyle{});
    EXPECT_EQ(text.rfind("\x1b[H", 0), 0u);
    const std::vector<std::string> lines = screenLines(text);
    ASSERT_EQ(lines.size(), 24u);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << line;
    // Every slot's serial, the results, the phase and the bench line.
    for (const flash::Tile& t : v.tiles) {
        if (t.state != flash::Tile::State::Free) {
            EXPECT_NE(text.find(t.serial), std::string::npos) << t.serial;
        }
    }
    EXPECT_EQ(countIn(lines, "P A S S"), 4);
    EXPECT_EQ(countIn(lines, "F A I L"), 4);
    EXPECT_EQ(countIn(lines, "write       63%"), 4);
    EXPECT_EQ(countIn(lines, "free"), 4);
    EXPECT_EQ(lines[22].rfind("passed 123   failed 4   611 units/hour   ", 0), 0u) << lines[22];
    EXPECT_EQ(lines[23].rfind("last error: TX4180S1003: the converter is gone", 0), 0u);
    EXPECT_NE(lines[0].find("plug in units; Ctrl-C: finish and end"), std::string::npos);
    // Colours: green under PASS, red under FAIL.
    EXPECT_NE(text.find("\x1b[1;30;42m"), std::string::npos);
    EXPECT_NE(text.find("\x1b[1;97;41m"), std::string::npos);
}

TEST(StationGrid, WithoutColourReverseVideoMarksTheResults) {
    flash::BoardView v = sixteenSlots();
    v.mode = flash::BoardView::Mode::Finishing;
    flash::GridStyle plain;
    plain.colour = false;
    const std::string text = flash::renderGrid(v, 80, 24, plain);
    EXPECT_EQ(text.find("\x1b[1;30;42m"), std::string::npos);
    EXPECT_EQ(text.find("41m"), std::string::npos);
    // Three lines of each of the eight finished tiles.
    std::size_t reversed = 0;
    for (std::size_t at = 0; (at = text.find("\x1b[1;7m", at)) != std::string::npos; ++at)
        ++reversed;
    EXPECT_EQ(reversed, 8u * 3u);
    EXPECT_NE(screenLines(text)[0].find("FINISHING: no new units"), std::string::npos);
}

// The last grid, left on the main screen at close(), is one line short of
// the screen: with its line end and the shell's prompt under it, an 80x24
// window still shows its title.
TEST(StationGrid, TheLastGridLeavesTheTitleOnAnEightyByTwentyFourScreen) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    StepClock clock;
    {
        flash::GridBoard board(16, "fw.hex", clock, out, 80, 24, flash::GridStyle{});
        board.arrived(0, "TX4180S1");
        board.result(0, true, 4200, "");
        board.close();
    }
    std::rewind(out);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    std::fclose(out);
    const std::size_t main = text.rfind("\x1b[?1049l");
    ASSERT_NE(main, std::string::npos);
    const std::string last = text.substr(main);
    EXPECT_EQ(last.find("\x1b[H"), std::string::npos) << "no cursor home on the main screen";
    const std::vector<std::string> lines = screenLines(last);
    ASSERT_EQ(lines.size(), 24u);  // 23 lines, then the line the prompt takes
    EXPECT_EQ(lines[23], "");
    EXPECT_EQ(lines[0].rfind("4180flash station  fw.hex", 0), 0u) << lines[0];
    EXPECT_EQ(lines[21].rfind("passed 1   failed 0", 0), 0u) << lines[21];
    EXPECT_EQ(countIn(lines, "P A S S"), 1);
}

TEST(StationGrid, MoreSlotsThanTilesTakeALineEachAndTheRestIsCounted) {
    flash::BoardView v = sixteenSlots();
    v.tiles.resize(40, v.tiles[1]);
    const std::vector<std::string> lines = screenLines(flash::renderGrid(v, 80, 24, {}));
    ASSERT_EQ(lines.size(), 24u);
    for (const std::string& line : lines) EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(lines[1].rfind(" 1 -", 0), 0u) << lines[1];
    EXPECT_EQ(lines[3].rfind(" 3 TX4180S1002", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find(" PASS "), std::string::npos) << lines[3];
    EXPECT_EQ(lines[21].find("... 20 more slots"), 3u) << lines[21];
}

// The grid redraws at once for what an event is, not for what its line
// says: a serial that reads like a result leaves its phases to the poll.
TEST(StationGrid, RedrawsAtOnceForResultsAndArrivalsWhateverTheSerialSays) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    StepClock clock;
    flash::GridBoard board(2, "fw.bin", clock, out, 80, 24, {});
    const auto redraws = [&] {
        std::fflush(out);
        std::rewind(out);
        std::string text;
        for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
        std::fseek(out, 0, SEEK_END);
        std::size_t n = 0;
        for (std::size_t at = 0; (at = text.find("\x1b[H", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    board.arrived(0, "X: PASS: arrived");
    EXPECT_EQ(redraws(), 1u);
    board.phase(0, "erase", 10);
    board.named(0, "station: X: PASS");
    board.phase(0, "write", 10);
    EXPECT_EQ(redraws(), 1u);
    board.result(0, false, 1200, "no answer");
    EXPECT_EQ(redraws(), 2u);
    board.left(0);
    EXPECT_EQ(redraws(), 2u);
    board.listError("cannot list the converters");
    EXPECT_EQ(redraws(), 3u);
    board.close();
    std::fclose(out);
}

}  // namespace
