// The reader behind `ledger import` (record lines of any version and the
// ledger's own export) over any line, with its writers: a refused line
// leaves no run behind and says why; an accepted run is written by the
// export as one line of valid UTF-8 that reads back as the same run (once
// its texts are UTF-8: a byte that is not reads back as the character of
// its value, and from then on stays so), and its CSV line has the header's
// cells, none of which a spreadsheet would take for a formula.
#include <algorithm>
#include <string>
#include <vector>

#include "flash/ledger.h"
#include "fuzz_target.h"
#include "json_text.h"

namespace {

bool sameRun(const flash::LedgerRun& a, const flash::LedgerRun& b) {
    if (a.files.size() != b.files.size())
        return false;
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        if (a.files[i].path != b.files[i].path || a.files[i].inputSha256 != b.files[i].inputSha256 ||
            a.files[i].stampedSha256 != b.files[i].stampedSha256)
            return false;
    }
    // A bootloader version below 0 is one that was not learned.
    const bool sameVersion = a.bootloaderVersion == b.bootloaderVersion ||
                             (a.bootloaderVersion < 0 && b.bootloaderVersion < 0);
    return a.time == b.time && a.host == b.host && a.operatorName == b.operatorName &&
           a.toolVersion == b.toolVersion && a.serial == b.serial &&
           a.description == b.description && a.uid == b.uid && a.product == b.product &&
           sameVersion && a.operation == b.operation && a.textStamped == b.textStamped &&
           a.bytesWritten == b.bytesWritten && a.erase == b.erase && a.verify == b.verify &&
           a.durationMs == b.durationMs && a.ok == b.ok && a.error == b.error;
}

bool textsUtf8(const flash::LedgerRun& r) {
    for (const std::string* t : {&r.time, &r.host, &r.operatorName, &r.toolVersion, &r.serial,
                                 &r.description, &r.uid, &r.operation, &r.textStamped, &r.erase,
                                 &r.verify, &r.error}) {
        if (!validUtf8(*t))
            return false;
    }
    for (const flash::LedgerFile& f : r.files) {
        if (!validUtf8(f.path) || !validUtf8(f.inputSha256) || !validUtf8(f.stampedSha256))
            return false;
    }
    return true;
}

// The export's line of a run, checked, read back.
flash::LedgerRun exportedAndRead(const flash::LedgerRun& run) {
    const std::string line = flash::runJsonLine(run);
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(line.find('\n') == line.size() - 1 && validUtf8(line));
    flash::LedgerRun back;
    std::string error;
    FUZZ_CHECK(flash::parseRunJsonLine(line, &back, &error) && error.empty());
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
    flash::LedgerRun run;
    std::string error;
    if (!flash::parseRunJsonLine(line, &run, &error)) {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(sameRun(run, flash::LedgerRun{}));
        return 0;
    }
    FUZZ_CHECK(error.empty() && !run.time.empty());

    const flash::LedgerRun once = exportedAndRead(run);
    if (textsUtf8(run))
        FUZZ_CHECK(sameRun(once, run));
    FUZZ_CHECK(textsUtf8(once));
    FUZZ_CHECK(sameRun(exportedAndRead(once), once));

    std::vector<std::string> cells;
    const std::string headerLine = flash::runCsvHeader();
    const std::size_t columns =
        static_cast<std::size_t>(std::count(headerLine.begin(), headerLine.end(), ',')) + 1;
    FUZZ_CHECK(csvCells(flash::runCsvLine(run), &cells) && cells.size() == columns);
    for (const std::string& cell : cells) {
        FUZZ_CHECK(cell.empty() || std::string("=+-@\t\r").find(cell[0]) == std::string::npos);
    }
    FUZZ_CHECK(cells[0] == run.time || cells[0] == "'" + run.time);
    return 0;
}
