/*
 * Carries out history and the ledger's export, import and allocate. ledgerCommand opens the
 * ledger, hands it to the one function for the command, and turns that function's status and error
 * text into the exit status and the message. It relies on parseOptions having checked the words
 * and filters beforehand, as the functions index the file words directly.
 */
#include "flash/cli/ledger_command.h"

#include <cerrno>
#include <ctime>
#include <cstring>
#include <fstream>

#include "flash/link/serial_text.h"
#include "ledger_host.h"

namespace flash {

namespace {

// These are returned as the program's exit status, so their values matter outside this file.
constexpr int kOk = 0;
constexpr int kFailed = 1;

int history(Ledger* ledger, const Options& o, std::FILE* out, std::string* error) {
    RunFilter filter;
    // One serial is enough: checkLedgerOptions counts every --serial as a filter and refuses more
    // than one filter.
    filter.serial = o.serials.empty() ? "" : o.serials[0];
    filter.uid = o.uid;
    filter.since = o.since;
    std::vector<RunRecord> runs;
    if (!ledger->runs(filter, &runs, error))
        return kFailed;
    if (!o.json)
        std::fprintf(out, "TIME\tUNIT\tUID\tOPERATION\tRESULT\tHOST\tFILES\tDETAIL\n");
    for (const RunRecord& r : runs) {
        if (o.json) {
            std::fputs(exportLine(r).c_str(), out);
            continue;
        }
        std::string files;
        // Joined with commas into one column, such as "a.hex,b.bin"; a run without files leaves it
        // empty.
        for (const std::string& f : r.files) files += (files.empty() ? "" : ",") + f;
        // Every field as the screen may show it: what a file name, an
        // imported line or a converter holds cannot forge a row or reach
        // the terminal (--json keeps them exact).
        std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", displayText(r.time).c_str(),
                     displayText(r.serial).c_str(), displayText(r.uid).c_str(),
                     displayText(r.operation).c_str(), ledgerResult(r),
                     displayText(r.host).c_str(), displayText(files).c_str(),
                     displayText(r.error).c_str());
    }
    return kOk;
}

int exportRuns(Ledger* ledger, const Options& o, std::FILE* out, std::string* error) {
    std::vector<RunRecord> runs;
    if (!ledger->runs(RunFilter{}, &runs, error))
        return kFailed;
    const bool csv = o.format == "csv";
    if (csv)
        std::fputs(csvHeader().c_str(), out);
    for (const RunRecord& r : runs) std::fputs((csv ? csvLine(r) : exportLine(r)).c_str(), out);
    return kOk;
}

// How far ahead of this bench's clock an imported run may be: benches'
// clocks differ a little; a run from the future would hold its serial's
// identity against every later one.
constexpr std::time_t kFutureMarginS = 10 * 60;

// Checks in order that the time can be read, that it is not too far ahead, and that the run's
// texts pass; why holds the first failure. With this bench's clock at 12:00:00 a run of 12:10:00
// is taken and one of 12:10:01 is refused.
bool importable(const RunRecord& run, std::time_t now, std::string* why) {
    std::time_t when = 0;
    if (!parseUtcTime(run.time, &when)) {
        *why = "\"time\" is not a UTC time such as 2026-12-22T05:40:12Z: " + displayText(run.time);
        return false;
    }
    if (when > now + kFutureMarginS) {
        *why = "\"time\" " + run.time + " is in the future (this bench's clock says " +
               utcTime(now) + ")";
        return false;
    }
    return checkRunText(run, why);
}

// Every line is read and checked first; then all new ones go in at once,
// or none.
int importRuns(Ledger* ledger, const std::string& path, std::FILE* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot read: " + std::strerror(errno);
        return kFailed;
    }
    std::vector<RunRecord> runs;
    std::string line;
    // Read once, so that the whole file is measured against the same moment.
    const std::time_t now = std::time(nullptr);
    // Blank lines are counted as well, so the number in a message is the line's place in the file.
    for (unsigned number = 1; std::getline(in, line); ++number) {
        // The file is open in binary mode and getline removes just the line feed, so a CRLF file
        // leaves this character behind.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        // getline took the line feed off, and csvHeader ends with one. Without this test a CSV
        // export would fail as a malformed JSON line, with no hint at the cause.
        if (number == 1 && line + "\n" == csvHeader()) {
            *error = path + " is a CSV export: ledger import takes JSON lines (what ledger "
                            "export writes without --format csv, or a record file); nothing "
                            "imported";
            return kFailed;
        }
        RunRecord run;
        std::string why;
        if (!parseRunLine(line, &run, &why) || !importable(run, now, &why)) {
            *error = path + ":" + std::to_string(number) + ": " + why + "; nothing imported";
            return kFailed;
        }
        runs.push_back(run);
    }
    // getline ends the loop on a read error just as at the end of the file. Without this test the
    // lines read so far would go in as if they were the whole file.
    if (in.bad()) {
        *error = path + ": read error; nothing imported";
        return kFailed;
    }
    std::size_t added = 0;
    if (!ledger->importAll(runs, &added, error))
        return kFailed;
    // added counts the new runs. Of 10 runs read with 7 new, the message says 7 imported and 3 in
    // the ledger already.
    if (added == runs.size())
        std::fprintf(out, "imported %zu runs from %s\n", added, path.c_str());
    else
        std::fprintf(out, "imported %zu runs from %s; %zu were in the ledger already\n", added,
                     path.c_str(), runs.size() - added);
    return kOk;
}

int allocate(Ledger* ledger, const Options& o, std::FILE* out, std::string* error) {
    // The count was checked by checkLedgerOptions to be 1 to 1000, with the same base rule (0x
    // hexadecimal, 0 octal), so the conversion needs no check of its own.
    const unsigned long count = o.files.size() > 2 ? std::strtoul(o.files[2].c_str(), nullptr, 0) : 1;
    const std::string host = benchHostName();
    // One serial is reserved, printed and flushed at a time. If the third of three fails, the
    // first two are already on the output and the status is 1, so no reserved serial goes
    // unreported.
    for (unsigned long i = 0; i < count; ++i) {
        std::string serial;
        if (!ledger->allocateSerial(o.files[1], 1, host, &serial, error))
            return kFailed;
        std::fprintf(out, "%s\n", serial.c_str());
        std::fflush(out);
    }
    return kOk;
}

}  // namespace

bool isLedgerCommand(Command command) {
    return command == Command::History || command == Command::Ledger;
}

int ledgerCommand(const Options& o, const char* program, std::FILE* out, std::FILE* err) {
    std::string error;
    int status = kFailed;
    // history and export only read; import and allocate make the ledger.
    const bool reads = o.command == Command::History || o.files[0] == "export";
    // When the ledger does not open, error holds the reason and status is still kFailed. The
    // ledger is closed at the end of this statement, before the output is flushed.
    if (std::unique_ptr<Ledger> ledger = openLedger(
            o.ledgerPath, &error, reads ? LedgerAccess::Read : LedgerAccess::Create,
            static_cast<int>(o.ledgerTimeoutS))) {
        if (o.command == Command::History)
            status = history(ledger.get(), o, out, &error);
        else if (o.files[0] == "export")
            status = exportRuns(ledger.get(), o, out, &error);
        else if (o.files[0] == "import")
            status = importRuns(ledger.get(), o.files[1], out, &error);
        else
            status = allocate(ledger.get(), o, out, &error);
    }
    // Buffered output may fail only here, for example on a full disk. The flush is done in either
    // case, but its error does not replace an earlier one.
    if (std::fflush(out) != 0 && status == kOk) {
        error = std::string("cannot write the output: ") + std::strerror(errno);
        status = kFailed;
    }
    if (status != kOk)
        std::fprintf(err, "%s: %s\n", program, error.c_str());
    return status;
}


}  // namespace flash
