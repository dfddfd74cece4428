// What the identity checks and the naming know: the book filled for a
// run, and name's serials chosen against it (the name command and the
// station's naming).
#include "flash/identity/identity_book.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ledger_host.h"

namespace flash {

// What write, identity and name check identities against: the attached
// converters, the record file's runs (a line that does not parse, such as
// a torn last one, is passed over) and the ledger.
void fillIdentityBook(Ledger* ledger, const std::string& recordPath,
                      const std::vector<Converter>& converters, IdentityBook* book) {
    for (const Converter& c : converters) {
        if (!c.serial.empty())
            ++book->attached[c.serial];
    }
    book->ledger = ledger;
    const std::string& path = recordPath;
    if (path.empty() || path == "-")
        return;
    // Only a file holds earlier runs: a device or a pipe named as the record
    // (/dev/full, a log shipper's FIFO) has none, and may never end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return;
    std::ifstream in(path);
    readRecordedRuns(in, &book->recorded);
}

void readRecordedRuns(std::istream& in, std::vector<SeenRun>* recorded) {
    std::string line;
    while (std::getline(in, line)) {
        RunRecord run;
        std::string ignored;
        if (parseRunLine(line, &run, &ignored))
            recorded->push_back({run.serial, run.uid, bindsIdentity(run)});
    }
}

std::size_t serialFieldRoom(const std::vector<LoadFile>& files, bool restamp) {
    for (const LoadFile& f : files) {
        const SerialSlot field = findSerialSlot(f.image, restamp);
        if (!f.image.calibration && field.found)
            return field.room;
    }
    return kDefaultSerialRoom;
}

NameSerials::NameSerials(Ledger* ledger, std::string pattern, std::uint64_t first,
                         std::size_t inOrder, std::size_t room, Seen seen)
    : ledger_(ledger),
      pattern_(std::move(pattern)),
      first_(first),
      room_(room),
      seen_(std::move(seen)),
      next_(first),
      ended_(inOrder, 0) {}

bool NameSerials::take(std::size_t unit, std::string* serial, std::string* error) {
    if (unit >= ended_.size())
        return takeNow(serial, error);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        turnChanged_.wait(lock, [&] { return turn_ >= unit; });
    }
    const bool taken = takeNow(serial, error);
    pass(unit);
    return taken;
}

void NameSerials::pass(std::size_t unit) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unit >= ended_.size() || ended_[unit])
        return;
    ended_[unit] = 1;
    while (turn_ < ended_.size() && ended_[turn_]) ++turn_;
    turnChanged_.notify_all();
}

bool NameSerials::unseen(const std::string& serial) const {
    for (const std::string& s : used_) {
        if (s == serial)
            return false;
    }
    return !seen_(serial);
}

bool NameSerials::takeNow(std::string* serial, std::string* error) {
    if (ledger_ == nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!released_.empty()) {
            *serial = released_.front();
            released_.erase(released_.begin());
        } else {
            do {
                *serial = patternSerial(pattern_, next_++);
            } while (!unseen(*serial));
        }
        if (!validSerial(*serial, room_, error)) {
            released_.insert(released_.begin(), *serial);
            return false;
        }
        used_.push_back(*serial);
        return true;
    }
    // The ledger's own lock orders the benches; no lock of this process is
    // held while it is asked.
    for (;;) {
        if (!ledger_->reserveSerial(pattern_, first_, benchHostName(), serial, error))
            return false;
        std::string ignored;
        if (!validSerial(*serial, room_, error)) {
            ledger_->settleSerial(*serial, SerialState::Released, *error, &ignored);
            return false;
        }
        if (!seen_(*serial))
            return true;
        // Set by hand on a converter here, unknown to the ledger: never
        // handed out, and the gap says why.
        ledger_->settleSerial(*serial, SerialState::Void,
                              "carried by an attached converter or in the record file already",
                              &ignored);
    }
}

std::string NameSerials::settle(const std::string& serial, bool named, bool eepromWritten,
                                const std::string& why) {
    const SerialState state = named           ? SerialState::Named
                              : eepromWritten ? SerialState::Void
                                              : SerialState::Released;
    std::string note;
    if (state == SerialState::Void)
        note = serial + " is kept void (it may be in the converter's EEPROM)";
    else if (state == SerialState::Released)
        note = serial + " goes to the next unit";
    if (ledger_ == nullptr) {
        if (state == SerialState::Released) {
            std::lock_guard<std::mutex> lock(mutex_);
            used_.erase(std::find(used_.begin(), used_.end(), serial));
            released_.push_back(serial);
        }
        return note;
    }
    std::string error;
    if (!ledger_->settleSerial(serial, state, named ? "" : why, &error))
        return (note.empty() ? "" : note + "; ") + serial + " stays reserved in the ledger: " +
               error;
    return note;
}

bool NameSerials::preview(std::size_t count, std::vector<std::string>* serials,
                          std::string* error) {
    serials->clear();
    if (ledger_ != nullptr) {
        if (!ledger_->previewSerials(pattern_, first_, count, serials, error))
            return false;
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::uint64_t n = next_; serials->size() < count; ++n) {
            const std::string serial = patternSerial(pattern_, n);
            if (unseen(serial))
                serials->push_back(serial);
        }
    }
    for (const std::string& serial : *serials) {
        if (!validSerial(serial, room_, error))
            return false;
    }
    return true;
}

}  // namespace flash
