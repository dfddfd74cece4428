/*
 * Programs many converters at once, each in a slot with a thread of its own. run() calls poll()
 * until it returns false; poll() reads the device list, frees the slots whose converter has left
 * and hands new ones to start(), whose thread goes through work() and reports to the board. A
 * slot's serial, shared under mutex_, marks the slot as taken while it isn't empty, and its
 * running flag tells poll() when the thread can be joined.
 */
#include "flash/station.h"

#include <ctime>

namespace flash {

namespace {

// The station's units run the write command's flow.
Options writeOptions(const Options& station) {
    Options o = station;
    o.command = Command::Write;
    return o;
}

}  // namespace

// work_ is built from addresses: writeOptions_, stopUnits_ and the plan's file list. The plan must
// therefore outlive every unit's thread.
Station::Station(const Config& config)
    : cfg_(config),
      writeOptions_(writeOptions(config.plan->options)),
      work_{&writeOptions_, &config.plan->files, &stopUnits_, config.board} {
    for (std::uint32_t i = 0; i < config.plan->options.slots; ++i)
        slots_.push_back(std::make_unique<Slot>());
}

Station::~Station() {
    // The flag goes up before the first join, so all units are asked to stop together. The joins
    // can't be skipped: destroying a joinable std::thread ends the program.
    stopUnits_ = true;
    for (const std::unique_ptr<Slot>& s : slots_) {
        if (s->thread.joinable())
            s->thread.join();
    }
}

void Station::interrupt() {
    const int n = ++interrupts_;
    if (n == 1) {
        cfg_.board->mode(BoardView::Mode::Finishing);
    } else if (n == 2) {
        stopUnits_ = true;
        cfg_.board->mode(BoardView::Mode::Stopping);
    }
}

bool Station::idle() {
    for (const std::unique_ptr<Slot>& s : slots_) {
        if (s->running)
            return false;
    }
    return true;
}

int Station::exitStatus() const {
    // One failed unit decides the status of the whole run, however many pass after it.
    return anyFailed_ ? kExitUnitFailed : kExitOk;
}

std::string Station::serialOf(std::size_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[slot]->serial;
}

void Station::start(std::size_t slot, const Converter& c) {
    Slot& s = *slots_[slot];
    // A std::thread may only be assigned to once the old one is joined; otherwise the program is
    // terminated.
    if (s.thread.joinable())
        s.thread.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.serial = c.serial;
    }
    s.unit = Unit{c.serial, c.description, ""};
    // Set here and not in the thread: a poll() that ran before the thread got going would see
    // false, take the unit for ended and block in join().
    s.running = true;
    ++started_;
    cfg_.board->arrived(slot, c.serial);
    s.thread = std::thread([this, slot] { work(slot); });
}

void Station::work(std::size_t slot) {
    Slot& s = *slots_[slot];
    Unit unit = s.unit;
    UnitSeams seams = cfg_.seams(unit, slot);
    Outcome outcome;
    bool named = true;
    const std::string& pattern = cfg_.plan->options.namePattern;
    if (cfg_.nameUnit && !pattern.empty()) {
        Unit renamed;
        std::string why;
        named = cfg_.nameUnit(*seams.port, *seams.clock, unit, pattern, &renamed, &why);
        if (named) {
            // The converter comes back under its new serial: it is this
            // slot's, not a new arrival.
            std::lock_guard<std::mutex> lock(mutex_);
            s.serial = renamed.serial;
            unit = renamed;
        } else {
            outcome.record.operation = commandName(Command::Write);
            outcome.record.serial = unit.serial;
            outcome.record.description = unit.description;
            outcome.record.time = utcTime(std::time(nullptr));
            outcome.record.error = "naming: " + why;
        }
    }
    if (named)
        outcome = runUnit(unit, slot, "", work_, *seams.port, *seams.clock);
    // runUnit() works through this port, so it is released only now, before the outcome is
    // recorded and shown.
    seams.port.reset();
    Record& r = outcome.record;
    const bool recorded = recordOutcome(*cfg_.plan, *cfg_.records, r);
    std::string error = r.error;
    if (!recorded)
        error = (error.empty() ? "" : error + "; ") + "the record line could not be written to " +
                cfg_.records->path();
    // A unit that was written well but has no record line counts as failed.
    const bool ok = r.ok && recorded;
    if (!ok)
        anyFailed_ = true;
    cfg_.board->result(slot, ok, r.durationMs, error);
    // Must stay last: from here on poll() may join this thread and free the slot.
    s.running = false;
}

// The handler's count may have grown by more than one since the last poll, so interrupt() runs
// once for each: going from 0 to 2 passes through finishing and then stopping.
bool Station::poll() {
    while (cfg_.interrupts != nullptr && interrupts_ < cfg_.interrupts->load()) interrupt();

    std::vector<Converter> list;
    std::string error;
    const bool listed = cfg_.devices->list(&list, &error);
    if (!listed && !listFailed_)
        cfg_.board->listError(error);
    listFailed_ = !listed;

    auto attached = [&](const std::string& serial) {
        if (!listed)
            return true;  // nothing is known to have left
        for (const Converter& c : list) {
            if (c.serial == serial)
                return true;
        }
        return false;
    };

    // A unit that ended keeps its slot and its result until it leaves; one
    // still working when it leaves fails as a gone converter does, and its
    // slot is freed once its thread has ended.
    bool busy = false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = *slots_[i];
        const std::string serial = serialOf(i);
        if (serial.empty())
            continue;
        if (s.running) {
            busy = true;
            continue;
        }
        if (s.thread.joinable())
            s.thread.join();
        if (!attached(serial)) {
            cfg_.board->left(i);
            std::lock_guard<std::mutex> lock(mutex_);
            s.serial.clear();
        }
    }

    const std::uint32_t maxUnits = cfg_.plan->options.maxUnits;
    // started_ counts starts, not results. With maxUnits 3 the third start ends the taking, but
    // polling goes on until no unit is running.
    const bool taking = interrupts_ == 0 && (maxUnits == 0 || started_ < maxUnits);
    if (!taking && !busy) {
        cfg_.board->mode(BoardView::Mode::Ended);
        return false;
    }
    if (!taking || !listed)
        return true;
    for (const Converter& c : list) {
        // The limit is checked again for each converter because start() raises started_ within
        // this loop: with room for one and two waiting, only the first is started.
        if (c.access != Access::Usable || (maxUnits != 0 && started_ >= maxUnits))
            continue;
        bool placed = false;
        // slots_.size() stands for no free slot. The scan doesn't end at the first free one, since
        // a later slot may already hold this serial.
        std::size_t freeSlot = slots_.size();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const std::string serial = serialOf(i);
            placed = placed || serial == c.serial;
            if (serial.empty() && freeSlot == slots_.size())
                freeSlot = i;
        }
        // Every slot taken: the converter waits for one to be freed.
        if (!placed && freeSlot < slots_.size())
            start(freeSlot, c);
    }
    return true;
}

int Station::run() {
    while (poll()) {
        cfg_.board->refresh();
        cfg_.clock->sleepMs(kStationPollMs);
    }
    cfg_.board->refresh();
    cfg_.board->close();
    return exitStatus();
}

}  // namespace flash
