// The command line's options as the work they ask for: each unit's job, and
// the station's. Below the command line nothing sees the options.
#pragma once

#include "flash/cli/options.h"
#include "flash/station/station.h"
#include "flash/unit/unit_job.h"

namespace flash {

// The job of each unit of a command that works on units (write, read,
// verify, erase, info, identity, name, backup-calibration).
UnitJob unitJob(const Options& options);

// station's: write's job for each arrival, the naming, the slots.
StationJob stationJob(const Options& options);

}  // namespace flash
