// One run of one unit (a command's work on one converter), and its field
// table: the one place that says which fields a run has and how each is
// written in the record line, the ledger's export line, its CSV and its
// SQL columns, and read back from any of them.
//
// A new field is one row of kRunFields (run_record.cc) and one member
// here; the record line, the export, the CSV, the import and the ledger's
// SQL follow from the row (a column the ledger keeps needs a schema
// migration in ledger.cc as well).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace flash {

struct RunRecord {
    std::string time;       // UTC, ISO 8601 ("2026-12-22T05:40:12Z")
    std::string operation;  // the command word: write, read, verify, ...
    std::string toolVersion;
    std::string serial;  // the converter's
    std::string description;
    std::string uid;           // the processor's unique ID in hex; empty: not read
    std::string operatorName;  // who worked the bench
    std::string host;          // the bench; the record line names none
    unsigned product = 0;             // STM32 product id; 0: not learned
    int bootloaderVersion = -1;       // -1: not learned
    std::uint32_t flashSize = 0;      // the product's, in bytes; 0: not learned
    std::uint32_t pageSize = 0;
    // Per file, side by side: the load files (or the output file), each
    // file's digest as read, the form it was read in, and the digest of its
    // image as written (stamped). A list may be shorter than files.
    std::vector<std::string> files;
    std::vector<std::string> inputSha256;
    std::vector<std::string> formats;
    std::vector<std::string> sha256;
    bool stamped = false;     // false: nothing stamped (the record says null)
    std::string stampedText;  // the text put into the serial-number field
    std::uint64_t bytesWritten = 0;   // to flash (write) or to the output file (read)
    std::string erase = "none";       // none, pages or mass
    std::string verify = "not-done";  // passed, failed, skipped or not-done
    std::uint64_t durationMs = 0;
    bool ok = false;
    bool skipped = false;  // not touched (busy, no access, no file name): result "skipped"
    // The ledger's alone: the run's row went in before its record line and
    // its result is not in yet (pending); its process ended before it was
    // (interrupted: killed, or its ledger lost in between).
    bool pending = false;
    bool interrupted = false;
    std::string error;  // empty on success
    std::string writer;  // the ledger's: the process that wrote the row ("host pid")
};

// Whether a run ties its serial to its processor's unique ID: a good write
// (the serial stamped into that processor's firmware) or a good restore.
// Other runs (identity's reads, failed or refused writes) only show what
// was seen.
inline bool bindsIdentity(const RunRecord& run) {
    return run.ok && !run.uid.empty() && (run.operation == "write" || run.operation == "restore");
}

// The record file's line (the line feed included).
std::string recordLine(const RunRecord& run);
// The ledger's export line: the fields the ledger keeps, under its names.
std::string exportLine(const RunRecord& run);
// A record line of any 4180flash version, or an export line, as a run.
bool parseRunLine(const std::string& line, RunRecord* run, std::string* error);
// The result as the ledger says it: ok, failed, pending or interrupted.
const char* ledgerResult(const RunRecord& run);
// The ledger's CSV: a header line, then one line a run; every cell quoted,
// and a cell that a spreadsheet would take for a formula made plain text.
std::string csvHeader();
std::string csvLine(const RunRecord& run);

// ---- the ledger's SQL columns (ledger.cc)

// The columns of the runs table that the field table fills, in table
// order, and a run's values for them as text.
const std::vector<std::string>& runColumns();
std::vector<std::string> runColumnValues(const RunRecord& run);
// Where the result is among them.
std::size_t resultColumn();
// A run from a row of those columns (in that order). False with why when a
// value does not read back.
bool runFromColumns(const std::vector<std::string>& values, RunRecord* run, std::string* error);
// The per-file columns of run_files, in table order, and the one file's
// values ("" where a list is shorter).
const std::vector<std::string>& fileColumns();
std::vector<std::string> fileColumnValues(const RunRecord& run, std::size_t file);
// Appends one file row of those columns to the run's lists.
void addFileFromColumns(const std::vector<std::string>& values, RunRecord* run);

// A time as the record writes it, and read back (false: not that form).
std::string utcTime(std::time_t when);
bool parseUtcTime(const std::string& text, std::time_t* when);

// Whether every text of the run can go into the ledger as it is (UTF-8,
// no zero byte, within its field's length) and every count fits; the one
// check both stores apply, so that they refuse alike. False with why.
bool checkRunText(const RunRecord& run, std::string* error);
// The same for a text option that goes into runs (--operator).
bool checkTextOption(const std::string& text, std::string* error);

}  // namespace flash
