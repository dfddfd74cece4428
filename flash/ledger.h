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

#include "flash/ledger_figures.h"

namespace flash {

struct LedgerFile {
    std::string path;
    std::string inputSha256;    // of the file as read
    std::string stampedSha256;  // of the image as written, serial stamped
};

struct LedgerRun {
    std::string time;  // UTC, ISO 8601, as the record writes it
    std::string host;  // the bench
    std::string operatorName;
    std::string toolVersion;
    std::string serial;  // the converter's
    std::string description;
    std::string uid;  // the processor's 96-bit unique ID in hex; empty: not read
    unsigned product = 0;          // 0: not learned
    int bootloaderVersion = -1;    // -1: not learned
    std::string operation;
    std::vector<LedgerFile> files;
    std::string textStamped;  // the serial text put into the image
    std::uint64_t bytesWritten = 0;
    std::string erase = "none";
    std::string verify = "not-done";
    std::uint64_t durationMs = 0;
    bool ok = false;
    std::string error;
};

// Whether a run ties its serial to its processor's unique ID: a good write
// (the serial stamped into that processor's firmware) or a good restore.
// Other runs (identity's reads, failed or refused writes) only show what
// was seen.
inline bool bindsIdentity(const LedgerRun& run) {
    return run.ok && !run.uid.empty() && (run.operation == "write" || run.operation == "restore");
}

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
    virtual bool append(const LedgerRun& run, std::string* error) = 0;
    // Many runs in one transaction: all are stored or none.
    virtual bool appendAll(const std::vector<LedgerRun>& runs, std::string* error) = 0;
    // As appendAll, leaving out every run the ledger holds already (or that
    // came earlier in runs), so that a file imported twice, or an export and
    // the record file of the same runs, go in once. A run is the same when
    // its time, serial, operation, unique ID, duration, bytes written,
    // result and error are, and its bench where both name one (a record
    // line names none). *added says how many went in.
    virtual bool importAll(const std::vector<LedgerRun>& runs, std::size_t* added,
                           std::string* error) = 0;

    // The next serial of a pattern such as TX4180S{n}, from `first` on, that
    // no other allocation and no instrument already has; reserved for good
    // under a unique constraint, so that no two callers anywhere get one.
    virtual bool allocateSerial(const std::string& pattern, std::uint64_t first,
                                const std::string& host, std::string* serial,
                                std::string* error) = 0;

    // Runs in time order (oldest first), as the filter chooses.
    virtual bool runs(const RunFilter& filter, std::vector<LedgerRun>* out,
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

// The schema version this program writes.
constexpr int kLedgerSchemaVersion = 3;

// A serial pattern: letters and digits around exactly one {n}.
bool validSerialPattern(const std::string& pattern, std::string* error);

// ---- export and import (ledger_format.cc)

// One run as one JSON line (line feed included): the record line's fields
// and the ledger's own.
std::string runJsonLine(const LedgerRun& run);
// A record line of any 4180flash version, or an exported line, as a run.
bool parseRunJsonLine(const std::string& line, LedgerRun* run, std::string* error);
// CSV with a header line; a cell that a spreadsheet would take for a formula
// is made plain text.
std::string runCsvHeader();
std::string runCsvLine(const LedgerRun& run);

}  // namespace flash
