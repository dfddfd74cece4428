#include "flash/unit/record_outcome.h"

#include "flash/ledger/ledger_run.h"
#include "version.h"

namespace flash {

bool recordOutcome(Ledger* ledger, bool dryRun, RecordFile& records, RunRecord& r) {
    // name --dry-run wrote nothing and keeps no history.
    if (dryRun)
        return true;
    // The ledger's row first, as pending: a unit whose history is not kept
    // has failed, and the record says why. Then the record line, then the
    // row's result, so that the three never tell different results; a
    // process killed in between leaves a row that history shows as
    // interrupted (ledger import of the record file completes it).
    std::string why;
    std::string row;
    if (ledger != nullptr &&
        !ledger->appendPending(ledgerRunFromRecord(r, TERM4180_VERSION), &row, &why)) {
        r.ok = false;
        r.error = (r.error.empty() ? "" : r.error + "; ") + "not in the ledger: " + why;
        row.clear();
    }
    // Nor has one whose record line is lost: the table says so.
    const bool recorded = records.append(r, &why);
    if (!recorded) {
        r.ok = false;
        r.error = (r.error.empty() ? "" : r.error + "; ") + why;
    }
    if (!row.empty() && !ledger->completeRun(row, r, &why)) {
        r.ok = false;
        r.error = (r.error.empty() ? "" : r.error + "; ") +
                  "the ledger did not take the result (its row stays pending): " + why;
    }
    return recorded;
}

}  // namespace flash
