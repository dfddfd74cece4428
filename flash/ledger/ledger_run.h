// A unit's run as the ledger keeps it.
#pragma once

#include <string>

#include "flash/output/run_record.h"

namespace flash {

// A unit's record as a ledger run, with this bench's host, the operator's
// login name and this tool's version.
RunRecord ledgerRunFromRecord(const RunRecord& record, const std::string& toolVersion);

}  // namespace flash
