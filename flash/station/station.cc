#include "flash/station/station.h"

#include <ctime>

#include "flash/ledger/ledger_run.h"
#include "flash/unit/record_outcome.h"
#include "version.h"

namespace flash {

namespace {

// The station's units run the write command's flow, and the name
// command's before it when they are named.
UnitJob withOperation(UnitJob job, Operation operation) {
    job.operation = operation;
    return job;
}

}  // namespace

Station::Station(const Config& config)
    : cfg_(config),
      writeJob_(withOperation(config.job.write, Operation::Write)),
      work_{&writeJob_, config.files, &stopUnits_, config.board},
      nameJob_(withOperation(config.job.write, Operation::Name)),
      nameSerials_(config.ledger, config.job.namePattern, 1, 0,
                   serialFieldRoom(*config.files, config.job.write.restamp),
                   [this](const std::string& serial) {
                       std::lock_guard<std::mutex> lock(bookMutex_);
                       bool seen = book_.attached.count(serial) != 0;
                       for (const SeenRun& run : book_.recorded)
                           seen = seen || run.serial == serial;
                       return seen;
                   }) {
    for (std::uint32_t i = 0; i < config.job.slots; ++i)
        slots_.push_back(std::make_unique<Slot>());
    fillIdentityBook(config.ledger, config.recordPath, {}, &book_);
}

Station::~Station() {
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
    return anyFailed_ ? kExitUnitFailed : kExitOk;
}

std::string Station::serialOf(std::size_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[slot]->serial;
}

bool Station::holds(std::size_t slot, const std::string& serial) {
    const Slot& s = *slots_[slot];
    return !s.serial.empty() && (s.serial == serial || s.other == serial);
}

bool Station::record(RunRecord& r) {
    const bool recorded = recordOutcome(cfg_.ledger, writeJob_.dryRun, *cfg_.records, r);
    const RunRecord run = ledgerRunFromRecord(r, TERM4180_VERSION);
    std::lock_guard<std::mutex> lock(bookMutex_);
    book_.recorded.push_back({r.serial, r.uid, bindsIdentity(run)});
    return recorded;
}

Outcome Station::name(std::size_t slot, UnitSeams& seams, Unit* unit) {
    Slot& s = *slots_[slot];
    std::vector<std::string> serials(slot + 1);  // name's serial by unit index: the slot's
    std::string& serial = serials[slot];
    std::string why;
    // Taken outside the book's lock: a slow ledger holds up this unit
    // alone, never the polling and the grid.
    const bool chosen = nameSerials_.take(slot, &serial, &why);
    if (!chosen) {
        Outcome failed;
        RunRecord& r = failed.record;
        r.operation = operationName(Operation::Name);
        r.toolVersion = TERM4180_VERSION;
        r.serial = unit->serial;
        r.description = unit->description;
        r.operatorName = nameJob_.operatorName;
        r.time = utcTime(std::time(nullptr));
        r.error = "no serial to name it with: " + why;
        return failed;
    }
    {
        // The converter comes back under its new serial: this slot's.
        std::lock_guard<std::mutex> lock(mutex_);
        s.other = serial;
    }
    Work work = work_;
    work.job = &nameJob_;
    work.newSerials = &serials;
    Outcome named = runUnit(*unit, slot, "", work, seams);
    const std::string note =
        nameSerials_.settle(serial, named.record.ok, named.eepromWritten, named.record.error);
    if (!note.empty())
        named.record.error += "; " + note;
    if (named.record.ok) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            s.other = s.serial;
            s.serial = serial;
        }
        cfg_.board->named(slot, serial);
        *unit = Unit{serial, named.record.description, ""};
    }
    return named;
}

void Station::start(std::size_t slot, const Converter& c) {
    Slot& s = *slots_[slot];
    if (s.thread.joinable())
        s.thread.join();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        s.serial = c.serial;
        s.other.clear();
    }
    s.unit = Unit{c.serial, c.description, ""};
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
    bool recorded = true;
    bool write = true;
    std::uint64_t namingMs = 0;
    if (!cfg_.job.namePattern.empty() && factoryIdentity(unit.description, unit.serial)) {
        // The naming's run is kept as name keeps it; a unit whose naming
        // failed or is not kept is not written.
        outcome = name(slot, seams, &unit);
        recorded = record(outcome.record);
        write = recorded && outcome.record.ok;
        namingMs = write ? outcome.record.durationMs : 0;
    }
    if (write) {
        // write's identity checks, against what the bench knows now.
        IdentityBook book;
        {
            std::lock_guard<std::mutex> lock(bookMutex_);
            book = book_;
        }
        Work checked = work_;
        checked.book = &book;
        outcome = runUnit(unit, slot, "", checked, seams);
        recorded = record(outcome.record);
    }
    seams.port.reset();
    RunRecord& r = outcome.record;
    std::string error = r.error;
    if (!recorded)
        error = (error.empty() ? "" : error + "; ") + "the record line could not be written to " +
                cfg_.records->path();
    const bool ok = r.ok && recorded;
    if (!ok)
        anyFailed_ = true;
    cfg_.board->result(slot, ok, namingMs + r.durationMs, error);
    s.running = false;
}

bool Station::poll() {
    while (cfg_.interrupts != nullptr && interrupts_ < cfg_.interrupts->load()) interrupt();

    std::vector<Converter> list;
    std::string error;
    const bool listed = cfg_.devices->list(&list, &error);
    if (!listed && !listFailed_)
        cfg_.board->listError(error);
    listFailed_ = !listed;
    if (listed) {
        bool serialLess = false;
        {
            std::lock_guard<std::mutex> lock(bookMutex_);
            book_.attached.clear();
            for (const Converter& c : list) {
                serialLess = serialLess || c.serial.empty();
                if (!c.serial.empty())
                    ++book_.attached[c.serial];
            }
        }
        // A converter without a serial cannot be told from another one, nor
        // kept apart from the next: it is left alone, and the bench is told.
        if (serialLess && !serialLessTold_)
            cfg_.board->listError(
                "a converter without a serial number (a blank or broken EEPROM) is left alone: "
                "give it one with 4180flash name");
        serialLessTold_ = serialLess;
    }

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
        std::string other;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            other = s.other;
        }
        // (A list read while it was named may show either of its serials.)
        if (!attached(serial) && (other.empty() || !attached(other))) {
            cfg_.board->left(i);
            std::lock_guard<std::mutex> lock(mutex_);
            s.serial.clear();
            s.other.clear();
        }
    }

    const std::uint32_t maxUnits = cfg_.job.maxUnits;
    const bool taking = interrupts_ == 0 && (maxUnits == 0 || started_ < maxUnits);
    if (!taking && !busy) {
        cfg_.board->mode(BoardView::Mode::Ended);
        return false;
    }
    if (!taking || !listed)
        return true;
    for (const Converter& c : list) {
        if (c.access != Access::Usable || c.serial.empty() ||
            (maxUnits != 0 && started_ >= maxUnits))
            continue;
        bool placed = false;
        std::size_t freeSlot = slots_.size();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                placed = placed || holds(i, c.serial);
                if (slots_[i]->serial.empty() && freeSlot == slots_.size())
                    freeSlot = i;
            }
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
