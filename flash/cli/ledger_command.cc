#include "flash/cli/ledger_command.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "ledger_host.h"

namespace flash {

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;

int history(Ledger* ledger, const Options& o, std::FILE* out, std::string* error) {
    RunFilter filter;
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
        for (const std::string& f : r.files) files += (files.empty() ? "" : ",") + f;
        std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", r.time.c_str(), r.serial.c_str(),
                     r.uid.c_str(), r.operation.c_str(), r.ok ? "ok" : "failed", r.host.c_str(),
                     files.c_str(), r.error.c_str());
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
    for (unsigned number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        RunRecord run;
        std::string why;
        if (!parseRunLine(line, &run, &why)) {
            *error = path + ":" + std::to_string(number) + ": " + why + "; nothing imported";
            return kFailed;
        }
        runs.push_back(run);
    }
    if (in.bad()) {
        *error = path + ": read error; nothing imported";
        return kFailed;
    }
    std::size_t added = 0;
    if (!ledger->importAll(runs, &added, error))
        return kFailed;
    if (added == runs.size())
        std::fprintf(out, "imported %zu runs from %s\n", added, path.c_str());
    else
        std::fprintf(out, "imported %zu runs from %s; %zu were in the ledger already\n", added,
                     path.c_str(), runs.size() - added);
    return kOk;
}

int allocate(Ledger* ledger, const Options& o, std::FILE* out, std::string* error) {
    const unsigned long count = o.files.size() > 2 ? std::strtoul(o.files[2].c_str(), nullptr, 0) : 1;
    const std::string host = benchHostName();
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
    if (std::unique_ptr<Ledger> ledger = openLedger(o.ledgerPath, &error)) {
        if (o.command == Command::History)
            status = history(ledger.get(), o, out, &error);
        else if (o.files[0] == "export")
            status = exportRuns(ledger.get(), o, out, &error);
        else if (o.files[0] == "import")
            status = importRuns(ledger.get(), o.files[1], out, &error);
        else
            status = allocate(ledger.get(), o, out, &error);
    }
    if (std::fflush(out) != 0 && status == kOk) {
        error = std::string("cannot write the output: ") + std::strerror(errno);
        status = kFailed;
    }
    if (status != kOk)
        std::fprintf(err, "%s: %s\n", program, error.c_str());
    return status;
}


}  // namespace flash
