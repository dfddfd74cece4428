/*
 * Turns argc and argv into Options or a usage message, and writes the help texts. Two tables drive
 * it: kCommands gives the commands' words and file counts, kOptionRows gives getopt_long its long
 * options and the help its lines. parseOptions scans the options first, then finds the command
 * among the remaining words, lets the bench's settings fill what is still empty, and last checks
 * which options go with the command and with each other. The tables' command lists serve the help
 * alone, so a rule about an option lives both there and in the checks.
 */
#include "flash/cli/options.h"

#include "flash/cli/bench_config.h"

#include <getopt.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace flash {

namespace {

// A command: its word, its file arguments, and its lines of --help (the
// arguments as shown, then what it does, one line each after the first).
struct CommandWord {
    const char* word;
    Command command;
    // Both limits count the words after the command, whether they are files or, as for ledger,
    // subcommands and their arguments.
    int minArgs;
    int maxArgs;  // -1: no limit
    const char* arguments;
    // A line feed in here is treated as a space when the text is wrapped, so it does not force a
    // line break.
    const char* help;
};

// The order is that of the help. ledger has no limits here because its words depend on its first
// one: checkLedgerOptions checks them.
constexpr CommandWord kCommands[] = {
    {"list", Command::List, 0, 0, "", "every attached converter and whether it can be used (--json)"},
    {"write", Command::Write, 1, -1, "FILE [FILE...]",
     "program firmware and/or calibration files, verify them\nand reset into the program"},
    {"read", Command::Read, 1, 1, "OUT",
     "read the whole flash (or --address, --length) into OUT\n(-: standard output)"},
    {"backup-calibration", Command::BackupCalibration, 1, 1, "OUT",
     "save the 2 KiB calibration at 0x1F000 into OUT"},
    {"verify", Command::Verify, 1, -1, "FILE [FILE...]",
     "compare the flash with the files as write puts them"},
    {"erase", Command::Erase, 0, 0, "",
     "erase the program area, the calibration kept\n(--mass: the whole flash)"},
    {"info", Command::Info, 0, 0, "",
     "bootloader version, product, flash size, readout\nprotection (--json)"},
    {"history", Command::History, 0, 0, "",
     "the ledger's runs (--serial S, --uid U or\n--since DATE; --json for JSON lines)"},
    {"ledger", Command::Ledger, 0, -1, "export|import FILE|allocate PATTERN [COUNT]",
     "every run to standard output (export, --format jsonl|csv);\nthe runs of a record or "
     "export file into the ledger (import);\nreserve the next serials of PATTERN, "
     "TX4180S{n} (allocate)"},
    {"identity", Command::Identity, 0, 0, "",
     "the converter's EEPROM (description, serial, ids,\nchecksum) and the processor's unique "
     "ID (--json;\n--restore: the serial recorded for this processor)"},
    {"name", Command::Name, 0, 0, "",
     "give each converter the next unused serial\n(--serial-pattern P [--first N] or --set S;\n"
     "its --description D is the text written)"},
    {"station", Command::Station, 1, -1, "FILE [FILE...]",
     "program every converter as it is plugged in, one\nslot each, until Ctrl-C (or --max-units)"},
    {"report", Command::Report, 0, 0, "",
     "the line's yield and throughput from the ledger as one HTML page with charts (-o "
     "FILE; --since, --until; --serial S or --uid U: one unit's history; --format json)"},
    {"doctor", Command::Doctor, 0, 0, "",
     "check the bench and write nothing: driver, converters, each unit's bootloader, answer "
     "times and reset (--report FILE for the JSON)"},
    {"config", Command::Config, 0, 0, "",
     "the bench's settings (ledger, operator, record,\nserial-pattern) and where each comes from"},
};

// Keys for options without a letter. They start at 256, above the character codes, so that one
// switch can serve letters and long options and appendOptionHelp can tell by the key whether there
// is a letter to show. A new key needs a row in kOptionRows and a case in parseOptions; without
// the case it is reported as unknown.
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
    kReport,
    kAllowUnstamped,
    kEraseAll,
    kUntil,
    kLedgerTimeout,
};

// An option: its long name, its letter (or a key of its own), its value's
// name in --help (null: it takes none), the commands it belongs to (space
// between; null: every command), and its help. An option whose meaning
// differs between commands has a row for each.
struct OptionRow {
    const char* name;
    // Rows that share a name must share the key and agree on whether they take a value, because
    // longOptions keeps the first of them.
    int key;
    const char* value;
    // Used for the help texts only. What a command really accepts is decided by the checks in
    // parseOptions, so a change here needs the matching change there.
    const char* commands;
    const char* help;
};

// The unit selection, for the commands that work on units.
constexpr const char* kUnitCommands =
    "write read backup-calibration verify erase info identity name doctor";

// In the order of --help.
constexpr OptionRow kOptionRows[] = {
    {"serial", 's', "S", kUnitCommands, "the converter with serial number S (repeatable)"},
    {"serial", 's', "S", "history report", "the runs of serial S"},
    {"description", 'd', "D", kUnitCommands, "every converter with description D"},
    {"description", 'd', "D", "name", "the description written (default Terix USB UART)"},
    {"all", 'a', nullptr, kUnitCommands, "every converter that list shows"},
    {"no-verify", kNoVerify, nullptr, "write station", "do not read the flash back"},
    {"after", kAfter, "WHAT", "write read backup-calibration verify erase info station",
     "on success reset into program (default), loader\nor none"},
    {"record", kRecord, "FILE", "write read backup-calibration verify erase info identity name station",
     "append one JSON line per unit and operation\n(-: standard output)"},
    {"ledger", kLedger, "DB",
     "write read backup-calibration verify erase info identity name station history ledger "
     "report",
     "keep every run in the ledger: an SQLite file or a\npostgresql:// URI (password from "
     "PGPASSFILE or\nPGPASSWORD)"},
    {"ledger-timeout", kLedgerTimeout, "S",
     "write read backup-calibration verify erase info identity name station history ledger "
     "report",
     "fail a ledger statement without an answer in S\nseconds (default 30)"},
    {"reset-hold", kResetHold, "MS", kUnitCommands, "hold of each reset step (default 500)"},
    {"address", kAddress, "A", "read", "flash offset or address to start at"},
    {"address", kAddress, "A", "write verify station", "where a raw binary goes"},
    {"length", kLength, "N", "read", "number of bytes"},
    {"mass", kMass, nullptr, "erase", "the whole flash, calibration included"},
    {"overwrite", kOverwrite, nullptr, "backup-calibration", "replace an existing backup"},
    {"uid", kUid, "U", "history report", "the runs of processor unique ID U"},
    {"since", kSince, "DATE", "history report", "the runs from DATE (UTC) on"},
    {"until", kUntil, "DATE", "report", "the runs up to DATE (UTC, inclusive)"},
    {"output", 'o', "FILE", "report", "the page's file (-: standard output)"},
    {"json", kJson, nullptr, "history identity list info", "one JSON object a line"},
    {"format", kFormat, "FORMAT", "write verify station",
     "the load files' form, bin, ihex, srec or elf\n(default: by content)"},
    {"format", kFormat, "FORMAT", "ledger", "export: jsonl (default) or csv"},
    {"format", kFormat, "FORMAT", "report", "html (default) or json"},
    {"force", kForce, nullptr, "write verify station",
     "pass the vector-table checks (dangerous: see the\nmanual)"},
    {"restamp", kRestamp, nullptr, "write verify station",
     "a firmware dumped from a stamped unit gets this\nunit's serial number"},
    {"operator", kOperator, "NAME", nullptr, "who works the bench (default: the login name)"},
    {"serial-pattern", kSerialPattern, "PATTERN", "name", "serials such as TX4180S{n}, {n} counting up"},
    {"first", kFirst, "N", "name", "the pattern's first number (default 1)"},
    {"set", kSet, "SERIAL", "name", "this serial, for the one unit chosen"},
    {"image", kImage, "FILE", "name",
     "the firmware whose serial field bounds the\nserial's length (default 8 characters)"},
    {"dry-run", kDryRun, nullptr, "name", "say what would be written, write nothing"},
    {"restore", kRestore, nullptr, "identity",
     "write the serial last recorded for this processor\ninto its converter"},
    {"allow-unstamped", kAllowUnstamped, nullptr, "write station",
     "take a firmware without a serial-number marker (written as it is)"},
    {"erase-all", kEraseAll, nullptr, "write station",
     "erase the whole program area first, the calibration kept"},
    {"accept-new-identity", kAcceptNewIdentity, nullptr, "write station",
     "program a unit whose serial or processor changed\nsince it was last recorded"},
    {"allow-factory-serial", kAllowFactorySerial, nullptr, "write station",
     "program a converter with the chip's factory\ndescription or no serial"},
    {"slots", kSlots, "N", "station", "units worked side by side (default 16)"},
    {"slots", kSlots, "N", "report", "the slots throughput is drawn against"},
    {"max-units", kMaxUnits, "N", "station", "end after N units"},
    {"name-pattern", kNamePattern, "P", "station",
     "name a factory-fresh converter from P (TX4180S{n})"},
    {"report", kReport, "FILE", "doctor", "the whole check as JSON into FILE (-: standard output)"},
    {"quiet", 'q', nullptr, nullptr, "print only the final table"},
    {"help", 'h', nullptr, nullptr, "this text; with a command, that command's"},
    {"version", 'V', nullptr, nullptr, "the program's version"},
};

// getopt_long's table, one entry a long name.
const std::vector<option>& longOptions() {
    // Built at the first call and kept for the program's life. Its entries point at the names in
    // kOptionRows, which live as long.
    static const std::vector<option> table = [] {
        std::vector<option> t;
        for (const OptionRow& row : kOptionRows) {
            // --serial, --address and --format, among others, have several rows; the first one
            // makes the entry and the later ones add nothing to the scan.
            bool seen = false;
            for (const option& o : t) seen = seen || std::strcmp(o.name, row.name) == 0;
            if (!seen)
                t.push_back({row.name, row.value != nullptr ? required_argument : no_argument,
                             nullptr, row.key});
        }
        // getopt_long finds the end of the table by this entry of zeros.
        t.push_back({nullptr, 0, nullptr, 0});
        return t;
    }();
    return table;
}

// Whether the command stands in the row's list as a whole word. The command must not be empty,
// since the search moves on by its length.
bool belongsTo(const OptionRow& row, const char* command) {
    if (row.commands == nullptr)
        return true;
    const std::size_t n = std::strlen(command);
    for (const char* at = row.commands; (at = std::strstr(at, command)) != nullptr; at += n) {
        // A hit inside a longer word does not count: it must begin the list or follow a space, and
        // end at a space or at the end of the list.
        const bool starts = at == row.commands || at[-1] == ' ';
        if (starts && (at[n] == ' ' || at[n] == '\0'))
            return true;
    }
    return false;
}

// Optimal string alignment distance: edits, a swap of two neighbours
// counting as one.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b, so the
    // last cell is the answer.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Against an empty word, the distance is the number of characters to delete or, in the next
    // loop, to insert.
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of a deletion, an insertion, and a replacement that costs nothing when
            // the two characters are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost 1 instead of 2, so "lsit" is at distance 1 from "list".
            // The guard on i and j keeps the step two cells back inside the table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The known word nearest to `typed`, when it is near enough to be what was
// meant (a third of its letters at most, and at least one, may differ);
// else empty.
std::string nearest(const std::string& typed, const std::vector<std::string>& known) {
    std::string best;
    // One more than the largest distance allowed, as the loop wants strictly less. "lsit" has 4
    // letters, so 4 / 3 = 1 difference is allowed and "list" is found; "ls" is allowed 1 as well,
    // but "list" is 2 away and nothing is suggested.
    std::size_t bestDistance = std::max<std::size_t>(1, typed.size() / 3) + 1;
    for (const std::string& word : known) {
        const std::size_t d = editDistance(typed, word);
        // Of words equally near, the one that comes first in the table is kept.
        if (d < bestDistance) {
            bestDistance = d;
            best = word;
        }
    }
    return best;
}

std::string didYouMean(const std::string& best) {
    return best.empty() ? "" : " (did you mean " + best + "?)";
}

// "unknown option '--no-verfy' (did you mean --no-verify?)"
std::string unknownOption(const std::string& typed) {
    std::vector<std::string> names;
    // A name with several rows appears several times, which changes nothing in the search for the
    // nearest.
    for (const OptionRow& row : kOptionRows) names.push_back(std::string("--") + row.name);
    // The value is cut off before comparing, or "--ledgr=bench.db" would be far from "--ledger"
    // because of the file name. The message still shows what was typed.
    const std::string name = typed.substr(0, typed.find('='));
    std::string text = "unknown option '" + typed + "'";
    // A suggestion is made for long options only; the known names all carry the two dashes, which
    // count as letters in the comparison.
    if (name.rfind("--", 0) == 0)
        text += didYouMean(nearest(name, names));
    return text;
}

std::string unknownCommand(const std::string& typed) {
    std::vector<std::string> words;
    for (const CommandWord& c : kCommands) words.push_back(c.word);
    return "unknown command '" + typed + "'" + didYouMean(nearest(typed, words));
}

// The match is exact, and null stands for an unknown word.
const CommandWord* findCommand(const std::string& word) {
    for (const CommandWord& c : kCommands) {
        if (word == c.word)
            return &c;
    }
    return nullptr;
}

// A left column and its help beside it from column 26, the help's words
// wrapped within 79 columns; a left column too wide for that gets a line
// of its own.
void appendColumns(std::string* out, const std::string& left, const std::string& help) {
    constexpr std::size_t kHelpColumn = 26;
    constexpr std::size_t kWidth = 79;
    std::string line = left;
    bool empty = true;  // no word on this line yet
    // Finishes the current line and starts the next one with blanks up to the help column.
    auto newLine = [&] {
        *out += line + "\n";
        line.assign(kHelpColumn, ' ');
        empty = true;
    };
    // "      --allow-factory-serial" has 28 characters, so it is written out alone and its help
    // starts on the line below.
    if (line.size() >= kHelpColumn)
        newLine();
    // Pads a short left column: "  -s, --serial S" has 16 characters and gets 10 blanks. After
    // newLine the line has this length already.
    line.resize(kHelpColumn, ' ');
    std::size_t from = 0;
    while (from < help.size()) {
        const std::size_t end = help.find_first_of(" \n", from);
        // Without a further separator the word runs to the end of the text, which substr takes as
        // npos.
        const std::string word = help.substr(from, end == std::string::npos ? end : end - from);
        from = end == std::string::npos ? help.size() : end + 1;
        // Two separators in a row, or one at the start, give an empty word.
        if (word.empty())
            continue;
        // A word too long for the width is still placed when the line has none yet; otherwise
        // lines of blanks would be written before it.
        if (!empty && line.size() + 1 + word.size() > kWidth)
            newLine();
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    *out += line + "\n";
}

// "  -s, --serial S" and its help; `prefix` leads the help ("write: ").
void appendOptionHelp(std::string* out, const OptionRow& row, const std::string& prefix) {
    std::string left = "  ";
    // The four blanks stand where "-s, " would, so that the long names line up.
    left += row.key < 256 ? std::string("-") + static_cast<char>(row.key) + ", " : "    ";
    left += std::string("--") + row.name;
    if (row.value != nullptr)
        left += std::string(" ") + row.value;
    appendColumns(out, left, prefix + row.help);
}

void appendCommandHelp(std::string* out, const CommandWord& c) {
    std::string left = std::string("  ") + c.word;
    if (*c.arguments != '\0')
        left += std::string(" ") + c.arguments;
    appendColumns(out, left, c.help);
}

// The option has a row of this command's own (name's --description).
bool hasOwnRow(const char* name, const char* command) {
    for (const OptionRow& row : kOptionRows) {
        // The shared rows are known by the pointer kUnitCommands, not by its text. A row that
        // spelled out the same list would count as the command's own.
        if (std::strcmp(row.name, name) == 0 && row.commands != kUnitCommands &&
            row.commands != nullptr && belongsTo(row, command))
            return true;
    }
    return false;
}

// Goes by the letter alone, so it is also true for history's --serial and name's --description,
// which select no unit. The callers therefore compare the row's commands with kUnitCommands as
// well.
bool isUnitSelection(const OptionRow& row) {
    return row.key == 's' || row.key == 'd' || row.key == 'a';
}

// The leading colon: a missing value is told apart from an unknown option.
constexpr const char* kShortOptions = ":s:d:aqhVo:";

// A number in decimal, 0x hexadecimal or 0 octal that fits 32 bits.
bool parseNumber(const char* text, std::uint32_t* value) {
    // strtoull takes a sign and turns a negative number into a large unsigned one, so a leading
    // sign is refused first.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+')
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure.
    errno = 0;
    // Base 0 reads the prefix: "0x1F000" is 126976 and "010" is 8. The wide type lets 4294967296
    // be seen as too large instead of being cut to 32 bits.
    const unsigned long long n = std::strtoull(text, &end, 0);
    // end must have reached the end of the text, which refuses "12k", and also "08", where the
    // octal number stops at the 8. On failure value is left as it was.
    if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull)
        return false;
    *value = static_cast<std::uint32_t>(n);
    return true;
}

// Stores the message and returns the result in one expression, so that a check in parseOptions can
// end with a single return.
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
    // A d stands for a digit, and other characters stand for themselves. A plain date is compared
    // with the first 10 places.
    const char* shape = "dddd-dd-ddTdd:dd:ddZ";
    // The length is settled before the loop, so that the index stays inside shape.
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
    // Other commands pass through here too, to be refused the two options that report alone takes.
    // Everything below is about report.
    if (o->command != Command::Report) {
        if (!o->until.empty() || !o->outputPath.empty())
            return refuse("--until and -o belong to report");
        return true;
    }
    // The path may come from the bench's settings, which parseOptions fills in before this check.
    if (o->ledgerPath.empty())
        return refuse("report needs --ledger FILE.db or --ledger postgresql://...");
    if (o->outputPath.empty())
        return refuse("report needs -o FILE for its page (-o - for standard output)");
    // One --serial is allowed, since it chooses the unit to show; the other ways of selecting
    // units have no meaning here.
    if (!o->description.empty() || o->allUnits || o->serials.size() > 1)
        return refuse("report shows the line, or one unit with --serial S or --uid U");
    if (!o->serials.empty() && !o->uid.empty())
        return refuse("report takes one of --serial and --uid");
    if (o->json)
        return refuse("report takes --format json, not --json");
    for (const std::string* date : {&o->since, &o->until}) {
        // An empty date was not given and sets no limit.
        if (!date->empty() && !validSince(*date))
            return refuse(std::string(date == &o->since ? "--since" : "--until") +
                          " takes a UTC date such as 2026-01-02 or 2026-01-02T08:00:00Z, not '" +
                          *date + "'");
    }
    // The format's initial value is ledger export's, so report puts its own default in its place.
    // This is why the function takes the options to change them.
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
    // Returns before the tests for --uid, --since and --format, which report takes and checks
    // under rules of its own.
    if (o.command == Command::Report)
        return true;  // checkReportOptions'
    if (!history && (!o.uid.empty() || !o.since.empty())) {
        *error = "--uid and --since belong to history and report";
        return false;
    }
    if (o.json && !history && o.command != Command::Identity && o.command != Command::List &&
        o.command != Command::Info) {
        *error = "--json belongs to list, info, identity and history";
        return false;
    }
    // The first word after ledger; empty for the other commands, so that the comparisons below are
    // false for them.
    const std::string sub = ledger && !o.files.empty() ? o.files[0] : "";
    const bool images = takesImages(o.command);
    // Commands that take images are left out because parseOptions has already read their --format
    // with parseFormat. For the rest, a value other than the initial jsonl means that the option
    // was given.
    if (!images && o.format != "jsonl" && sub != "export") {
        *error = "--format belongs to write, verify, ledger export and report";
        return false;
    }
    if (o.command == Command::List && !o.ledgerPath.empty()) {
        *error = "list records nothing; --ledger belongs to the other commands";
        return false;
    }
    // The tests above concern every command but report; those below, history and ledger alone.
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
        // Each --serial counts by itself, so two serials are refused just like a serial with a
        // date. That lets history use the first serial without looking for more.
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
    // The subcommand is counted as well: "export" is 1 word, "import FILE" 2, "allocate PATTERN" 2
    // and "allocate PATTERN 5" 3.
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
        // The third word is read only when there is one. The limit of 1000 is checked here because
        // allocate converts the count again without a check.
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
    // These options leave a trace only where they differ from their initial value, so a
    // firstSerial of 1 reads as not given.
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
    // The tests so far keep options away from commands they do not belong to; the rest is about
    // what name itself needs.
    if (!name)
        return true;
    // Equal means both missing or both given, and either is refused. A pattern from the bench's
    // file is in place by now and satisfies this.
    if (o->serialPattern.empty() == o->setSerial.empty())
        return refuse("name takes one of --serial-pattern PATTERN and --set SERIAL");
    // Exactly one --serial is asked for, because the same serial must not be written into several
    // converters.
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

// Works in a fixed order: scan the options, answer help and version, find the command and count
// its words, apply the bench's settings, then check the combinations. The first problem ends it
// with Parsed::Usage and its message in error; the options may be partly filled by then. bench may
// be null, and then the command line alone counts.
Parsed parseOptions(int argc, const char* const* argv, Options* options, std::string* error,
                    const BenchConfig* bench) {
    *options = Options{};
    // getopt_long permutes what it is given: it works on a copy.
    std::vector<std::string> strings(argv, argv + argc);
    // These pointers lead into strings, which must not grow or shrink while args is in use.
    std::vector<char*> args;
    for (std::string& s : strings) args.push_back(&s[0]);
    // An argument vector ends with a null pointer, as main's own does; argc does not count it.
    args.push_back(nullptr);

    // Options may stand before, after and between the command and its files.
    opterr = 0;
    optind = 0;  // a fresh scan, for parsers called more than once
    // Help and version are noted and answered after the scan, so that "write --help" knows its
    // command. A bad option anywhere on the line is therefore reported ahead of the help.
    bool help = false;
    bool version = false;
    // Needed beside the text itself: the initial jsonl is no load file form, so parseFormat may
    // run only when the user gave one.
    bool formatGiven = false;
    std::vector<std::string> words;
    for (;;) {
        // getopt_long keeps its position in global variables, so two threads must not parse at the
        // same time.
        const int c = getopt_long(argc, args.data(), kShortOptions, longOptions().data(), nullptr);
        if (c == -1)
            break;
        const char* value = optarg;
        switch (c) {
            case 's':
                // The same serial twice would put one converter into the list of units twice.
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
                // parseNumber has stored the number before the range is tested; an out-of-range
                // value stays in options, but the scan ends here.
                if (!parseNumber(value, &options->resetHoldMs) || options->resetHoldMs > 60000)
                    return usage(error, std::string("--reset-hold takes 0 to 60000 ms, not '") +
                                            value + "'");
                break;
            case kAddress:
                if (!parseNumber(value, &options->address))
                    return usage(error, std::string("bad --address '") + value + "'");
                // Kept as a flag because 0 is itself an address that can be given, so the number
                // cannot tell whether the option was used.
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
            case kLedgerTimeout:
                if (!parseNumber(value, &options->ledgerTimeoutS) || options->ledgerTimeoutS < 1 ||
                    options->ledgerTimeoutS > 3600)
                    return usage(error, std::string("--ledger-timeout takes 1 to 3600 s, not '") +
                                            value + "'");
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
                // Read into a 32-bit number of its own, as parseNumber demands, and then stored in
                // the option's field.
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
                // Without {n} there is no place for a number, and every converter would get the
                // same name.
                if (std::strstr(value, "{n}") == nullptr)
                    return usage(error, std::string("--name-pattern needs {n} in it, not '") +
                                            value + "'");
                options->namePattern = value;
                break;
            case kReport:
                if (*value == '\0')
                    return usage(error, "--report needs a file name (-: standard output)");
                options->reportPath = value;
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
                // The scan has moved past the option that lacks its value, so the word before
                // optind is the one to name.
                return usage(error, std::string("option '") + args[optind - 1] + "' needs a value");
            default:
                // For an unknown letter optopt holds that letter. It is 0 for an unknown long
                // option, which is named by its whole word below.
                if (optopt > 0 && optopt < 256)
                    return usage(
                        error, std::string("unknown option '-") + static_cast<char>(optopt) + "'");
                return usage(error, unknownOption(args[optind - 1]));
        }
    }
    // getopt_long has moved the words that are no options to the end of args, in their order, so
    // they start at optind wherever they stood on the line.
    for (int i = optind; i < argc; ++i) words.push_back(args[i]);
    // help COMMAND and COMMAND --help: that command's text; help alone and
    // --help before anything known: the whole text.
    if (!help && !words.empty() && words[0] == "help") {
        if (words.size() > 2)
            return usage(error, "help takes one command");
        // An unknown word after help is an error, while an unknown word together with --help gives
        // the whole text.
        if (words.size() == 2 && findCommand(words[1]) == nullptr)
            return usage(error, unknownCommand(words[1]));
        // With help itself removed, the topic is the first word, as it is for "write --help".
        words.erase(words.begin());
        help = true;
    }
    if (help) {
        // helpCommand tells the caller whether command holds a topic or just its initial value.
        const CommandWord* topic = words.empty() ? nullptr : findCommand(words[0]);
        options->helpCommand = topic != nullptr;
        if (topic != nullptr)
            options->command = topic->command;
        return Parsed::Help;
    }
    // Comes after help, so help wins when both are given.
    if (version)
        return Parsed::Version;

    if (words.empty())
        return usage(error, "no command given");
    const CommandWord* command = findCommand(words[0]);
    if (command == nullptr)
        return usage(error, unknownCommand(words[0]));
    const bool ledgerCommand = command->command == Command::History ||
                               command->command == Command::Ledger ||
                               command->command == Command::Report;
    options->command = command->command;
    // The words after the command, subcommands included. From here on files[0] is the first of
    // them.
    options->files.assign(words.begin() + 1, words.end());
    const int count = static_cast<int>(options->files.size());
    // The commands with a minimum are read and backup-calibration, which want an output file, and
    // write, verify and station, which want load files; the message names the right kind. A new
    // command with a minimum may need a text of its own.
    if (count < command->minArgs)
        return usage(error, std::string(command->word) + " needs " +
                                (command->command == Command::Read ||
                                         command->command == Command::BackupCalibration
                                     ? "an output file"
                                     : "at least one load file"));
    // The text knows limits of 0 and 1, the two that the table holds besides no limit.
    if (command->maxArgs >= 0 && count > command->maxArgs)
        return usage(error, std::string(command->word) + " takes " +
                                (command->maxArgs == 0 ? "no file" : "one file") + ", not " +
                                std::to_string(count));
    for (const std::string& file : options->files) {
        if (file.empty())
            return usage(error, "an empty file name");
    }
    // config shows the bench's settings with their sources, so it returns before they are applied
    // and checked like options.
    if (options->command == Command::Config)
        return Parsed::Run;
    // Done once the command is known, as it decides which settings apply, and ahead of the checks,
    // so that a ledger from the bench's file satisfies history's need for one.
    if (bench != nullptr)
        applyBenchConfig(*bench, options);

    // Returns before the unit checks below, where report's --slots would be refused as belonging
    // to station.
    if (ledgerCommand)  // their --serial is a filter, not a unit selection
        return checkLedgerOptions(*options, error) && checkReportOptions(options, error)
                   ? Parsed::Run
                   : Parsed::Usage;
    // For name, --description is the text to write. It is moved before the selections are counted,
    // so "name -s S -d D" selects by serial alone and the two do not collide.
    if (options->command == Command::Name) {
        options->newDescription = options->description;
        options->description.clear();
    }
    // Counts kinds of selection, not units: three --serial options are 1, --serial with --all is 2
    // and is refused.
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
    // Fills imageFormat as it checks. Without --format that field keeps its initial value.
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
    // Compared with a fresh Options, so that the default number of slots is written down in one
    // place.
    if (!station && (options->slots != Options{}.slots || options->maxUnits != 0 ||
                     !options->namePattern.empty()))
        return usage(error, "--slots, --max-units and --name-pattern belong to station");
    if (!options->reportPath.empty() && options->command != Command::Doctor)
        return usage(error, "--report belongs to doctor");
    if (options->command == Command::Doctor &&
        (!options->recordPath.empty() || !options->ledgerPath.empty() ||
         options->after != After::Program))
        return usage(error, "doctor writes nothing and leaves each unit in its program; "
                            "--record, --ledger and --after belong to the other commands");
    if (options->overwrite && options->command != Command::BackupCalibration)
        return usage(error, "--overwrite belongs to backup-calibration");
    // files[0] exists, as both commands need one word. Flash bytes and JSON lines on one stream
    // could not be told apart afterwards. The record's "-" may also come from the bench's file.
    if ((options->command == Command::Read || options->command == Command::BackupCalibration) &&
        options->files[0] == "-" && options->recordPath == "-")
        return usage(error, std::string(commandName(options->command)) +
                                " - and --record - cannot both use standard output");
    // Last, because these checks rely on the bench's settings being in and on name's description
    // having been moved away from the unit selection.
    if (!checkLedgerOptions(*options, error) || !checkReportOptions(options, error) ||
        !checkIdentityOptions(options, error))
        return Parsed::Usage;
    return Parsed::Run;
}

// The global text: every command, then every option with the commands it
// belongs to ahead of its help.
std::string usageText(const char* program) {
    std::string out = std::string("usage: ") + program +
                      " [options] COMMAND [FILE...]\n"
                      "       " + program + " COMMAND --help   (or: help COMMAND) for one command\n"
                      "\nCommands:\n";
    for (const CommandWord& c : kCommands) appendCommandHelp(&out, c);
    out += "\nUnits (without one of these: the one usable converter):\n";
    for (const OptionRow& row : kOptionRows) {
        // Tests the commands too, so that history's --serial and name's --description are left for
        // the options below.
        if (isUnitSelection(row) && row.commands == kUnitCommands)
            appendOptionHelp(&out, row, "");
    }
    out += "\nOptions:\n";
    for (const OptionRow& row : kOptionRows) {
        // Already shown above; with the same test in both loops a row appears exactly once.
        if (isUnitSelection(row) && row.commands == kUnitCommands)
            continue;
        std::string prefix;
        // Named where there are few; the help of each command tells the rest.
        if (row.commands != nullptr && row.commands != kUnitCommands &&
            std::count(row.commands, row.commands + std::strlen(row.commands), ' ') < 4) {
            // Turns "write verify station" into "write, verify, station: ". Up to four commands
            // are named this way.
            prefix = row.commands;
            // Moves on by 2, past the comma and the blank just put in. A smaller step would find
            // that same blank again and add commas without end.
            for (std::size_t at = 0; (at = prefix.find(' ', at)) != std::string::npos; at += 2)
                prefix.replace(at, 1, ", ");
            prefix += ": ";
        }
        appendOptionHelp(&out, row, prefix);
    }
    out += "\n  --                      end of the options\n"
           "\n"
           "Exit status: 0 every unit succeeded, 1 usage, 2 a unit failed or was\n"
           "skipped, 3 no usable converter, 4 standard output could not be written.\n";
    return out;
}

std::string commandHelpText(const char* program, Command command) {
    const CommandWord* c = nullptr;
    for (const CommandWord& row : kCommands) {
        if (row.command == command)
            c = &row;
    }
    // A command without a row has no text of its own, so the global one is given.
    if (c == nullptr)
        return usageText(program);
    std::string out = std::string("usage: ") + program + " [options] " + c->word;
    if (*c->arguments != '\0')
        out += std::string(" ") + c->arguments;
    out += "\n\n";
    // What it does, its words wrapped within 79 columns.
    std::string line;
    std::size_t from = 0;
    const std::string what = c->help;
    while (from < what.size()) {
        const std::size_t end = what.find_first_of(" \n", from);
        const std::string word = what.substr(from, end == std::string::npos ? end : end - from);
        // Wraps as appendColumns does, but without a left column: line feeds and blanks both
        // separate words.
        from = end == std::string::npos ? what.size() : end + 1;
        if (word.empty())
            continue;
        // A first word is placed whatever its length, so that no empty line is written before it.
        if (!line.empty() && line.size() + 1 + word.size() > 79) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    out += line + "\n";
    // The heading waits for the first row that qualifies; a command that selects no units, such as
    // ledger, shows none.
    bool units = false;
    for (const OptionRow& row : kOptionRows) {
        // name has its own --description, so the shared row that would select units by it is left
        // out of name's help.
        if (isUnitSelection(row) && row.commands == kUnitCommands && belongsTo(row, c->word) &&
            !hasOwnRow(row.name, c->word)) {
            if (!units)
                out += "\nUnits (without one of these: the one usable converter):\n";
            units = true;
            appendOptionHelp(&out, row, "");
        }
    }
    out += "\nOptions:\n";
    for (const OptionRow& row : kOptionRows) {
        // Leaves out the shared selection rows, including the one that hasOwnRow held back above.
        // name's own --description passes and is listed here with its own meaning.
        if (!(isUnitSelection(row) && row.commands == kUnitCommands) && belongsTo(row, c->word))
            appendOptionHelp(&out, row, "");
    }
    out += "\nSee " + std::string(program) + "(1) for the whole reference.\n";
    return out;
}

}  // namespace flash
