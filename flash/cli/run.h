// 4180flash's run in three stages:
//   plan     the options, the converter list, the units chosen, the load
//            files read and the output paths checked: everything decided
//            before any unit is touched (list, --help and --version end here);
//   execute  one thread per unit, each with its own port and clock, each
//            unit's record appended as it finishes;
//   report   the failures on standard error, the final table on standard
//            output, and the exit status.
// flash/cli/main.cc puts them together with the D2XX port and the system clock;
// a test can run execute() over simulated ports on virtual clocks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flash/cli/job.h"
#include "flash/cli/options.h"
#include "flash/identity/identity.h"
#include "flash/identity/identity_book.h"
#include "flash/image/load_files.h"
#include "flash/ledger/ledger.h"
#include "flash/link/clock.h"
#include "flash/link/converters.h"
#include "flash/link/port.h"
#include "flash/link/unit_link.h"
#include "flash/output/progress.h"
#include "flash/output/record_file.h"
#include "flash/unit/exit_status.h"
#include "flash/unit/record_outcome.h"
#include "flash/unit/unit_work.h"

namespace flash {

constexpr const char* kProgram = "4180flash";

// "4180flash: <text>" on standard error.
void complain(const std::string& text);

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
    // doctor: the converters as listed, every one of them checked, or why
    // the driver could not list them.
    std::vector<Converter> converters;
    std::string listError;
};

// What write and verify read their load files with.
LoadOptions loadOptions(const Options& options);

// Fills *plan and opens the record file. Returns -1 when units are to be
// worked on, else the exit status (what there was to say has been said).
int makePlan(int argc, char** argv, Plan* plan, RecordFile* records);

struct Executed {
    std::vector<Outcome> outcomes;  // in unit order
    std::vector<char> recorded;     // the unit's record line was written (one flag a thread)
};

// stopCause (if given) names what set stop ("SIGTERM"), for the units'
// error lines.
Executed execute(const Plan& plan, const MakeSeams& seams, Progress& progress, RecordFile& records,
                 const std::atomic<bool>& stop,
                 const std::atomic<const char*>* stopCause = nullptr);

// The station's job and what it is written with, from the plan; the
// caller adds the seams, the list, the board and the clock.
Station::Config stationConfig(const Plan& plan);

// `4180flash station` (flash/cli/station_run.cc): the plan made, over the
// driver's list, the programs' units (makeConverterUnit) and the system
// clock, the grid or the plain lines on standard error. Returns the exit
// status.
int runStation(const Plan& plan, RecordFile& records, const std::atomic<int>& interrupts);
// Before the program ends at once (a third Ctrl-C): the grid's terminal put
// back to its main screen, the last grid left on it.
void stationEndingAtOnce();

// Returns the exit status: 4 when the table could not be written.
int report(const Plan& plan, const Executed& executed, const RecordFile& records);

// doctor: every converter listed and each chosen unit checked, read-only;
// the summary on the screen and the report file. stop (Ctrl-C, SIGTERM,
// named by stopCause) ends the checks after the unit at work; what was
// found is reported. Returns the exit status: 2 when a unit's check failed
// or was not made.
int runDoctor(const Plan& plan, const std::vector<Converter>& converters, const MakeSeams& seams,
              Progress& progress, const std::atomic<bool>& stop,
              const std::atomic<const char*>* stopCause = nullptr);

}  // namespace flash
