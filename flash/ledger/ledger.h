// The production ledger: every run of every unit, the instruments it has
// seen, and the serial numbers it has handed out, in one database that one
// bench (SQLite file) or many benches (PostgreSQL server) share.
//
// Use from the unit flow:
//   auto ledger = openLedger(options.ledger, &error);   // before any unit
//   if (!ledger) -> refuse, exit 1, no unit touched
//   ledger->append(run, &error) after each unit; false: the unit failed
// Every call is safe from several threads of one process and from several
// processes (and benches) at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flash/ledger/ledger_figures.h"
#include "flash/output/run_record.h"

namespace flash {

// What became of a serial that allocation handed out.
enum class SerialState {
    Allocated,  // by ledger allocate, for good
    Reserved,   // a unit is being named with it
    Named,      // a converter carries it
    Released,   // its naming failed before the EEPROM was written: the next unit's
    Void,       // its naming failed once the EEPROM write began: it may be in a converter
};
const char* serialStateName(SerialState state);

struct Instrument {
    std::string serial;
    std::string uid;  // the last one seen with this serial
    std::string firstSeen;
    std::string lastSeen;
};

struct RunFilter {
    std::string serial;  // each one empty: not filtered on it
    std::string uid;
    std::string since;  // runs at or after this time (a prefix such as 2026-01-02 works)
};

class Ledger {
  public:
    virtual ~Ledger() = default;

    // Reaches the store again (a query that touches the schema): for a check
    // just before a unit is touched.
    virtual bool check(std::string* error) = 0;

    // Stores a run and updates its instrument (the serial's first and last
    // seen, its unique ID). False with the reason when it is not stored.
    virtual bool append(const RunRecord& run, std::string* error) = 0;
    // A unit's run stored before its record line is written, as pending
    // (*id names its row), then completed with its final result and error
    // once the line is (or is not) written. A row whose process ended
    // before completing it reads back as interrupted.
    virtual bool appendPending(const RunRecord& run, std::string* id, std::string* error) = 0;
    virtual bool completeRun(const std::string& id, const RunRecord& run, std::string* error) = 0;
    // Many runs in one transaction: all are stored or none.
    virtual bool appendAll(const std::vector<RunRecord>& runs, std::string* error) = 0;
    // As appendAll, leaving out every run the ledger holds already (or that
    // came earlier in runs), so that a file imported twice, or an export and
    // the record file of the same runs, go in once. A run is the same when
    // its time, serial, operation, unique ID, duration, bytes written,
    // result and error are, and its bench where both name one (a record
    // line names none); a pending or interrupted row of the same run takes
    // the result the record file has for it. *added says how many went in
    // or were completed.
    virtual bool importAll(const std::vector<RunRecord>& runs, std::size_t* added,
                           std::string* error) = 0;

    // The next serial of a pattern such as TX4180S{n}, from `first` on, that
    // no other allocation and no instrument already has (a released one
    // first, the lowest), under a lock of the pattern's own so that benches
    // allocating at once wait their turn rather than collide. allocateSerial
    // hands it out for good (ledger allocate); reserveSerial holds it for a
    // unit about to be named, until settleSerial says how the naming ended.
    virtual bool allocateSerial(const std::string& pattern, std::uint64_t first,
                                const std::string& host, std::string* serial,
                                std::string* error) = 0;
    virtual bool reserveSerial(const std::string& pattern, std::uint64_t first,
                               const std::string& host, std::string* serial,
                               std::string* error) = 0;
    virtual bool settleSerial(const std::string& serial, SerialState state,
                              const std::string& reason, std::string* error) = 0;
    // The serials allocation would hand out now, in order, reserving none
    // (name --dry-run): another bench may take them first.
    virtual bool previewSerials(const std::string& pattern, std::uint64_t first, std::size_t count,
                                std::vector<std::string>* serials, std::string* error) = 0;

    // Runs in time order (oldest first), as the filter chooses.
    virtual bool runs(const RunFilter& filter, std::vector<RunRecord>* out,
                      std::string* error) = 0;

    // The line's figures over a period (ledger_figures.h), from one
    // snapshot of the ledger.
    virtual bool lineFigures(const LinePeriod& period, const LineLimits& limits,
                             LineFigures* out, std::string* error) = 0;

    // The instrument with this serial (found false when there is none).
    virtual bool instrumentBySerial(const std::string& serial, Instrument* out, bool* found,
                                    std::string* error) = 0;
    // Every serial that this processor has been seen under, last seen first.
    virtual bool instrumentsByUid(const std::string& uid, std::vector<Instrument>* out,
                                  std::string* error) = 0;

    // What the user named: the file or the URI without a password.
    virtual const std::string& where() const = 0;
};

// True when `where` names a PostgreSQL server (postgresql://, postgres://).
bool isPostgresUri(const std::string& where);

// How a command uses the ledger.
enum class LedgerAccess {
    Create,    // write, station, name, ledger import and allocate: made on first use
    Existing,  // the other unit commands: it must exist already; runs go in
    Read,      // history, ledger export: it must exist; opened read-only, nothing written
};

// Opens the ledger that `where` names: a postgresql:// URI or else an SQLite
// file. The schema is created (Create), checked, or migrated (not Read)
// here. Null with the reason when it cannot be used.
// A ledger's server that does not answer: how long a connection may take
// (the URI's connect_timeout overrides it) and a statement (--ledger-timeout).
constexpr int kLedgerConnectTimeoutS = 10;
constexpr int kLedgerAnswerTimeoutS = 30;

std::unique_ptr<Ledger> openLedger(const std::string& where, std::string* error,
                                   LedgerAccess access = LedgerAccess::Create,
                                   int answerTimeoutS = kLedgerAnswerTimeoutS);

// Where the word about a wait for the ledger goes (standard error by
// default); the progress display or the station's grid may take it.
void setLedgerWaitNotice(std::function<void(const std::string&)> notice);
// For a reader (the line's report): as openLedger with LedgerAccess::Read.
std::unique_ptr<Ledger> openLedgerToRead(const std::string& where, std::string* error);

// The schema version this program writes.
constexpr int kLedgerSchemaVersion = 4;

// A serial pattern: letters and digits around exactly one {n}.
bool validSerialPattern(const std::string& pattern, std::string* error);

}  // namespace flash
