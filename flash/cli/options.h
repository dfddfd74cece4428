// The command line of 4180flash, parsed into a plain record. Parsing is a
// pure function of the arguments (no output, no exit), so that it can be
// tested and fuzzed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/image/image.h"
#include "flash/unit/unit_job.h"

namespace flash {

enum class Command {
    List,
    Write,
    Read,
    BackupCalibration,
    Verify,
    Erase,
    Info,
    History,
    Ledger,
    Identity,
    Name,
    Station,
    Doctor,
    Report,
    Config,
};

// The most slots a station works side by side (its grid shows 16 at 80x24).
constexpr std::uint32_t kMaxSlots = 64;

struct Options {
    Command command = Command::List;
    // write, verify: the load files; read, backup-calibration: the output.
    std::vector<std::string> files;

    // Unit selection; none of them: the one usable converter.
    std::vector<std::string> serials;
    std::string description;
    bool allUnits = false;

    bool verify = true;
    After after = After::Program;
    std::string recordPath;
    bool quiet = false;
    bool massErase = false;  // erase: the whole flash, calibration included
    bool overwrite = false;  // backup-calibration: replace an existing backup
    std::uint32_t resetHoldMs = kDefaultResetHoldMs;

    // read: the range, as a flash offset or an address from 0x08000000 on;
    // write, verify: where a raw binary goes.
    bool hasAddress = false;
    std::uint32_t address = 0;
    bool hasLength = false;
    std::uint32_t length = 0;

    // The ledger (a file or a postgresql:// URI), and what history and
    // ledger export show.
    std::string ledgerPath;
    std::uint32_t ledgerTimeoutS = 30;  // a statement without an answer fails
    std::string uid;
    std::string since;
    bool json = false;
    std::string format = "jsonl";
    // report: the period's end (inclusive) and the page's file ("-":
    // standard output); --format html or json there.
    std::string until;
    std::string outputPath;

    // write, verify: the load files' form (--format; Auto: by content), and
    // the image checks --force and --restamp pass.
    ImageFormat imageFormat = ImageFormat::Auto;
    bool force = false;
    bool restamp = false;
    // write, station: take a firmware without a serial-number marker
    // (--allow-unstamped), and erase the whole program area before the
    // write, the calibration kept (--erase-all).
    bool allowUnstamped = false;
    bool eraseAll = false;
    // Who works the bench (--operator; empty: the login name).
    std::string operatorName;
    // The converter's identity: name's serial pattern (TX4180S{n}) from
    // `first` on or one serial set, the description it writes (name's
    // --description, not a unit selection there), the image whose serial
    // field bounds the serial's length; write's and identity's overrides.
    std::string serialPattern;
    std::uint64_t firstSerial = 1;
    std::string setSerial;
    std::string newDescription;
    std::string imagePath;
    bool dryRun = false;
    bool restore = false;
    bool acceptNewIdentity = false;
    bool allowFactorySerial = false;

    // station: the slots worked side by side, the units after which it
    // ends (0: no end), and the pattern that names a factory-fresh converter.
    std::uint32_t slots = 16;
    std::uint32_t maxUnits = 0;
    std::string namePattern;

    // doctor: where the JSON report goes (empty: none; -: standard output).
    std::string reportPath;

    // Help: whether it is the help of `command` alone (COMMAND --help,
    // help COMMAND), not the whole text.
    bool helpCommand = false;
};

enum class Parsed {
    Run,      // *options holds the work to do
    Help,     // --help (options->helpCommand: of options->command alone)
    Version,  // --version
    Usage,    // *error says what is wrong
};

struct BenchConfig;  // bench_config.h

// bench (if given) fills what the command line leaves unset, before the
// options are checked.
Parsed parseOptions(int argc, const char* const* argv, Options* options, std::string* error,
                    const BenchConfig* bench = nullptr);

// The --help text: every command and option.
std::string usageText(const char* program);
// COMMAND --help: that command's usage and the options it takes.
std::string commandHelpText(const char* program, Command command);

// The name of a command as typed.
const char* commandName(Command command);

}  // namespace flash
