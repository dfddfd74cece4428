// 4180flash's run in three stages:
//   plan     the options, the converter list, the units chosen, the load
//            files read and the output paths checked: everything decided
//            before any unit is touched (list, --help and --version end here);
//   execute  one thread per unit, each with its own port and clock, each
//            unit's record appended as it finishes;
//   report   the failures on standard error, the final table on standard
//            output, and the exit status.
// flash/main.cc puts them together with the D2XX port and the system clock;
// a test can run execute() over simulated ports on virtual clocks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "flash/clock.h"
#include "flash/converters.h"
#include "flash/identity.h"
#include "flash/ledger.h"
#include "flash/load_files.h"
#include "flash/options.h"
#include "flash/port.h"
#include "flash/progress.h"
#include "flash/record_file.h"
#include "flash/unit_work.h"

namespace flash {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitUnitFailed = 2;
constexpr int kExitNoConverter = 3;
constexpr int kExitOutputLost = 4;  // standard output (the table, the list) could not be written
constexpr const char* kProgram = "4180flash";

// "4180flash: <text>" on standard error.
void complain(const std::string& text);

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

struct Plan {
    Options options;
    std::vector<Unit> units;
    std::vector<LoadFile> files;         // write, verify
    std::vector<std::string> outPaths;   // read, backup-calibration: one per unit
    bool tableToStderr = false;          // standard output carries read's bytes or the records
    // --ledger: reached and its schema checked before any unit is touched;
    // every unit's run goes into it as the unit ends.
    std::shared_ptr<Ledger> ledger;
    // write, identity, name: the attached converters' serials and the
    // recorded identities; name: each unit's new serial (--set, --dry-run),
    // or the pattern's serials taken as the units are named.
    IdentityBook book;
    std::vector<std::string> newSerials;
    std::shared_ptr<NameSerials> nameSerials;
};

// What write and verify read their load files with.
LoadOptions loadOptions(const Options& options);

// Fills *plan and opens the record file. Returns -1 when units are to be
// worked on, else the exit status (what there was to say has been said).
int makePlan(int argc, char** argv, Plan* plan, RecordFile* records);

// The attached converters' serials, the record file's runs and the ledger,
// for write's refusals (writeRefusal, identity.h), identity and name; the
// plan fills plan->book with it for write, identity and name.
void fillIdentityBook(const Plan& plan, const std::vector<Converter>& converters,
                      IdentityBook* book);

// The room of the firmware's serial field among the load files; the
// default where none has one.
std::size_t serialFieldRoom(const std::vector<LoadFile>& files, bool restamp);

// What one unit works through.
struct UnitSeams {
    std::unique_ptr<Port> port;
    std::unique_ptr<Clock> clock;
};
using MakeSeams = std::function<UnitSeams(std::size_t unit)>;

struct Executed {
    std::vector<Outcome> outcomes;  // in unit order
    std::vector<char> recorded;     // the unit's record line was written (one flag a thread)
};

// One unit's run into the ledger, when there is one (a unit whose run it
// cannot keep has failed), and into the record file; false when the record
// line could not be written. execute() and the station both end a unit so.
bool recordOutcome(const Plan& plan, RecordFile& records, RunRecord& r);

// stopCause (if given) names what set stop ("SIGTERM"), for the units'
// error lines.
Executed execute(const Plan& plan, const MakeSeams& seams, Progress& progress, RecordFile& records,
                 const std::atomic<bool>& stop,
                 const std::atomic<const char*>* stopCause = nullptr);

// Returns the exit status: 4 when the table could not be written.
int report(const Plan& plan, const Executed& executed, const RecordFile& records);

}  // namespace flash
