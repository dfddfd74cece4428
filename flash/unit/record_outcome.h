// The end of one unit's run: its history kept, then its record line.
#pragma once

#include "flash/ledger/ledger.h"
#include "flash/output/record_file.h"
#include "flash/output/run_record.h"

namespace flash {

// The run into the ledger, when there is one (a unit whose run it cannot
// keep has failed), and into the record file, in the order that keeps the
// two alike (the ledger's row pending, the record line, the row's result);
// false when the record line could not be written. With dryRun (name --dry-run, which wrote nothing)
// neither. execute() and the station both end a unit so.
bool recordOutcome(Ledger* ledger, bool dryRun, RecordFile& records, RunRecord& r);

}  // namespace flash
