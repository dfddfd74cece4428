// The reader behind `ledger import` (record lines of any version and the
// ledger's own export) over any line, with the writers it reads: a refused
// line leaves no run behind and says why; an accepted run comes back the
// same from its export line, its record line and the ledger's SQL columns
// (each keeping its own fields; texts once they are UTF-8: a byte that is
// not reads back as the character of its value, and from then on stays
// so), each line one line of valid UTF-8; and its CSV line has the
// header's cells, none of which a spreadsheet would take for a formula.
#include <algorithm>
#include <string>
#include <vector>

#include "flash/output/run_record.h"
#include "fuzz_target.h"
#include "json_text.h"

namespace {

using flash::RunRecord;

// A list as the ledger keeps it: one entry per file.
std::vector<std::string> perFile(const RunRecord& r, const std::vector<std::string>& list) {
    std::vector<std::string> out = list;
    out.resize(r.files.size());
    return out;
}

// The fields that the export, the CSV and the SQL columns keep.
bool sameInLedger(const RunRecord& a, const RunRecord& b) {
    return a.time == b.time && a.operation == b.operation && a.toolVersion == b.toolVersion &&
           a.serial == b.serial && a.description == b.description && a.uid == b.uid &&
           a.operatorName == b.operatorName && a.host == b.host && a.product == b.product &&
           a.bootloaderVersion == b.bootloaderVersion && a.files == b.files &&
           perFile(a, a.inputSha256) == perFile(b, b.inputSha256) &&
           perFile(a, a.sha256) == perFile(b, b.sha256) && a.stampedText == b.stampedText &&
           a.bytesWritten == b.bytesWritten && a.erase == b.erase && a.verify == b.verify &&
           a.durationMs == b.durationMs && a.ok == b.ok && a.error == b.error;
}

// The fields of a record line: all but the bench.
bool sameInRecord(const RunRecord& a, const RunRecord& b) {
    RunRecord a2 = a;
    RunRecord b2 = b;
    a2.host = b2.host = "";
    a2.inputSha256.resize(std::max(a.inputSha256.size(), b.inputSha256.size()));
    b2.inputSha256.resize(a2.inputSha256.size());
    a2.sha256.resize(std::max(a.sha256.size(), b.sha256.size()));
    b2.sha256.resize(a2.sha256.size());
    return sameInLedger(a2, b2) && a.inputSha256 == b.inputSha256 && a.sha256 == b.sha256 &&
           a.formats == b.formats && a.flashSize == b.flashSize && a.pageSize == b.pageSize &&
           a.stamped == b.stamped && a.skipped == b.skipped;
}

bool textsUtf8(const RunRecord& r) {
    for (const std::string* t :
         {&r.time, &r.host, &r.operatorName, &r.toolVersion, &r.serial, &r.description, &r.uid,
          &r.operation, &r.stampedText, &r.erase, &r.verify, &r.error}) {
        if (!validUtf8(*t))
            return false;
    }
    for (const std::vector<std::string>* list : {&r.files, &r.inputSha256, &r.sha256, &r.formats}) {
        for (const std::string& t : *list) {
            if (!validUtf8(t))
                return false;
        }
    }
    return true;
}

// A line a writer made, checked and read back.
RunRecord readBack(const std::string& line) {
    FUZZ_CHECK(!line.empty() && line.find('\n') == line.size() - 1 && validUtf8(line));
    RunRecord back;
    std::string error;
    FUZZ_CHECK(flash::parseRunLine(line, &back, &error) && error.empty());
    return back;
}

RunRecord throughColumns(const RunRecord& run) {
    RunRecord back;
    std::string error;
    FUZZ_CHECK(flash::runFromColumns(flash::runColumnValues(run), &back, &error));
    for (std::size_t i = 0; i < run.files.size(); ++i)
        flash::addFileFromColumns(flash::fileColumnValues(run, i), &back);
    return back;
}

// The cells of one CSV line, quotes undone; false when it is not one line
// of quoted cells.
bool csvCells(const std::string& line, std::vector<std::string>* cells) {
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] != '"')
            return false;
        std::string cell;
        for (++i;; ++i) {
            if (i >= line.size())
                return false;
            if (line[i] == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    cell.push_back('"');
                    ++i;
                    continue;
                }
                ++i;
                break;
            }
            cell.push_back(line[i]);
        }
        cells->push_back(cell);
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        return i + 1 == line.size() && line[i] == '\n';
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    RunRecord run;
    std::string error;
    if (!flash::parseRunLine(line, &run, &error)) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(sameInRecord(run, RunRecord{}) && run.host.empty());
        return 0;
    }
    FUZZ_CHECK(error.empty() && !run.time.empty());

    const RunRecord exported = readBack(flash::exportLine(run));
    const RunRecord recorded = readBack(flash::recordLine(run));
    if (textsUtf8(run)) {
        FUZZ_CHECK(sameInLedger(exported, run));
        // The record line names no bench.
        RunRecord benchless = run;
        benchless.host.clear();
        FUZZ_CHECK(sameInRecord(recorded, benchless));
    }
    FUZZ_CHECK(textsUtf8(exported) && textsUtf8(recorded));
    FUZZ_CHECK(sameInLedger(readBack(flash::exportLine(exported)), exported));
    FUZZ_CHECK(sameInRecord(readBack(flash::recordLine(recorded)), recorded));
    FUZZ_CHECK(sameInLedger(throughColumns(run), run));

    const std::string header = flash::csvHeader();
    const std::size_t columns =
        static_cast<std::size_t>(std::count(header.begin(), header.end(), ',')) + 1;
    std::vector<std::string> cells;
    FUZZ_CHECK(csvCells(flash::csvLine(run), &cells) && cells.size() == columns);
    for (const std::string& cell : cells)
        FUZZ_CHECK(cell.empty() || std::string("=+-@\t\r").find(cell[0]) == std::string::npos);
    return 0;
}
