// What one unit's work is to do, with nothing of the command line: the
// operation and everything it goes by. The plan fills one from the options
// (flash/cli/job.cc); the station builds its write and name jobs itself. A
// new flow is an operation here and a method of the unit's work.
#pragma once

#include <cstdint>
#include <string>

#include "flash/identity/identity.h"

namespace flash {

enum class Operation { Write, Read, BackupCalibration, Verify, Erase, Info, Identity, Name };

// The operation as the record names it ("backup-calibration").
const char* operationName(Operation operation);

// What a unit is reset into after its work has succeeded.
enum class After { Program, Loader, None };

constexpr std::uint32_t kDefaultResetHoldMs = 500;

struct UnitJob {
    Operation operation = Operation::Write;
    std::string operatorName;  // empty: the login name, when the ledger keeps the run

    // write: read back what went in; the image checks that force and
    // restamp pass; write's refusals of identities and what overrides them.
    bool verify = true;
    bool force = false;
    bool restamp = false;
    IdentityPolicy identity;

    // read: the range, as a flash offset or an address from 0x08000000 on.
    bool hasAddress = false;
    std::uint32_t address = 0;
    bool hasLength = false;
    std::uint32_t length = 0;
    // backup-calibration: replace an existing backup; erase: the whole flash;
    // write: the whole program area erased first, not only the pages written.
    bool overwrite = false;
    bool massErase = false;
    bool eraseAll = false;

    // name: the description written (empty: the instrument's), nothing
    // written with dryRun; identity: restore the recorded identity.
    std::string newDescription;
    bool dryRun = false;
    bool restore = false;

    After after = After::Program;
    std::uint32_t resetHoldMs = kDefaultResetHoldMs;
};

}  // namespace flash
