// 4180flash: the production programmer. It lists the converters, chooses
// the units, checks every file before any unit is touched, runs the units
// in parallel (one thread each), writes the record and the final table, and
// ends with the exit status that says how it went.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "converters.h"
#include "ctrl_event.h"
#include "ledger_command.h"
#include "load_files.h"
#include "options.h"
#include "progress.h"
#include "record.h"
#include "terminal.h"
#include "unit_work.h"
#include "version.h"

namespace {

using namespace flash;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitUnitFailed = 2;
constexpr int kExitNoConverter = 3;
constexpr const char* kProgram = "4180flash";

std::atomic<bool> stopRequested{false};

// Ctrl-C, Ctrl-Break, closing the console, logoff and shutdown: every unit
// stops at its next block boundary, and the program reports what was done.
// A second event, for a unit stuck in a long wait, ends the program at once
// (the system's own action); the units that had finished are recorded.
int onControlEvent(std::uint32_t) {
    return stopRequested.exchange(true) ? 0 : 1;
}

void complain(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
}

// The record file, opened before any unit is touched; each line goes out
// whole and is flushed at once.
class RecordFile {
  public:
    bool open(const std::string& path, std::string* error) {
        path_ = path;
        if (path.empty())
            return true;
        file_ = std::fopen(path.c_str(), "ab");
        if (file_ == nullptr) {
            *error = "cannot append to the record file " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    ~RecordFile() {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    // False when the line could not be written.
    bool append(const Record& record) {
        if (file_ == nullptr)
            return true;
        const std::string line = recordLine(record);
        std::lock_guard<std::mutex> guard(mutex_);
        return std::fwrite(line.data(), 1, line.size(), file_) == line.size() &&
               std::fflush(file_) == 0;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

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

// With several units each output file gets the unit's serial number before
// its extension: out.bin becomes out-TX4180S1.bin.
std::string outPathFor(const std::string& path, const std::string& serial, bool several) {
    if (!several)
        return path;
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return path + "-" + serial;
    return path.substr(0, dot) + "-" + serial + path.substr(dot);
}

// An output file that cannot be written is refused before the unit is
// touched; a file this check made is removed again.
bool outputWritable(const std::string& path, std::string* error) {
    std::FILE* existing = std::fopen(path.c_str(), "rb");
    if (existing != nullptr)
        std::fclose(existing);
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        *error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    if (existing == nullptr)
        std::remove(path.c_str());
    return true;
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

// A failure before any unit was touched, told for every chosen unit in the
// record.
void recordRefusal(RecordFile* records, const Options& options, const std::vector<Unit>& units,
                   const std::string& why) {
    for (const Unit& unit : units) {
        Record r;
        r.time = utcTime(std::time(nullptr));
        r.operation = commandName(options.command);
        r.serial = unit.serial;
        r.description = unit.description;
        r.files = options.files;
        r.error = why;
        records->append(r);
    }
}

int run(int argc, char** argv) {
    Options options;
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

    if (isLedgerCommand(options.command))
        return ledgerCommand(options, kProgram, stdout, stderr);

    RecordFile records;
    if (!records.open(options.recordPath, &error)) {
        complain(error);
        return kExitUsage;
    }
    // Reached and its schema checked before any unit is touched.
    std::unique_ptr<Ledger> ledger;
    if (!options.ledgerPath.empty() && !(ledger = openLedger(options.ledgerPath, &error))) {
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

    std::vector<Unit> units;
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

    std::vector<LoadFile> files;
    if ((options.command == Command::Write || options.command == Command::Verify) &&
        !readLoadFiles(options.files, &files, &error)) {
        complain(error);
        recordRefusal(&records, options, units, error);
        return kExitUsage;
    }
    std::vector<std::string> outPaths(units.size());
    if (options.command == Command::Read || options.command == Command::BackupCalibration) {
        for (std::size_t i = 0; i < units.size(); ++i) {
            outPaths[i] = outPathFor(options.files[0], units[i].serial, units.size() > 1);
            if (!outputWritable(outPaths[i], &error)) {
                complain(error);
                recordRefusal(&records, options, units, error);
                return kExitUsage;
            }
        }
    }
    if (!options.quiet) {
        for (const LoadFile& f : files) {
            if (!f.calibration && !f.hasMarker)
                complain("warning: " + f.path +
                         " has no serial-number marker; it is written without a serial number");
        }
    }

    std::vector<std::string> names;
    for (const Unit& unit : units) names.push_back(unit.serial);
    Progress::Style style = Progress::Style::Plain;
    if (options.quiet)
        style = Progress::Style::Quiet;
    else if (stderrIsTerminal() && terminalEnableEscapes())
        style = Progress::Style::Redraw;
    Progress progress(style, names, stderr, stderrIsTerminal() ? terminalColumns() : 80);

    ctrlHandlerInstall(onControlEvent);
    const Work work{&options, &files, &stopRequested, &progress};
    std::vector<Outcome> outcomes(units.size());
    std::vector<char> recorded(units.size(), 1);  // one flag per thread, no bit packing
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < units.size(); ++i) {
        threads.emplace_back([&, i] {
            outcomes[i] = runUnit(units[i], i, outPaths[i], work);
            // A unit whose history is not kept has failed; the record says why.
            std::string why;
            Record& r = outcomes[i].record;
            if (ledger && !ledger->append(ledgerRunFromRecord(r, TERM4180_VERSION), &why)) {
                r.ok = false;
                r.error = (r.error.empty() ? "" : r.error + "; ") + "not in the ledger: " + why;
            }
            recorded[i] = records.append(r);
        });
    }
    for (std::thread& t : threads) t.join();
    progress.close();

    bool allOk = true;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Record& r = outcomes[i].record;
        allOk = allOk && r.ok && recorded[i];
        if (!options.quiet && !r.ok)
            complain(r.serial + ": " + r.error);
        if (!recorded[i])
            complain(r.serial + ": the record line could not be written to " + records.path());
    }
    printTable(outcomes);
    return allOk ? kExitOk : kExitUnitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
