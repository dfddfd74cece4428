#include "flash/unit/record_outcome.h"

#include "flash/ledger/ledger_run.h"
#include "version.h"

namespace flash {

bool recordOutcome(Ledger* ledger, bool dryRun, RecordFile& records, RunRecord& r) {
    // name --dry-run wrote nothing and keeps no history.
    if (dryRun)
        return true;
    // A unit whose history is not kept has failed; the record says why.
    std::string why;
    if (ledger != nullptr && !ledger->append(ledgerRunFromRecord(r, TERM4180_VERSION), &why)) {
        r.ok = false;
        r.error = (r.error.empty() ? "" : r.error + "; ") + "not in the ledger: " + why;
    }
    // Nor has one whose record line is lost: the table says so.
    if (records.append(r, &why))
        return true;
    r.ok = false;
    r.error = (r.error.empty() ? "" : r.error + "; ") + why;
    return false;
}

}  // namespace flash
