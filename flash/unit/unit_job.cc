/*
 * Gives each operation the fixed word that the run's record carries. The switch has no default, so
 * compilers that warn about unhandled enumerators point at a new operation without a word.
 */
#include "flash/unit/unit_job.h"

namespace flash {

const char* operationName(Operation operation) {
    switch (operation) {
        case Operation::Write:
            return "write";
        case Operation::Read:
            return "read";
        case Operation::BackupCalibration:
            return "backup-calibration";
        case Operation::Verify:
            return "verify";
        case Operation::Erase:
            return "erase";
        case Operation::Info:
            return "info";
        case Operation::Identity:
            return "identity";
        case Operation::Name:
            return "name";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

}  // namespace flash
