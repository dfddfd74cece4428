/*
 * Translates the parsed options into the jobs that the units and the station work from. unitJob
 * fills the common part; stationJob builds on it and adds what concerns arrivals, and
 * stationConfig joins that with the plan's files and ledger.
 */
#include "flash/cli/job.h"

#include "flash/cli/run.h"

namespace flash {

namespace {

// Several commands without a case of their own fall to Write, so a new command that must not write
// needs its case here.
Operation operationOf(Command command) {
    switch (command) {
        case Command::Read:
            return Operation::Read;
        case Command::BackupCalibration:
            return Operation::BackupCalibration;
        case Command::Verify:
            return Operation::Verify;
        case Command::Erase:
            return Operation::Erase;
        case Command::Info:
            return Operation::Info;
        case Command::Identity:
            return Operation::Identity;
        case Command::Name:
            return Operation::Name;
        default:  // write, and the station's units
            return Operation::Write;
    }
}

}  // namespace

UnitJob unitJob(const Options& options) {
    UnitJob job;
    job.operation = operationOf(options.command);
    job.operatorName = options.operatorName;
    job.verify = options.verify;
    job.force = options.force;
    job.restamp = options.restamp;
    // Filled by position: the order must match the members of identity, or the two permissions
    // change places.
    job.identity = {options.allowFactorySerial, options.acceptNewIdentity};
    // The flag travels with the number, since 0 can be given as an address.
    job.hasAddress = options.hasAddress;
    job.address = options.address;
    job.hasLength = options.hasLength;
    job.length = options.length;
    job.overwrite = options.overwrite;
    job.massErase = options.massErase;
    job.eraseAll = options.eraseAll;
    job.newDescription = options.newDescription;
    job.dryRun = options.dryRun;
    job.restore = options.restore;
    job.after = options.after;
    job.resetHoldMs = options.resetHoldMs;
    return job;
}

StationJob stationJob(const Options& options) {
    StationJob job;
    job.write = unitJob(options);
    job.write.operation = Operation::Write;
    job.namePattern = options.namePattern;
    job.slots = options.slots;
    job.maxUnits = options.maxUnits;
    return job;
}

Station::Config stationConfig(const Plan& plan) {
    Station::Config config;
    config.job = stationJob(plan.options);
    // The config points into the plan for its files and ledger and owns neither, so the plan must
    // outlive the station that uses it.
    config.files = &plan.files;
    config.ledger = plan.ledger.get();
    config.recordPath = plan.options.recordPath;
    return config;
}

}  // namespace flash
