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
#include <memory>
#include <string>
#include <vector>

#include "flash/ledger/ledger_figures.h"
#include "flash/output/run_record.h"

namespace flash {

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
    // Many runs in one transaction: all are stored or none.
    virtual bool appendAll(const std::vector<RunRecord>& runs, std::string* error) = 0;
    // As appendAll, leaving out every run the ledger holds already (or that
    // came earlier in runs), so that a file imported twice, or an export and
    // the record file of the same runs, go in once. A run is the same when
    // its time, serial, operation, unique ID, duration, bytes written,
    // result and error are, and its bench where both name one (a record
    // line names none). *added says how many went in.
    virtual bool importAll(const std::vector<RunRecord>& runs, std::size_t* added,
                           std::string* error) = 0;

    // The next serial of a pattern such as TX4180S{n}, from `first` on, that
    // no other allocation and no instrument already has; reserved for good
    // under a unique constraint, so that no two callers anywhere get one.
    virtual bool allocateSerial(const std::string& pattern, std::uint64_t first,
                                const std::string& host, std::string* serial,
                                std::string* error) = 0;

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

// Opens (and on first use creates) the ledger that `where` names: a
// postgresql:// URI or else an SQLite file. The schema is created, checked
// or migrated here. Null with the reason when it cannot be used.
std::unique_ptr<Ledger> openLedger(const std::string& where, std::string* error);
// The same for a reader (report): a missing SQLite file is refused, not
// made, and the file is not checked whole first, which on a large ledger
// takes longer than the reading; a damaged page still fails the statement
// that reads it, with the same advice.
std::unique_ptr<Ledger> openLedgerToRead(const std::string& where, std::string* error);

// The schema version this program writes.
constexpr int kLedgerSchemaVersion = 3;

// A serial pattern: letters and digits around exactly one {n}.
bool validSerialPattern(const std::string& pattern, std::string* error);

}  // namespace flash
