/*
 * Copies a unit's record and overwrites its host and tool version; an operator already named there
 * is kept.
 */
#include "flash/ledger/ledger_run.h"

#include "ledger_host.h"

namespace flash {

RunRecord ledgerRunFromRecord(const RunRecord& r, const std::string& toolVersion) {
    RunRecord run = r;
    run.host = benchHostName();
    if (run.operatorName.empty())
        run.operatorName = loginName();
    run.toolVersion = toolVersion;
    return run;
}

}  // namespace flash
