// The identity book filled for a run, and name's serials chosen against it
// (the name command and the station's naming).
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <istream>
#include <string>
#include <vector>

#include "flash/identity/identity.h"
#include "flash/image/load_files.h"
#include "flash/ledger/ledger.h"
#include "flash/link/converters.h"

namespace flash {

// The attached converters' serials, the runs of the record file at
// recordPath (none for "" and "-") and the ledger (may be null), for write's
// refusals (writeRefusal, identity.h), identity and name.
void fillIdentityBook(Ledger* ledger, const std::string& recordPath,
                      const std::vector<Converter>& converters, IdentityBook* book);

// The runs of a record file's lines (ledger import's reader), oldest first;
// a line that does not parse, such as a torn last one, is passed over.
void readRecordedRuns(std::istream& in, std::vector<SeenRun>* recorded);

// name's serials of a pattern, taken as each unit is about to be named
// (SerialSource, identity.h): with a ledger, reserved there and settled
// there (named, released for the next unit, or kept void with the reason);
// without one, the first that neither `seen` nor this run has used, a
// released one first. name and the station's naming choose their serials so.
class NameSerials : public SerialSource {
  public:
    // seen: whether a serial is on an attached converter or in the record
    // file (it must not talk to the ledger, and it may take the caller's
    // own lock).
    using Seen = std::function<bool(const std::string& serial)>;
    // inOrder: the units 0 to inOrder - 1 take their serials in unit order
    // (the lowest unit the lowest serial), each once the ones before it have
    // taken theirs or ended (pass); 0: in the order they come (a station).
    NameSerials(Ledger* ledger, std::string pattern, std::uint64_t first, std::size_t inOrder,
                std::size_t room, Seen seen);

    bool take(std::size_t unit, std::string* serial, std::string* error) override;
    // Unit `unit` ended: it takes no serial (any more).
    void pass(std::size_t unit);
    std::string settle(const std::string& serial, bool named, bool eepromWritten,
                       const std::string& why) override;
    // The next count serials as take() would give them now, taking none:
    // for name --dry-run, and for the check before any unit is touched that
    // they fit the firmware's field.
    bool preview(std::size_t count, std::vector<std::string>* serials, std::string* error);

  private:
    bool unseen(const std::string& serial) const;
    bool takeNow(std::string* serial, std::string* error);

    Ledger* ledger_;
    const std::string pattern_;
    const std::uint64_t first_;
    const std::size_t room_;
    const Seen seen_;
    std::mutex mutex_;  // the rest
    std::condition_variable turnChanged_;
    std::uint64_t next_;
    std::vector<char> ended_;  // by unit, in order: it has taken its serial or ended
    std::size_t turn_ = 0;     // the unit whose turn it is
    std::vector<std::string> used_;      // taken by this run and not released
    std::vector<std::string> released_;  // free again, in the order they came back
};

// The room of the firmware's serial field among the load files; the
// default where none has one.
std::size_t serialFieldRoom(const std::vector<LoadFile>& files, bool restamp);

}  // namespace flash
