// The report stage: failures, the table, the exit status.
#include <cstdio>

#include "flash/durable_file.h"
#include "flash/run.h"
#include "flash/serial_text.h"

namespace flash {

void complain(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

namespace {

// DETAIL holds the outcome's details on success and the error otherwise, so a failure's cause is
// in the table even when quiet.
void printTable(std::FILE* to, const std::vector<Outcome>& outcomes) {
    std::fprintf(to, "UNIT\tRESULT\tOPERATION\tBYTES\tVERIFY\tSECONDS\tDETAIL\n");
    for (const Outcome& o : outcomes) {
        const Record& r = o.record;
        std::fprintf(to, "%s\t%s\t%s\t%llu\t%s\t%.1f\t%s\n", displaySerial(r.serial).c_str(),
                     r.ok ? "ok" : "failed", r.operation.c_str(),
                     static_cast<unsigned long long>(r.bytesWritten), r.verify.c_str(),
                     static_cast<double>(r.durationMs) / 1000.0,
                     r.ok ? o.details.c_str() : r.error.c_str());
    }
}

}  // namespace

// outcomes and recorded are parallel, both indexed by unit.
int report(const Plan& plan, const Executed& executed, const RecordFile& records) {
    bool allOk = true;
    for (std::size_t i = 0; i < executed.outcomes.size(); ++i) {
        const Record& r = executed.outcomes[i].record;
        // A unit that succeeded but whose record line was lost still makes the run end with
        // kExitUnitFailed.
        allOk = allOk && r.ok && executed.recorded[i];
        // Quiet silences the failure causes, not the news of a lost record line.
        if (!plan.options.quiet && !r.ok)
            complain(displaySerial(r.serial) + ": " + r.error);
        else if (!executed.recorded[i])
            complain(displaySerial(r.serial) + ": the record line could not be written to " +
                     records.path());
    }
    printTable(plan.tableToStderr ? stderr : stdout, executed.outcomes);
    std::string error;
    // Checked after the table is printed, and ahead of the units' result: a lost table gives
    // kExitOutputLost even when units failed too.
    if (!plan.tableToStderr && !standardOutputOk(&error)) {
        complain(error + "; the table is lost");
        return kExitOutputLost;
    }
    return allOk ? kExitOk : kExitUnitFailed;
}

}  // namespace flash
