// The plan stage: everything decided before any unit is touched.
#include <cstdio>

#include "flash/ledger_command.h"
#include "flash/output_paths.h"
#include "flash/run.h"
#include "version.h"

namespace flash {

namespace {

// Lies outside the kExit values 0 to 4, so the one int from makePlan can carry either an exit
// status or the order to go on.
constexpr int kGoOn = -1;

// Prints unusable converters too, with their state; the status is kExitOk as soon as one of them
// is usable. An empty list still prints the heading and ends with kExitNoConverter.
int listCommand(const std::vector<Converter>& converters) {
    std::printf("INDEX\tDESCRIPTION\tSERIAL\tTYPE\tSTATE\n");
    bool usable = false;
    for (const Converter& c : converters) {
        std::printf("%u\t%s\t%s\t%s\t%s\n", c.index, c.description.c_str(), c.serial.c_str(),
                    typeName(c.type).c_str(), accessName(c.access));
        usable = usable || c.access == Access::Usable;
    }
    std::fflush(stdout);
    if (!usable) {
        complain("no usable converter");
        return kExitNoConverter;
    }
    return kExitOk;
}

// Only warns: the run goes on with an unmarked image. Calibration images are exempt from the
// marker.
void warnUnmarked(const Plan& plan) {
    if (plan.options.quiet)
        return;
    for (const LoadFile& f : plan.files) {
        if (!f.image.calibration && !f.hasMarker)
            complain("warning: " + noMarkerWarning(f.path));
    }
}

}  // namespace

LoadOptions loadOptions(const Options& options) {
    LoadOptions load;
    load.format = options.imageFormat;
    load.binOffsetGiven = options.hasAddress;
    load.binOffset = options.address;
    // An address at or above the flash base is taken as absolute, a lower one as an offset
    // already. With a base of 0x08000000, both 0x08001000 and 0x1000 give the offset 0x1000.
    if (options.hasAddress && options.address >= stm32::kFlashBase)
        load.binOffset -= stm32::kFlashBase;
    load.checks = {options.force, options.restamp};
    return load;
}

int makePlan(int argc, char** argv, Plan* plan, RecordFile* records) {
    Options& options = plan->options;
    std::string error;
    switch (parseOptions(argc, argv, &options, &error)) {
        case Parsed::Help:
            std::fputs(usageText(kProgram).c_str(), stdout);
            return kExitOk;
        case Parsed::Version:
            std::printf("%s %s\n", kProgram, TERM4180_VERSION);
            return kExitOk;
        case Parsed::Usage:
            complain(error);
            std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
            return kExitUsage;
        case Parsed::Run:
            break;
    }

    // Ledger commands end here, before the record file is opened or converters are listed, so they
    // need neither.
    if (isLedgerCommand(options.command))
        return ledgerCommand(options, kProgram, stdout, stderr);

    // Opened ahead of the choice of units because the refusals further down are appended to it.
    if (!records->open(options.recordPath, &error)) {
        complain(error);
        return kExitUsage;
    }
    // The assignment inside the condition is meant: a null ledger from openLedger is the failure.
    // Without a ledger path plan->ledger stays null.
    if (!options.ledgerPath.empty() && !(plan->ledger = openLedger(options.ledgerPath, &error))) {
        complain(error);
        return kExitUsage;
    }

    // A station takes its units as they arrive (flash/station.h).
    if (options.command == Command::Station) {
        // Returns before converters are listed, so plan->units and plan->outPaths stay empty for a
        // station.
        if (!readLoadFiles(options.files, &plan->files, &error, loadOptions(options))) {
            complain(error);
            return kExitUsage;
        }
        warnUnmarked(*plan);
        return kGoOn;
    }

    std::vector<Converter> converters;
    if (!listConverters(&converters, &error)) {
        complain(error);
        return kExitNoConverter;
    }
    if (options.command == Command::List)
        return listCommand(converters);

    std::vector<Unit>& units = plan->units;
    // Here units also carries what could not be chosen: for NoUnit each entry's reason is printed,
    // for Ambiguous their number.
    switch (chooseUnits(options, converters, &units)) {
        case Chosen::NoUnit:
            for (const Unit& unit : units) complain(unit.serial + ": " + unit.unusable);
            complain("no usable converter");
            return kExitNoConverter;
        case Chosen::Ambiguous:
            complain(std::to_string(units.size()) +
                     " converters can be used; choose with --serial, --description or --all");
            return kExitUsage;
        case Chosen::Units:
            break;
    }

    // Read only once the units are known, so that a bad load file can be recorded as a refusal for
    // each of them.
    if ((options.command == Command::Write || options.command == Command::Verify) &&
        !readLoadFiles(options.files, &plan->files, &error, loadOptions(options))) {
        complain(error);
        appendRefusal(records, options, units, error);
        return kExitUsage;
    }
    // One entry per unit whatever the command, so an index into units is valid here too; the
    // entries stay empty when the command writes no output file.
    plan->outPaths.assign(units.size(), "");
    if (options.command == Command::Read || options.command == Command::BackupCalibration) {
        for (std::size_t i = 0; i < units.size(); ++i) {
            plan->outPaths[i] = outPathFor(options.files[0], units[i].serial, units.size() > 1);
            // The first path that fails ends the plan, and the refusal is recorded for all chosen
            // units, not just this one.
            if (!outputWritable(plan->outPaths[i], &error)) {
                complain(error);
                appendRefusal(records, options, units, error);
                return kExitUsage;
            }
        }
    }
    warnUnmarked(*plan);
    return kGoOn;
}

}  // namespace flash
