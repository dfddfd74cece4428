#include "flash/cli/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace flash {

namespace {

struct CommandWord {
    const char* word;
    Command command;
    int minArgs;
    int maxArgs;  // -1: no limit
};

constexpr CommandWord kCommands[] = {
    {"list", Command::List, 0, 0},      {"write", Command::Write, 1, -1},
    {"read", Command::Read, 1, 1},      {"backup-calibration", Command::BackupCalibration, 1, 1},
    {"verify", Command::Verify, 1, -1}, {"erase", Command::Erase, 0, 0},
    {"info", Command::Info, 0, 0},      {"history", Command::History, 0, 0},
    {"ledger", Command::Ledger, 0, -1}, {"identity", Command::Identity, 0, 0},
    {"name", Command::Name, 0, 0},      {"station", Command::Station, 1, -1},
    {"report", Command::Report, 0, 0},
};

enum LongOnly {
    kNoVerify = 256,
    kAfter,
    kRecord,
    kResetHold,
    kAddress,
    kLength,
    kMass,
    kLedger,
    kUid,
    kSince,
    kJson,
    kFormat,
    kForce,
    kRestamp,
    kOperator,
    kSerialPattern,
    kFirst,
    kSet,
    kImage,
    kDryRun,
    kRestore,
    kAcceptNewIdentity,
    kAllowFactorySerial,
    kOverwrite,
    kSlots,
    kMaxUnits,
    kNamePattern,
    kAllowUnstamped,
    kEraseAll,
    kUntil,
};

const option kLongOptions[] = {
    {"serial", required_argument, nullptr, 's'},
    {"description", required_argument, nullptr, 'd'},
    {"all", no_argument, nullptr, 'a'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"no-verify", no_argument, nullptr, kNoVerify},
    {"after", required_argument, nullptr, kAfter},
    {"record", required_argument, nullptr, kRecord},
    {"reset-hold", required_argument, nullptr, kResetHold},
    {"address", required_argument, nullptr, kAddress},
    {"length", required_argument, nullptr, kLength},
    {"mass", no_argument, nullptr, kMass},
    {"ledger", required_argument, nullptr, kLedger},
    {"uid", required_argument, nullptr, kUid},
    {"since", required_argument, nullptr, kSince},
    {"json", no_argument, nullptr, kJson},
    {"format", required_argument, nullptr, kFormat},
    {"force", no_argument, nullptr, kForce},
    {"restamp", no_argument, nullptr, kRestamp},
    {"operator", required_argument, nullptr, kOperator},
    {"serial-pattern", required_argument, nullptr, kSerialPattern},
    {"first", required_argument, nullptr, kFirst},
    {"set", required_argument, nullptr, kSet},
    {"image", required_argument, nullptr, kImage},
    {"dry-run", no_argument, nullptr, kDryRun},
    {"restore", no_argument, nullptr, kRestore},
    {"accept-new-identity", no_argument, nullptr, kAcceptNewIdentity},
    {"allow-factory-serial", no_argument, nullptr, kAllowFactorySerial},
    {"overwrite", no_argument, nullptr, kOverwrite},
    {"slots", required_argument, nullptr, kSlots},
    {"max-units", required_argument, nullptr, kMaxUnits},
    {"name-pattern", required_argument, nullptr, kNamePattern},
    {"allow-unstamped", no_argument, nullptr, kAllowUnstamped},
    {"erase-all", no_argument, nullptr, kEraseAll},
    {"until", required_argument, nullptr, kUntil},
    {"output", required_argument, nullptr, 'o'},
    {nullptr, 0, nullptr, 0},
};
// The leading colon: a missing value is told apart from an unknown option.
constexpr const char* kShortOptions = ":s:d:aqhVo:";

// A number in decimal, 0x hexadecimal or 0 octal that fits 32 bits.
bool parseNumber(const char* text, std::uint32_t* value) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull)
        return false;
    *value = static_cast<std::uint32_t>(n);
    return true;
}

Parsed usage(std::string* error, const std::string& text) {
    *error = text;
    return Parsed::Usage;
}

// The commands that take load files and the image options (a station
// writes as write does).
bool takesImages(Command c) {
    return c == Command::Write || c == Command::Verify || c == Command::Station;
}

// A date as --since takes it: 2026-01-02, or a whole UTC time.
bool validSince(const std::string& text) {
    const char* shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != 10 && text.size() != std::strlen(shape))
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i])
            return false;
    }
    return true;
}

// What belongs to report, and what it needs.
bool checkReportOptions(Options* o, std::string* error) {
    const auto refuse = [error](const std::string& text) {
        *error = text;
        return false;
    };
    if (o->command != Command::Report) {
        if (!o->until.empty() || !o->outputPath.empty())
            return refuse("--until and -o belong to report");
        return true;
    }
    if (o->ledgerPath.empty())
        return refuse("report needs --ledger FILE.db or --ledger postgresql://...");
    if (o->outputPath.empty())
        return refuse("report needs -o FILE for its page (-o - for standard output)");
    if (!o->description.empty() || o->allUnits || o->serials.size() > 1)
        return refuse("report shows the line, or one unit with --serial S or --uid U");
    if (!o->serials.empty() && !o->uid.empty())
        return refuse("report takes one of --serial and --uid");
    if (o->json)
        return refuse("report takes --format json, not --json");
    for (const std::string* date : {&o->since, &o->until}) {
        if (!date->empty() && !validSince(*date))
            return refuse(std::string(date == &o->since ? "--since" : "--until") +
                          " takes a UTC date such as 2026-01-02 or 2026-01-02T08:00:00Z, not '" +
                          *date + "'");
    }
    if (o->format == "jsonl")  // not given
        o->format = "html";
    if (o->format != "html" && o->format != "json")
        return refuse("report's --format takes html or json, not '" + o->format + "'");
    return true;
}

// What belongs to history and ledger, and what they need.
bool checkLedgerOptions(const Options& o, std::string* error) {
    const bool history = o.command == Command::History;
    const bool ledger = o.command == Command::Ledger;
    if (o.command == Command::Report)
        return true;  // checkReportOptions'
    if (!history && (!o.uid.empty() || !o.since.empty() ||
                     (o.json && o.command != Command::Identity))) {
        *error = "--uid, --since and --json belong to history (--uid and --since to report too)";
        return false;
    }
    const std::string sub = ledger && !o.files.empty() ? o.files[0] : "";
    const bool images = takesImages(o.command);
    if (!images && o.format != "jsonl" && sub != "export") {
        *error = "--format belongs to write, verify, ledger export and report";
        return false;
    }
    if (o.command == Command::List && !o.ledgerPath.empty()) {
        *error = "list records nothing; --ledger belongs to the other commands";
        return false;
    }
    if (!history && !ledger)
        return true;
    if (o.ledgerPath.empty()) {
        *error = std::string(history ? "history" : "ledger") +
                 " needs --ledger FILE.db or --ledger postgresql://...";
        return false;
    }
    if (history) {
        if (!o.description.empty() || o.allUnits) {
            *error = "history chooses runs with --serial, --uid or --since, not units";
            return false;
        }
        const int filters = static_cast<int>(o.serials.size()) + (o.uid.empty() ? 0 : 1) +
                            (o.since.empty() ? 0 : 1);
        if (filters > 1) {
            *error = "history takes one of --serial, --uid and --since";
            return false;
        }
        if (!o.since.empty() && !validSince(o.since)) {
            *error = "--since takes a UTC date such as 2026-01-02 or 2026-01-02T08:00:00Z, not '" +
                     o.since + "'";
            return false;
        }
        return true;
    }
    if (!o.serials.empty() || !o.description.empty() || o.allUnits) {
        *error = "ledger touches no unit; it takes no unit selection";
        return false;
    }
    const std::size_t words = o.files.size();
    if (sub == "export" && words == 1) {
        if (o.format == "jsonl" || o.format == "csv")
            return true;
        *error = "--format takes jsonl or csv, not '" + o.format + "'";
        return false;
    }
    if (sub == "import" && words == 2)
        return true;
    std::uint32_t count = 1;
    if (sub == "allocate" && (words == 2 || words == 3)) {
        if (words == 2 || (parseNumber(o.files[2].c_str(), &count) && count >= 1 && count <= 1000))
            return true;
        *error = "ledger allocate takes a COUNT of 1 to 1000, not '" + o.files[2] + "'";
        return false;
    }
    *error = "ledger takes export, import FILE or allocate PATTERN [COUNT]";
    return false;
}

// What belongs to name, identity and write's identity checks. name's
// --description is the text it writes, not a unit selection.
bool checkIdentityOptions(Options* o, std::string* error) {
    const bool name = o->command == Command::Name;
    auto refuse = [error](const std::string& text) {
        *error = text;
        return false;
    };
    if (!name && (!o->serialPattern.empty() || !o->setSerial.empty() || o->firstSerial != 1 ||
                  !o->imagePath.empty() || o->dryRun))
        return refuse("--serial-pattern, --set, --first, --image and --dry-run belong to name");
    if (o->restore && o->command != Command::Identity)
        return refuse("--restore belongs to identity");
    if ((o->acceptNewIdentity || o->allowFactorySerial) && o->command != Command::Write &&
        o->command != Command::Station)
        return refuse("--accept-new-identity and --allow-factory-serial belong to write and station");
    if (o->restore && o->json)
        return refuse("identity --restore writes the converter; --json belongs to identity alone");
    if (!name)
        return true;
    if (o->serialPattern.empty() == o->setSerial.empty())
        return refuse("name takes one of --serial-pattern PATTERN and --set SERIAL");
    if (!o->setSerial.empty() && (o->allUnits || o->serials.size() != 1))
        return refuse("name --set gives one serial to one unit: choose it with --serial");
    if (!o->setSerial.empty() && o->firstSerial != 1)
        return refuse("--first belongs to --serial-pattern");
    return true;
}

}  // namespace

const char* commandName(Command command) {
    for (const CommandWord& c : kCommands) {
        if (c.command == command)
            return c.word;
    }
    return "?";
}

Parsed parseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
    *options = Options{};
    // getopt_long permutes what it is given: it works on a copy.
    std::vector<std::string> strings(argv, argv + argc);
    std::vector<char*> args;
    for (std::string& s : strings) args.push_back(&s[0]);
    args.push_back(nullptr);

    // Options may stand before, after and between the command and its files.
    opterr = 0;
    optind = 0;  // a fresh scan, for parsers called more than once
    bool help = false;
    bool version = false;
    bool formatGiven = false;
    std::vector<std::string> words;
    for (;;) {
        const int c = getopt_long(argc, args.data(), kShortOptions, kLongOptions, nullptr);
        if (c == -1)
            break;
        const char* value = optarg;
        switch (c) {
            case 's':
                for (const std::string& seen : options->serials) {
                    if (seen == value)
                        return usage(error, "--serial " + seen + " is given twice");
                }
                options->serials.push_back(value);
                break;
            case 'd':
                if (*value == '\0')
                    return usage(error, "--description needs a text");
                options->description = value;
                break;
            case 'a':
                options->allUnits = true;
                break;
            case 'q':
                options->quiet = true;
                break;
            case 'h':
                help = true;
                break;
            case 'V':
                version = true;
                break;
            case kNoVerify:
                options->verify = false;
                break;
            case kAfter:
                if (std::strcmp(value, "program") == 0)
                    options->after = After::Program;
                else if (std::strcmp(value, "loader") == 0)
                    options->after = After::Loader;
                else if (std::strcmp(value, "none") == 0)
                    options->after = After::None;
                else
                    return usage(
                        error,
                        std::string("--after takes program, loader or none, not '") + value + "'");
                break;
            case kRecord:
                if (*value == '\0')
                    return usage(error, "--record needs a file name");
                options->recordPath = value;
                break;
            case kResetHold:
                if (!parseNumber(value, &options->resetHoldMs) || options->resetHoldMs > 60000)
                    return usage(error, std::string("--reset-hold takes 0 to 60000 ms, not '") +
                                            value + "'");
                break;
            case kAddress:
                if (!parseNumber(value, &options->address))
                    return usage(error, std::string("bad --address '") + value + "'");
                options->hasAddress = true;
                break;
            case kLength:
                if (!parseNumber(value, &options->length) || options->length == 0)
                    return usage(error, std::string("bad --length '") + value + "'");
                options->hasLength = true;
                break;
            case kMass:
                options->massErase = true;
                break;
            case kLedger:
                if (*value == '\0')
                    return usage(error, "--ledger needs a file name or a postgresql:// URI");
                options->ledgerPath = value;
                break;
            case kUid:
                options->uid = value;
                break;
            case kSince:
                options->since = value;
                break;
            case kJson:
                options->json = true;
                break;
            case kFormat:
                options->format = value;
                formatGiven = true;
                break;
            case kForce:
                options->force = true;
                break;
            case kRestamp:
                options->restamp = true;
                break;
            case kOperator:
                if (*value == '\0')
                    return usage(error, "--operator needs a name");
                options->operatorName = value;
                break;
            case kSerialPattern:
                options->serialPattern = value;
                break;
            case kFirst: {
                std::uint32_t first = 0;
                if (!parseNumber(value, &first) || first == 0)
                    return usage(error, std::string("--first takes a number from 1, not '") +
                                            value + "'");
                options->firstSerial = first;
                break;
            }
            case kSet:
                options->setSerial = value;
                break;
            case kImage:
                if (*value == '\0')
                    return usage(error, "--image needs a file name");
                options->imagePath = value;
                break;
            case kDryRun:
                options->dryRun = true;
                break;
            case kRestore:
                options->restore = true;
                break;
            case kAcceptNewIdentity:
                options->acceptNewIdentity = true;
                break;
            case kAllowFactorySerial:
                options->allowFactorySerial = true;
                break;
            case kOverwrite:
                options->overwrite = true;
                break;
            case kAllowUnstamped:
                options->allowUnstamped = true;
                break;
            case kEraseAll:
                options->eraseAll = true;
                break;
            case kSlots:
                if (!parseNumber(value, &options->slots) || options->slots < 1 ||
                    options->slots > kMaxSlots)
                    return usage(error, "--slots takes 1 to " + std::to_string(kMaxSlots) +
                                            ", not '" + value + "'");
                break;
            case kMaxUnits:
                if (!parseNumber(value, &options->maxUnits) || options->maxUnits == 0)
                    return usage(error, std::string("--max-units takes a count from 1, not '") +
                                            value + "'");
                break;
            case kNamePattern:
                if (std::strstr(value, "{n}") == nullptr)
                    return usage(error, std::string("--name-pattern needs {n} in it, not '") +
                                            value + "'");
                options->namePattern = value;
                break;
            case kUntil:
                options->until = value;
                break;
            case 'o':
                if (*value == '\0')
                    return usage(error, "-o needs a file name, or - for standard output");
                options->outputPath = value;
                break;
            case ':':
                return usage(error, std::string("option '") + args[optind - 1] + "' needs a value");
            default:
                if (optopt > 0 && optopt < 256)
                    return usage(
                        error, std::string("unknown option '-") + static_cast<char>(optopt) + "'");
                return usage(error, std::string("unknown option '") + args[optind - 1] + "'");
        }
    }
    for (int i = optind; i < argc; ++i) words.push_back(args[i]);
    if (help)
        return Parsed::Help;
    if (version)
        return Parsed::Version;

    if (words.empty())
        return usage(error, "no command given");
    const CommandWord* command = nullptr;
    for (const CommandWord& c : kCommands) {
        if (words[0] == c.word)
            command = &c;
    }
    if (command == nullptr)
        return usage(error, "unknown command '" + words[0] + "'");
    const bool ledgerCommand = command->command == Command::History ||
                               command->command == Command::Ledger ||
                               command->command == Command::Report;
    options->command = command->command;
    options->files.assign(words.begin() + 1, words.end());
    const int count = static_cast<int>(options->files.size());
    if (count < command->minArgs)
        return usage(error, std::string(command->word) + " needs " +
                                (command->command == Command::Read ||
                                         command->command == Command::BackupCalibration
                                     ? "an output file"
                                     : "at least one load file"));
    if (command->maxArgs >= 0 && count > command->maxArgs)
        return usage(error, std::string(command->word) + " takes " +
                                (command->maxArgs == 0 ? "no file" : "one file") + ", not " +
                                std::to_string(count));
    for (const std::string& file : options->files) {
        if (file.empty())
            return usage(error, "an empty file name");
    }

    if (ledgerCommand)  // their --serial is a filter, not a unit selection
        return checkLedgerOptions(*options, error) && checkReportOptions(options, error)
                   ? Parsed::Run
                   : Parsed::Usage;
    if (options->command == Command::Name) {
        options->newDescription = options->description;
        options->description.clear();
    }
    const int selections = (options->serials.empty() ? 0 : 1) +
                           (options->description.empty() ? 0 : 1) + (options->allUnits ? 1 : 0);
    if (selections > 1)
        return usage(error, "--serial, --description and --all cannot be combined");
    if (options->command == Command::List && selections > 0)
        return usage(error, "list shows every converter; it takes no unit selection");
    const bool images = takesImages(options->command);
    if (options->hasLength && options->command != Command::Read)
        return usage(error, "--length belongs to read");
    if (options->hasAddress && options->command != Command::Read && !images)
        return usage(error, "--address belongs to read, write and verify");
    if ((options->force || options->restamp) && !images)
        return usage(error, "--force and --restamp belong to write and verify");
    if (images && formatGiven && !parseFormat(options->format, &options->imageFormat))
        return usage(error, "--format takes bin, ihex, srec or elf, not '" + options->format + "'");
    if (options->massErase && options->command != Command::Erase)
        return usage(error, "--mass belongs to erase");
    const bool station = options->command == Command::Station;
    if ((options->allowUnstamped || options->eraseAll) && options->command != Command::Write &&
        !station)
        return usage(error, "--allow-unstamped and --erase-all belong to write and station");
    if (!options->verify && options->command != Command::Write && !station)
        return usage(error, "--no-verify belongs to write and station");
    if (station && selections > 0)
        return usage(error, "station takes every converter that arrives; it takes no unit selection");
    if (!station && (options->slots != Options{}.slots || options->maxUnits != 0 ||
                     !options->namePattern.empty()))
        return usage(error, "--slots, --max-units and --name-pattern belong to station");
    if (options->overwrite && options->command != Command::BackupCalibration)
        return usage(error, "--overwrite belongs to backup-calibration");
    if ((options->command == Command::Read || options->command == Command::BackupCalibration) &&
        options->files[0] == "-" && options->recordPath == "-")
        return usage(error, std::string(commandName(options->command)) +
                                " - and --record - cannot both use standard output");
    if (!checkLedgerOptions(*options, error) || !checkReportOptions(options, error) ||
        !checkIdentityOptions(options, error))
        return Parsed::Usage;
    return Parsed::Run;
}

std::string usageText(const char* program) {
    return std::string("usage: ") + program +
           " [options] COMMAND [FILE...]\n"
           "\n"
           "Commands:\n"
           "  list                    every attached converter and whether it can be used\n"
           "  write FILE [FILE...]    program firmware and/or calibration files, verify them\n"
           "                          and reset into the program\n"
           "  read OUT                read the whole flash (or --address, --length) into OUT\n"
           "                          (-: standard output)\n"
           "  backup-calibration OUT  save the 2 KiB calibration at 0x1F000 into OUT\n"
           "  verify FILE [FILE...]   compare the flash with the files as write puts them\n"
           "  erase                   erase the program area, the calibration kept\n"
           "                          (--mass: the whole flash)\n"
           "  info                    bootloader version, product, flash size, readout\n"
           "                          protection\n"
           "  history                 the ledger's runs (--serial S, --uid U or\n"
           "                          --since DATE; --json for JSON lines)\n"
           "  ledger export           every run to standard output (--format jsonl|csv)\n"
           "  ledger import FILE      the runs of a record or export file into the ledger\n"
           "  ledger allocate PATTERN [COUNT]\n"
           "                          reserve the next serials of PATTERN (TX4180S{n})\n"
           "  identity                the converter's EEPROM (description, serial, ids,\n"
           "                          checksum) and the processor's unique ID (--json;\n"
           "                          --restore: the serial recorded for this processor)\n"
           "  name                    give each converter the next unused serial\n"
           "                          (--serial-pattern P [--first N] or --set S;\n"
           "                          its --description D is the text written)\n"
           "  station FILE [FILE...]  program every converter as it is plugged in, one\n"
           "                          slot each, until Ctrl-C (or --max-units)\n"
           "  report                  the line's yield and throughput from the ledger as\n"
           "                          one HTML page with charts (-o FILE; --since,\n"
           "                          --until; --serial S or --uid U: one unit's history;\n"
           "                          --format json)\n"
           "\n"
           "Units (without one of these: the one usable converter):\n"
           "  -s, --serial S          the converter with serial number S (repeatable)\n"
           "  -d, --description D     every usable converter with description D\n"
           "  -a, --all               every usable converter\n"
           "\n"
           "Options:\n"
           "      --no-verify         write: do not read the flash back\n"
           "      --after WHAT        on success reset into program (default), loader\n"
           "                          or none\n"
           "      --record FILE       append one JSON line per unit and operation\n"
           "                          (-: standard output)\n"
           "      --ledger DB         keep every run in the ledger: an SQLite file or a\n"
           "                          postgresql:// URI (password from PGPASSFILE or\n"
           "                          PGPASSWORD)\n"
           "      --reset-hold MS     hold of each reset step (default 500)\n"
           "      --address A         read: flash offset or address to start at;\n"
           "                          write, verify: where a raw binary goes\n"
           "      --length N          read: number of bytes\n"
           "      --mass              erase: the whole flash, calibration included\n"
           "      --overwrite         backup-calibration: replace an existing backup\n"
           "      --uid U             history, report: the runs of processor unique ID U\n"
           "      --since DATE        history, report: the runs from DATE (UTC) on\n"
           "      --until DATE        report: the runs up to DATE (UTC, inclusive)\n"
           "  -o, --output FILE       report: the page's file (-: standard output)\n"
           "      --json              history, identity: one JSON object a line\n"
           "      --format FORMAT     write, verify: the load files' form, bin, ihex, srec\n"
           "                          or elf (default: by content); ledger export: jsonl\n"
           "                          (default) or csv; report: html (default) or json\n"
           "      --force             write, verify: pass the vector-table checks\n"
           "                          (dangerous: see the manual)\n"
           "      --restamp           write, verify: a firmware dumped from a stamped unit\n"
           "                          gets this unit's serial number\n"
           "      --allow-unstamped   write, station: take a firmware without a\n"
           "                          serial-number marker (written as it is)\n"
           "      --erase-all         write, station: erase the whole program area\n"
           "                          first, the calibration kept\n"
           "      --operator NAME     who works the bench (default: the login name)\n"
           "      --serial-pattern PATTERN\n"
           "                          name: serials such as TX4180S{n}, {n} counting up\n"
           "      --first N           name: the pattern's first number (default 1)\n"
           "      --set SERIAL        name: this serial, for the one unit chosen\n"
           "      --image FILE        name: the firmware whose serial field bounds the\n"
           "                          serial's length (default 8 characters)\n"
           "      --dry-run           name: say what would be written, write nothing\n"
           "      --restore           identity: write the serial last recorded for\n"
           "                          this processor into its converter\n"
           "      --accept-new-identity\n"
           "                          write, station: program a unit whose serial or\n"
           "                          processor changed since it was last recorded\n"
           "      --allow-factory-serial\n"
           "                          write, station: program a converter with the chip's\n"
           "                          factory description or no serial\n"
           "      --slots N           station: units worked side by side (default 16);\n"
           "                          report: the slots throughput is drawn against\n"
           "      --max-units N       station: end after N units\n"
           "      --name-pattern P    station: name a factory-fresh converter from P\n"
           "                          (TX4180S{n})\n"
           "  -q, --quiet             print only the final table\n"
           "  -h, --help              this text\n"
           "  -V, --version           the program's version\n"
           "\n"
           "  --                      end of the options\n"
           "\n"
           "Exit status: 0 every unit succeeded, 1 usage, 2 a unit failed or was\n"
           "skipped, 3 no usable converter, 4 standard output could not be written.\n";
}

}  // namespace flash
