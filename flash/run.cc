/*
 * Takes a run from the command line to the exit status in three steps. makePlan() reads the
 * options, picks the units and checks the input and output files; when it returns kGoOn, the plan
 * is complete and execute() may follow. execute() works on the units in parallel, one thread each,
 * and returns when all have ended. report() then prints from its results, on one thread.
 */
#include "flash/run.h"

#include <cstdio>
#include <thread>

#include "flash/output_paths.h"
#include "version.h"

namespace flash {

void complain(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

namespace {

int listCommand(const std::vector<Converter>& converters) {
    std::printf("INDEX\tDESCRIPTION\tSERIAL\tTYPE\tSTATE\n");
    // Every converter is listed whatever its state; one usable converter is enough for the good
    // status.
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

void printTable(const std::vector<Outcome>& outcomes) {
    std::printf("UNIT\tRESULT\tOPERATION\tBYTES\tVERIFY\tSECONDS\tDETAIL\n");
    for (const Outcome& o : outcomes) {
        const Record& r = o.record;
        std::printf("%s\t%s\t%s\t%llu\t%s\t%.1f\t%s\n", r.serial.c_str(), r.ok ? "ok" : "failed",
                    r.operation.c_str(), static_cast<unsigned long long>(r.bytesWritten),
                    r.verify.c_str(), static_cast<double>(r.durationMs) / 1000.0,
                    r.ok ? o.details.c_str() : r.error.c_str());
    }
    std::fflush(stdout);
}

// Tells makePlan()'s "carry on" from an exit status, which is what its other returns are.
constexpr int kGoOn = -1;

}  // namespace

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

    // Opened before the converters are even listed, so a record path that cannot be used ends the
    // run with nothing touched.
    if (!records->open(options.recordPath, &error)) {
        complain(error);
        return kExitUsage;
    }

    std::vector<Converter> converters;
    if (!listConverters(&converters, &error)) {
        complain(error);
        return kExitNoConverter;
    }
    if (options.command == Command::List)
        return listCommand(converters);

    std::vector<Unit>& units = plan->units;
    switch (chooseUnits(options, converters, &units)) {
        case Chosen::NoUnit:
            // Here units holds the candidates that were turned down, each with its reason.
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

    // From here on the units are known, so a refusal is also recorded, once for each of them.
    if ((options.command == Command::Write || options.command == Command::Verify) &&
        !readLoadFiles(options.files, &plan->files, &error)) {
        complain(error);
        appendRefusal(records, options, units, error);
        return kExitUsage;
    }
    // Sized for every command, because execute() reads outPaths[i] for each unit.
    plan->outPaths.assign(units.size(), "");
    if (options.command == Command::Read || options.command == Command::BackupCalibration) {
        for (std::size_t i = 0; i < units.size(); ++i) {
            plan->outPaths[i] = outPathFor(options.files[0], units[i].serial, units.size() > 1);
            // All paths are tried before any thread starts, so one bad path refuses the whole run
            // instead of failing one unit midway. The refusal is recorded for every unit, not just
            // the one whose path failed.
            if (!outputWritable(plan->outPaths[i], &error)) {
                complain(error);
                appendRefusal(records, options, units, error);
                return kExitUsage;
            }
        }
    }
    if (!options.quiet) {
        for (const LoadFile& f : plan->files) {
            // Only a warning: the run goes on. Calibration files are exempt from the marker.
            if (!f.calibration && !f.hasMarker)
                complain("warning: " + f.path +
                         " has no serial-number marker; it is written without a serial number");
        }
    }
    return kGoOn;
}

Executed execute(const Plan& plan, const MakeSeams& seams, Progress& progress,
                 RecordFile& records, const std::atomic<bool>& stop) {
    const std::size_t n = plan.units.size();
    const Work work{&plan.options, &plan.files, &stop, &progress};
    Executed done;
    // Sized before the threads start, so that each writes its own element without a lock and
    // nothing is reallocated under them. The element type of recorded must allow that too, which
    // std::vector<bool> would not.
    done.outcomes.resize(n);
    done.recorded.assign(n, 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i) {
        // i is captured by value because the loop goes on changing it; the rest is by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            // Made inside the thread, so seams may be called from several threads at once. unit
            // holds the port and the clock until the thread's work is over.
            UnitSeams unit = seams(i);
            done.outcomes[i] =
                runUnit(plan.units[i], i, plan.outPaths[i], work, *unit.port, *unit.clock);
            // Recorded as soon as this unit ends, without waiting for slower ones.
            done.recorded[i] = records.append(done.outcomes[i].record);
        });
    }
    // The joins come before close(), so that no unit reports to a closed display, and before done
    // is returned.
    for (std::thread& t : threads) t.join();
    progress.close();
    return done;
}

int report(const Plan& plan, const Executed& executed, const RecordFile& records) {
    bool allOk = true;
    for (std::size_t i = 0; i < executed.outcomes.size(); ++i) {
        const Record& r = executed.outcomes[i].record;
        // With two units that both worked and one record line lost, the result is kExitUnitFailed.
        allOk = allOk && r.ok && executed.recorded[i];
        if (!plan.options.quiet && !r.ok)
            complain(r.serial + ": " + r.error);
        // Told even when quiet, and in addition to the unit's own error.
        if (!executed.recorded[i])
            complain(r.serial + ": the record line could not be written to " + records.path());
    }
    printTable(executed.outcomes);
    return allOk ? kExitOk : kExitUnitFailed;
}

}  // namespace flash
