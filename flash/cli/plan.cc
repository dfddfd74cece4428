// The plan stage: everything decided before any unit is touched.
#include <cstdio>

#include "flash/cli/bench_config.h"
#include "flash/cli/ledger_command.h"
#include "flash/cli/run.h"
#include "flash/cli/select.h"
#include "flash/image/image_checks.h"
#include "flash/line_report/report_command.h"
#include "flash/link/serial_text.h"
#include "flash/output/json.h"
#include "flash/output/durable_file.h"
#include "flash/output/output_paths.h"
#include "ledger_host.h"
#include "version.h"

namespace flash {

namespace {

constexpr int kGoOn = -1;

// Standard output flushed; a lost table or list is an error of its own.
bool outputWritten() {
    std::string error;
    if (standardOutputOk(&error))
        return true;
    complain(error);
    return false;
}

// Where read and backup-calibration put each unit's bytes. A unit whose
// serial gives no file name of its own, or whose file cannot be made, is
// skipped alone; the place is tried before any unit is touched.
void planOutputs(Plan* plan) {
    const Options& options = plan->options;
    std::vector<std::string> serials;
    for (const Unit& unit : plan->units) serials.push_back(unit.serial);
    const std::vector<UnitOutput> outputs = unitOutputPaths(options.files[0], serials);
    const bool keepOld = options.command == Command::BackupCalibration && !options.overwrite;
    for (std::size_t i = 0; i < plan->units.size(); ++i) {
        Unit& unit = plan->units[i];
        if (!unit.unusable.empty())
            continue;
        if (!outputs[i].refusal.empty()) {
            unit.unusable = outputs[i].refusal;
            continue;
        }
        plan->outPaths[i] = outputs[i].path;
        OutputFile probe;
        std::string error;
        if (!probe.open(outputs[i].path,
                        keepOld ? OutputFile::Existing::Refuse : OutputFile::Existing::Replace,
                        &error))
            unit.unusable = keepOld && error.find("exists already") != std::string::npos
                                ? error + " (--overwrite replaces it)"
                                : error;
    }
}

// The converters as a table, or with --json one object a line (the texts as
// the driver gave them, in JSON's escapes).
int listCommand(const std::vector<Converter>& converters, bool json) {
    if (!json)
        std::printf("INDEX\tDESCRIPTION\tSERIAL\tTYPE\tSTATE\n");
    bool usable = false;
    for (const Converter& c : converters) {
        if (json) {
            std::string line = "{\"index\":" + std::to_string(c.index) + ",\"description\":";
            appendJsonString(&line, c.description);
            line += ",\"serial\":";
            appendJsonString(&line, c.serial);
            line += ",\"type\":";
            appendJsonString(&line, typeName(c.type));
            line += ",\"state\":";
            appendJsonString(&line, accessName(c.access));
            line += "}\n";
            std::fputs(line.c_str(), stdout);
        } else {
            std::printf("%u\t%s\t%s\t%s\t%s\n", c.index, displaySerial(c.description).c_str(),
                        displaySerial(c.serial).c_str(), typeName(c.type).c_str(),
                        accessName(c.access));
        }
        usable = usable || c.access == Access::Usable;
    }
    if (!outputWritten())
        return kExitOutputLost;
    if (!usable) {
        complain("no usable converter");
        return kExitNoConverter;
    }
    return kExitOk;
}

// The firmware field's room for name: the --image file's, else 8.
bool serialRoom(const Options& options, std::size_t* room, std::string* error) {
    *room = kDefaultSerialRoom;
    if (options.imagePath.empty())
        return true;
    std::vector<LoadFile> files;
    if (!readLoadFiles({options.imagePath}, &files, error))
        return false;
    if (!files[0].hasMarker) {
        *error = options.imagePath + " has no serial-number marker; its field's room is unknown";
        return false;
    }
    *room = serialFieldRoom(files, false);
    return true;
}

// name's serials: --set's one, or the pattern's, checked to fit the
// firmware's field (without a ledger, unused means in neither the record
// file nor on an attached converter).
bool nameSerials(Plan* plan, std::string* error) {
    const Options& o = plan->options;
    std::size_t room = 0;
    if (!serialRoom(o, &room, error))
        return false;
    const IdentityBook& book = plan->book;
    bool seen = false;
    if (!o.setSerial.empty()) {
        if (!validSerial(o.setSerial, room, error) || !book.serialSeen(o.setSerial, &seen, error))
            return false;
        if (seen) {
            *error = o.setSerial + " has been seen already (on an attached converter, in the "
                                   "record or in the ledger): one serial, one instrument";
            return false;
        }
        plan->newSerials.push_back(o.setSerial);
        return true;
    }
    if (!validSerialPattern(o.serialPattern, error))
        return false;
    // Each unit's serial is taken as it is about to be named; a run that
    // would run out of room is refused here, before any unit is touched.
    plan->nameSerials = std::make_shared<NameSerials>(
        book.ledger, o.serialPattern, o.firstSerial, plan->units.size(), room,
        [&book](const std::string& serial) {
            bool seen = book.attached.count(serial) != 0;
            for (const SeenRun& run : book.recorded) seen = seen || run.serial == serial;
            return seen;
        });
    std::vector<std::string> serials;
    if (!plan->nameSerials->preview(plan->units.size(), &serials, error))
        return false;
    // A dry run shows them and keeps nothing.
    if (o.dryRun) {
        plan->newSerials = serials;
        if (book.ledger != nullptr && !o.quiet)
            complain("--dry-run: these are the serials the ledger would hand out now; another "
                     "bench may take them first, and the real run takes each as its unit is named");
    }
    return true;
}

// Without a ledger or a record file, the identity checks know only the
// converters attached now: said once, as the units are about to be worked on.
void noteIdentityScope(const Options& options) {
    if ((options.command == Command::Write || options.command == Command::Station) &&
        options.ledgerPath.empty() && options.recordPath.empty() && !options.quiet)
        complain("note: no --ledger and no --record: identities are checked against the attached "
                 "converters only (a swapped processor or a serial that another unit had cannot "
                 "be refused)");
}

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
    if (options.hasAddress && options.address >= stm32::kFlashBase)
        load.binOffset -= stm32::kFlashBase;
    load.checks = {options.force, options.restamp};
    load.requireMarker =
        (options.command == Command::Write || options.command == Command::Station) &&
        !options.allowUnstamped;
    return load;
}

int makePlan(int argc, char** argv, Plan* plan, RecordFile* records) {
    Options& options = plan->options;
    std::string error;
    BenchConfig bench;
    if (!loadBenchConfig(&bench, &error)) {
        complain(error);
        return kExitUsage;
    }
    switch (parseOptions(argc, argv, &options, &error, &bench)) {
        case Parsed::Help:
            std::fputs((options.helpCommand ? commandHelpText(kProgram, options.command)
                                            : usageText(kProgram))
                           .c_str(),
                       stdout);
            return outputWritten() ? kExitOk : kExitOutputLost;
        case Parsed::Version:
            std::printf("%s %s\n", kProgram, TERM4180_VERSION);
            return outputWritten() ? kExitOk : kExitOutputLost;
        case Parsed::Usage:
            complain(error);
            std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
            return kExitUsage;
        case Parsed::Run:
            break;
    }

    if (options.command == Command::Report) {
        ReportRequest request;
        request.ledger = options.ledgerPath;
        request.since = options.since;
        request.until = options.until;
        request.output = options.outputPath;
        request.json = options.format == "json";
        request.serial = options.serials.empty() ? "" : options.serials[0];
        request.uid = options.uid;
        request.slots = options.slots;
        request.version = TERM4180_VERSION;
        return reportCommand(request, kProgram, stderr);
    }
    if (options.command == Command::Config) {
        std::fputs(benchConfigText(bench).c_str(), stdout);
        return outputWritten() ? kExitOk : kExitOutputLost;
    }
    if (isLedgerCommand(options.command))
        return ledgerCommand(options, kProgram, stdout, stderr);

    if (!records->open(options.recordPath, &error)) {
        complain(error);
        return kExitUsage;
    }
    // write, name and the station make a ledger on first use; the other unit
    // commands keep their runs in one that exists.
    const Command c = options.command;
    const LedgerAccess access = c == Command::Write || c == Command::Name || c == Command::Station
                                    ? LedgerAccess::Create
                                    : LedgerAccess::Existing;
    if (!options.ledgerPath.empty() &&
        !(plan->ledger = openLedger(options.ledgerPath, &error, access,
                                    static_cast<int>(options.ledgerTimeoutS)))) {
        complain(error);
        return kExitUsage;
    }

    if (options.operatorName.empty())
        options.operatorName = loginName();
    // Every run names the operator: a name no ledger can keep is refused
    // before any unit is touched.
    if (!checkTextOption(options.operatorName, &error)) {
        complain("--operator: the name " + error);
        return kExitUsage;
    }
    // A station takes its units as they arrive (flash/station/station.h).
    if (options.command == Command::Station) {
        // A pattern name would refuse is refused before any unit comes.
        if (!options.namePattern.empty() && !validSerialPattern(options.namePattern, &error)) {
            complain("--name-pattern: " + error);
            return kExitUsage;
        }
        if (!readLoadFiles(options.files, &plan->files, &error, loadOptions(options))) {
            complain(error);
            return kExitUsage;
        }
        warnUnmarked(*plan);
        noteIdentityScope(options);
        return kGoOn;
    }

    // Load files first: a file that cannot be used is named whatever the
    // bench holds (exit 1), and the units that would have taken it are
    // recorded with the refusal.
    const bool loads = options.command == Command::Write || options.command == Command::Verify;
    std::string loadRefusal;
    if (loads && !readLoadFiles(options.files, &plan->files, &loadRefusal, loadOptions(options)))
        complain(loadRefusal);

    std::vector<Converter> converters;
    if (!listConverters(&converters, &error)) {
        // The doctor's report is most wanted when the driver fails.
        if (options.command == Command::Doctor) {
            plan->listError = error;
            return kGoOn;
        }
        if (!loadRefusal.empty())
            return kExitUsage;
        complain(error);
        return kExitNoConverter;
    }
    if (options.command == Command::List)
        return listCommand(converters, options.json);
    plan->converters = converters;

    std::vector<Unit>& units = plan->units;
    // doctor checks the whole bench unless told which units; it reports
    // the converters even when none can be used.
    if (options.command == Command::Doctor) {
        Options every = options;
        every.allUnits = options.serials.empty() && options.description.empty();
        if (every.allUnits)
            options.allUnits = true;
        chooseUnits(every, converters, &units);
        return kGoOn;
    }
    if (!loadRefusal.empty()) {
        if (chooseUnits(options, converters, &units) == Chosen::Units)
            appendRefusal(records, commandName(options.command), options.files, units, loadRefusal);
        return kExitUsage;
    }
    switch (chooseUnits(options, converters, &units)) {
        case Chosen::NoUnit:
            complain("no usable converter");
            return kExitNoConverter;
        case Chosen::Ambiguous:
            complain(std::to_string(units.size()) +
                     " converters can be used; choose with --serial, --description or --all");
            return kExitUsage;
        case Chosen::Units:
            break;
    }
    // Every unit chosen is busy, inaccessible or absent: each is told and
    // recorded, and nothing else is done.
    bool anyUsable = false;
    for (const Unit& unit : units) anyUsable = anyUsable || unit.unusable.empty();
    if (!anyUsable) {
        for (const Unit& unit : units) complain(displaySerial(unit.serial) + ": " + unit.unusable);
        appendSkipped(records, commandName(options.command), options.files, units);
        complain("no usable converter");
        return kExitNoConverter;
    }

    if (c == Command::Write || c == Command::Identity || c == Command::Name)
        fillIdentityBook(plan->ledger.get(), options.recordPath, converters, &plan->book);
    if (c == Command::Name && !nameSerials(plan, &error)) {
        complain(error);
        appendRefusal(records, commandName(options.command), options.files, units, error);
        return kExitUsage;
    }

    plan->outPaths.assign(units.size(), "");
    if (options.command == Command::Read || options.command == Command::BackupCalibration) {
        if (isStandardOutput(options.files[0]) && units.size() > 1) {
            error = "- (standard output) takes the bytes of one unit, not of " +
                    std::to_string(units.size());
            complain(error);
            appendRefusal(records, commandName(options.command), options.files, units, error);
            return kExitUsage;
        }
        planOutputs(plan);
    }
    // Standard output carries the bytes or the records: the table goes to
    // standard error.
    plan->tableToStderr =
        isStandardOutput(options.recordPath) ||
        (options.command == Command::Read && isStandardOutput(options.files[0])) ||
        (options.command == Command::BackupCalibration && isStandardOutput(options.files[0]));
    warnUnmarked(*plan);
    noteIdentityScope(options);
    return kGoOn;
}

}  // namespace flash
