// The ledger's commands (history; ledger export, import and allocate) and
// the record's run as the ledger keeps it.
#pragma once

#include <cstdio>
#include <string>

#include "flash/cli/options.h"
#include "flash/ledger/ledger.h"
#include "flash/output/run_record.h"

namespace flash {

bool isLedgerCommand(Command command);

// Runs history or ledger; messages go to err with the program's name.
// Returns the exit status: 0 done, 1 a usage, file or ledger problem.
int ledgerCommand(const Options& options, const char* program, std::FILE* out, std::FILE* err);


}  // namespace flash
