/*
 * Runs the report from request to finished output. The period is checked first, then the output
 * and the ledger are opened, the figures or runs are read, the whole page is built in memory, and
 * only then is it written and committed. Each step that can fail leaves its reason in one shared
 * string, which is printed once before returning the failure status.
 */
#include "flash/line_report/report_command.h"

#include <cstdlib>
#include <ctime>

#include "flash/output/durable_file.h"
#include "flash/ledger/ledger.h"
#include "flash/line_report/line_page.h"
#include "flash/output/run_record.h"

namespace flash {

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;

// Seconds since 1970 of a UTC time the options accepted (a date, or a date
// with THH:MM:SSZ).
long long epochOf(const std::string& t) {
    // The fields are taken by fixed position, so the text must already have the accepted form:
    // 1970-01-02T01:00:05Z gives 86400 + 3600 + 5 = 90005.
    long long s = civilDay(t.substr(0, 10)) * 86400;
    if (t.size() > 10)
        s += std::atoll(t.substr(11, 2).c_str()) * 3600 + std::atoll(t.substr(14, 2).c_str()) * 60 +
             std::atoll(t.substr(17, 2).c_str());
    return s;
}

// The time the page says it was made: SOURCE_DATE_EPOCH where set, so that
// two builds of one ledger's page can be compared byte for byte.
std::string madeTime() {
    const char* fixed = std::getenv("SOURCE_DATE_EPOCH");
    if (fixed != nullptr && *fixed != '\0') {
        char* end = nullptr;
        const long long when = std::strtoll(fixed, &end, 10);
        // The value counts only if it is a number to its last character and not negative;
        // otherwise the clock is used.
        if (*end == '\0' && when >= 0)
            return utcTime(static_cast<std::time_t>(when));
    }
    return utcTime(std::time(nullptr));
}

}  // namespace

bool reportPeriod(const std::string& since, const std::string& until, std::string* sinceBound,
                  std::string* beforeBound, std::string* error) {
    *sinceBound = since;
    // An empty bound means no upper limit, and the run loop below tests for that.
    beforeBound->clear();
    if (until.empty())
        return true;
    // The end is exclusive. Comparing in seconds lets a date be checked against a time, and the
    // same date for both ends still leaves a whole day.
    const long long end = epochOf(until) + (until.size() == 10 ? 86400 : 1);
    if (!since.empty() && epochOf(since) >= end) {
        *error = "--since " + since + " comes after --until " + until;
        return false;
    }
    *beforeBound = utcTime(static_cast<std::time_t>(end));
    // Cut to the date, the bound works as text: until 2024-05-31 gives 2024-06-01, which sorts
    // after every time that starts with 2024-05-31.
    if (until.size() == 10)
        *beforeBound = beforeBound->substr(0, 10);
    return true;
}

int reportCommand(const ReportRequest& q, const char* program, std::FILE* err) {
    std::string error;
    // Reads error when called, so a step has only to fill it before returning through here.
    const auto failed = [&]() {
        std::fprintf(err, "%s: %s\n", program, error.c_str());
        return kFailed;
    };
    LinePeriod period;
    if (!reportPeriod(q.since, q.until, &period.since, &period.before, &error))
        return failed();
    // The output is opened first: a folder that cannot be written is found
    // before the ledger's work.
    OutputFile output;
    if (!output.open(q.output, OutputFile::Existing::Replace, &error))
        return failed();
    std::unique_ptr<Ledger> ledger = openLedgerToRead(q.ledger, &error);
    if (!ledger)
        return failed();
    ReportContext context;
    context.ledger = ledger->where();
    context.since = q.since;
    context.until = q.until;
    context.made = madeTime();
    context.version = q.version;
    context.slots = q.slots;

    std::string page;
    if (!q.serial.empty() || !q.uid.empty()) {
        UnitHistory unit;
        // The filter is given just the lower bound; the loop below applies the upper one.
        RunFilter filter;
        filter.serial = q.serial;
        filter.uid = q.uid;
        filter.since = period.since;
        std::vector<RunRecord> runs;
        if (!ledger->runs(filter, &runs, &error))
            return failed();
        for (RunRecord& r : runs) {
            if (period.before.empty() || r.time < period.before)
                unit.runs.push_back(std::move(r));
        }
        unit.asked = q.serial.empty() ? "unique ID " + q.uid : "serial " + q.serial;
        page = q.json ? unitPageJson(unit, context) : unitPageHtml(unit, context);
    } else {
        LineFigures figures;
        if (!ledger->lineFigures(period, LineLimits{}, &figures, &error))
            return failed();
        page = q.json ? linePageJson(figures, context) : linePageHtml(figures, context);
    }
    // Commit is reached only after a complete write, and its own failure also counts, so status 0
    // means both succeeded.
    if (!output.write(page.data(), page.size(), &error) || !output.commit(&error))
        return failed();
    return kOk;
}

}  // namespace flash
