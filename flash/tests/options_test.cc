// The command line: what each command takes, what is refused and why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/cli/options.h"

namespace {

using flash::After;
using flash::Command;
using flash::Options;
using flash::Parsed;

// What one call of the parser gave: its verdict and the two out-parameters it filled. The error
// text is what the tests stream into a failed ASSERT, so a run that is refused unexpectedly prints
// the parser's own reason.
struct Outcome {
    Parsed parsed;
    Options options;
    std::string error;
};

// Takes the arguments as a user would type them, without the program name. The strings and argv
// die when this returns, so the tests read Options after the argument text is gone.
Outcome parse(std::vector<std::string> args) {
    // The program name takes slot 0, as in main. An empty list therefore reaches the parser as
    // argc 1, which is the "no command given" case and not an empty argv.
    args.insert(args.begin(), "4180flash");
    std::vector<const char*> argv;
    // The pointers are taken after the insert above, because inserting may move the strings. From
    // here until parseOptions returns, args must not change.
    for (const std::string& a : args) argv.push_back(a.c_str());
    // C and C++ promise main a null pointer at argv[argc], so the helper keeps that promise. It is
    // not counted: for {"info"} argv has three entries while argc, taken from args.size(), is 2.
    argv.push_back(nullptr);
    Outcome run;
    run.parsed =
        flash::parseOptions(static_cast<int>(args.size()), argv.data(), &run.options, &run.error);
    return run;
}

// Options may stand before the command, between the files and after them, and none of that may
// shift which words are files. The line also mixes the long, short and "=" spellings.
TEST(Options, WriteWithEverythingAroundIt) {
    const Outcome run =
        parse({"--serial", "A1", "write", "fw.bin", "-s", "A2", "cal.bin", "--no-verify",
               "--after=loader", "--record", "log.jsonl", "--reset-hold", "0x20", "-q"});
    // ASSERT and not EXPECT: after a refusal the option values below would only add noise to the
    // real failure.
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    const Options& o = run.options;
    EXPECT_EQ(o.command, Command::Write);
    EXPECT_EQ(o.files, (std::vector<std::string>{"fw.bin", "cal.bin"}));
    // The short and long spellings feed one list, in the order given: A1 from --serial before the
    // command, A2 from -s between the files.
    EXPECT_EQ(o.serials, (std::vector<std::string>{"A1", "A2"}));
    EXPECT_FALSE(o.verify);
    EXPECT_EQ(o.after, After::Loader);
    EXPECT_EQ(o.recordPath, "log.jsonl");
    // Numbers may be written in hex with a 0x prefix: 0x20 is 2 * 16 = 32 ms, inside the 0 to
    // 60000 that the option accepts.
    EXPECT_EQ(o.resetHoldMs, 32u);
    EXPECT_TRUE(o.quiet);
}

TEST(Options, DefaultsAndCommandArguments) {
    // The address is given in hex and the length in decimal, so both notations are covered. What
    // is not named on this line shows the defaults checked below.
    Outcome run = parse({"read", "out.bin", "--address", "0x0801F000", "--length", "2048"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    EXPECT_EQ(run.options.command, Command::Read);
    // The flag is checked beside the number, because a number alone cannot tell an address that
    // was given from one left at its initial value.
    EXPECT_TRUE(run.options.hasAddress);
    EXPECT_EQ(run.options.address, 0x0801F000u);
    EXPECT_EQ(run.options.length, 2048u);
    // From here to the hold time the values are defaults: verifying is on, the unit ends in its
    // program, and the reset is held for 500 ms. Changing a default in Options means changing it
    // here too.
    EXPECT_TRUE(run.options.verify);
    EXPECT_EQ(run.options.after, After::Program);
    EXPECT_EQ(run.options.resetHoldMs, 500u);

    run = parse({"erase", "--mass", "--all"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    EXPECT_TRUE(run.options.massErase);
    EXPECT_TRUE(run.options.allUnits);

    // Help wins over an unknown word: "bogus" alone would be refused as a command, but with --help
    // in front the result is Help and not Usage.
    EXPECT_EQ(parse({"--help", "bogus"}).parsed, Parsed::Help);
    EXPECT_EQ(parse({"-V"}).parsed, Parsed::Version);
    EXPECT_EQ(parse({"backup-calibration", "cal.bin"}).options.command, Command::BackupCalibration);

    // The image options of write and verify.
    run = parse(
        {"write", "fw", "--format", "srec", "--address", "0x08004000", "--force", "--restamp"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    EXPECT_EQ(run.options.imageFormat, flash::ImageFormat::Srec);
    // The same address field serves read and write; here it comes with an srec image. erase
    // refuses the option, as the refusal table shows.
    EXPECT_EQ(run.options.address, 0x08004000u);
    EXPECT_TRUE(run.options.force);
    EXPECT_TRUE(run.options.restamp);
    run = parse({"verify", "fw"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    // Without --format the field says Auto, a value of its own, so later code can tell "not
    // chosen" from a chosen format.
    EXPECT_EQ(run.options.imageFormat, flash::ImageFormat::Auto);
    // The "or" is false only when both flags are false, so one check covers the two defaults.
    EXPECT_FALSE(run.options.force || run.options.restamp);
    // "--" ends the options: a file may start with "-", and "-" is a file
    // (standard output) wherever it stands.
    run = parse({"backup-calibration", "--overwrite", "-q", "--", "-cal.bin"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    EXPECT_EQ(run.options.files, (std::vector<std::string>{"-cal.bin"}));
    EXPECT_TRUE(run.options.overwrite);
    EXPECT_TRUE(run.options.quiet);
    // Data and record lines would mix on one stream, so read to "-" with --record "-" is refused.
    // The same read without the record is accepted just below, which shows that "-" itself is a
    // valid file.
    run = parse({"-q", "read", "-", "--record", "-"});
    EXPECT_EQ(run.parsed, Parsed::Usage);
    run = parse({"read", "-", "--length", "16"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    EXPECT_EQ(run.options.files, (std::vector<std::string>{"-"}));
    // After "--" even the spelling of a known option is a file name. It also counts as the load
    // file that write requires, and allUnits must stay false, or the run would reach converters
    // nobody selected.
    run = parse({"write", "--", "--all"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    EXPECT_EQ(run.options.files, (std::vector<std::string>{"--all"}));
    EXPECT_FALSE(run.options.allUnits);
}

TEST(Options, StationTakesWritesOptionsAndItsOwn) {
    // The options are split between those shared with write (--no-verify, --after, --record) and
    // those that belong to station (--slots, --max-units, --name-pattern). The pattern comes back
    // with its {n} unexpanded: parsing checks that {n} is there but puts no number in.
    Outcome run = parse({"station", "fw.bin", "cal.bin", "--slots", "8", "--max-units", "40",
                         "--no-verify", "--after", "none", "--record", "r.jsonl",
                         "--name-pattern", "TX4180S{n}"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    EXPECT_EQ(run.options.command, Command::Station);
    EXPECT_EQ(run.options.files, (std::vector<std::string>{"fw.bin", "cal.bin"}));
    EXPECT_EQ(run.options.slots, 8u);
    EXPECT_EQ(run.options.maxUnits, 40u);
    EXPECT_FALSE(run.options.verify);
    EXPECT_EQ(run.options.after, After::None);
    EXPECT_EQ(run.options.recordPath, "r.jsonl");
    EXPECT_EQ(run.options.namePattern, "TX4180S{n}");

    // The image options of write.
    run = parse({"station", "fw.hex", "--format", "ihex", "--force", "--restamp"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    EXPECT_EQ(run.options.imageFormat, flash::ImageFormat::Ihex);
    EXPECT_TRUE(run.options.force);
    EXPECT_TRUE(run.options.restamp);

    // Both commands must accept the pair, so one loop checks them alike. The command is put in
    // front of the error because the two failures would otherwise look the same.
    for (const char* command : {"write", "station"}) {
        run = parse({command, "fw.bin", "--erase-all", "--allow-unstamped"});
        ASSERT_EQ(run.parsed, Parsed::Run) << command << ": " << run.error;
        EXPECT_TRUE(run.options.eraseAll);
        EXPECT_TRUE(run.options.allowUnstamped);
    }

    // A plain station line shows the defaults, with both overrides off: erasing everything and
    // accepting unstamped images must be asked for.
    run = parse({"station", "fw.bin"});
    ASSERT_EQ(run.parsed, Parsed::Run) << run.error;
    EXPECT_FALSE(run.options.eraseAll);
    EXPECT_FALSE(run.options.allowUnstamped);
    EXPECT_EQ(run.options.slots, 16u);
    // 0 stands for "no --max-units given". It cannot be mistaken for a user's choice, because the
    // option refuses 0 and counts from 1, as the refusal table checks.
    EXPECT_EQ(run.options.maxUnits, 0u);
    EXPECT_TRUE(run.options.verify);
}

// One command line and the full text of its refusal. The program name is left out of args, since
// parse adds it.
struct Case {
    std::vector<std::string> args;
    std::string error;
};

TEST(Options, RefusalsSayWhy) {
    // Number rows sit just outside a range: --slots 0 and 65 around 1 to 64, and --address
    // 0x100000000, which is 2^32 and one more than 32 bits hold. In "--reset-hold -1" the -1 is
    // taken as the option's value and fails on its range, not as an unknown option. A misspelt
    // "--maxunits=3" is quoted back whole, while the suggestion names the option without its
    // value. An option that is valid elsewhere is refused with the commands it belongs to.
    const Case cases[] = {
        {{}, "no command given"},
        {{"flash"}, "unknown command 'flash'"},
        {{"write"}, "write needs at least one load file"},
        {{"read"}, "read needs an output file"},
        {{"read", "a", "b"}, "read takes one file, not 2"},
        {{"info", "x"}, "info takes no file, not 1"},
        {{"write", "fw", "-s", "S1", "--serial", "S1"}, "--serial S1 is given twice"},
        {{"write", "fw", "-s", "S1", "--all"},
         "--serial, --description and --all cannot be combined"},
        {{"list", "--all"}, "list shows every converter; it takes no unit selection"},
        {{"write", "fw", "--after", "reboot"},
         "--after takes program, loader or none, not 'reboot'"},
        {{"write", "fw", "--reset-hold", "-1"}, "--reset-hold takes 0 to 60000 ms, not '-1'"},
        {{"read", "o", "--length", "0"}, "bad --length '0'"},
        {{"read", "o", "--address", "0x100000000"}, "bad --address '0x100000000'"},
        {{"write", "fw", "--length", "4"}, "--length belongs to read"},
        {{"erase", "--address", "0"}, "--address belongs to read, write and verify"},
        {{"read", "o", "--force"}, "--force and --restamp belong to write and verify"},
        {{"info", "--restamp"}, "--force and --restamp belong to write and verify"},
        {{"write", "fw", "--format", "jsonl"},
         "--format takes bin, ihex, srec or elf, not 'jsonl'"},
        {{"verify", "fw", "--format", "hex"}, "--format takes bin, ihex, srec or elf, not 'hex'"},
        {{"write", "fw", "--mass"}, "--mass belongs to erase"},
        {{"verify", "fw", "--erase-all"},
         "--allow-unstamped and --erase-all belong to write and station"},
        {{"erase", "--allow-unstamped"},
         "--allow-unstamped and --erase-all belong to write and station"},
        {{"verify", "fw", "--no-verify"}, "--no-verify belongs to write and station"},
        {{"station"}, "station needs at least one load file"},
        {{"station", "fw", "--all"},
         "station takes every converter that arrives; it takes no unit selection"},
        {{"station", "fw", "-s", "S1"},
         "station takes every converter that arrives; it takes no unit selection"},
        {{"station", "fw", "--slots", "0"}, "--slots takes 1 to 64, not '0'"},
        {{"station", "fw", "--slots", "65"}, "--slots takes 1 to 64, not '65'"},
        {{"station", "fw", "--max-units", "0"}, "--max-units takes a count from 1, not '0'"},
        {{"station", "fw", "--name-pattern", "TX4180S"},
         "--name-pattern needs {n} in it, not 'TX4180S'"},
        {{"write", "fw", "--slots", "4"},
         "--slots, --max-units and --name-pattern belong to station"},
        {{"write", "fw", "--max-units", "4"},
         "--slots, --max-units and --name-pattern belong to station"},
        {{"read", "o", "--overwrite"}, "--overwrite belongs to backup-calibration"},
        {{"read", "-", "--record", "-"}, "read - and --record - cannot both use standard output"},
        {{"backup-calibration", "-", "--record=-"},
         "backup-calibration - and --record - cannot both use standard output"},
        {{"write", "fw", "--bogus"}, "unknown option '--bogus'"},
        {{"write", "fw", "-x"}, "unknown option '-x'"},
        {{"write", "fw", "--record"}, "option '--record' needs a value"},
        {{"write", "fw", "-s"}, "option '-s' needs a value"},
        {{"write", "fw", "--record="}, "--record needs a file name"},
        // A misspelt command or option: the nearest known one.
        {{"wirte", "fw"}, "unknown command 'wirte' (did you mean write?)"},
        {{"staton", "fw"}, "unknown command 'staton' (did you mean station?)"},
        {{"indentity"}, "unknown command 'indentity' (did you mean identity?)"},
        {{"help", "wrte"}, "unknown command 'wrte' (did you mean write?)"},
        {{"write", "fw", "--no-verfy"}, "unknown option '--no-verfy' (did you mean --no-verify?)"},
        {{"write", "fw", "--recrod=x"}, "unknown option '--recrod=x' (did you mean --record?)"},
        {{"station", "fw", "--maxunits=3"},
         "unknown option '--maxunits=3' (did you mean --max-units?)"},
        // Nothing near enough: no guess.
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"write", "fw", "--zzzzzz"}, "unknown option '--zzzzzz'"},
        {{"help", "write", "read"}, "help takes one command"},
        {{"docter"}, "unknown command 'docter' (did you mean doctor?)"},
        // doctor writes nothing: no record, no ledger, no other end.
        {{"doctor", "--record", "r.jsonl"},
         "doctor writes nothing and leaves each unit in its program; --record, --ledger and "
         "--after belong to the other commands"},
        {{"doctor", "--after", "loader"},
         "doctor writes nothing and leaves each unit in its program; --record, --ledger and "
         "--after belong to the other commands"},
        {{"write", "fw", "--report", "r.json"}, "--report belongs to doctor"},
        {{"doctor", "--report="}, "--report needs a file name (-: standard output)"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports each row that differs.
    for (const Case& c : cases) {
        const Outcome run = parse(c.args);
        // The expected text is printed to identify the row, since the loop keeps no index or
        // trace.
        EXPECT_EQ(run.parsed, Parsed::Usage) << c.error;
        // The comparison is exact: wording, quotes and the "did you mean" part all count. A
        // message changed in the parser needs its row changed here.
        EXPECT_EQ(run.error, c.error);
    }
}

// COMMAND --help, --help COMMAND and help COMMAND give that command's text,
// with its own options and none of another's; help alone the whole text.
TEST(Options, HelpOfOneCommand) {
    // The command may come before or after the request for help. In the last form a load file
    // follows -h and must not turn the request into a write.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"write", "--help"}, {"--help", "write"}, {"help", "write"}, {"write", "-h", "fw"}}) {
        const Outcome run = parse(args);
        ASSERT_EQ(run.parsed, Parsed::Help);
        // helpCommand says whether the command field means anything: with it set, the caller can
        // print one command's text, and without it the whole text.
        EXPECT_TRUE(run.options.helpCommand);
        EXPECT_EQ(run.options.command, Command::Write);
    }
    // "help" with no word after it is complete, not a missing argument. helpCommand stays false
    // here, which is what separates it from the four forms above.
    const Outcome all = parse({"help"});
    ASSERT_EQ(all.parsed, Parsed::Help);
    EXPECT_FALSE(all.options.helpCommand);

    const std::string write = flash::commandHelpText("4180flash", Command::Write);
    // rfind with position 0 can match only at the start, so this is a "begins with" test: the
    // result is 0 on a match and npos otherwise. The program name in the text is the one passed
    // in.
    EXPECT_EQ(write.rfind("usage: 4180flash [options] write FILE [FILE...]\n", 0), 0u) << write;
    // The value names belong to the search words: "--serial S" cannot be satisfied by
    // "--serial-pattern", because a space must follow "--serial".
    for (const char* mine : {"--no-verify", "--serial S", "--all", "--format FORMAT",
                             "--allow-factory-serial", "--record FILE", "--operator NAME"})
        EXPECT_NE(write.find(mine), std::string::npos) << mine;
    // These belong to other commands: --mass to erase, --slots to station, --since to history and
    // report, --serial-pattern to name. A mention in passing fails too, because the search covers
    // the whole text.
    for (const char* theirs : {"--mass", "--slots", "--since", "--serial-pattern"})
        EXPECT_EQ(write.find(theirs), std::string::npos) << theirs;
    // A loose bound that fails if the per-command text grows back towards the full list.
    EXPECT_LT(write.size(), flash::usageText("4180flash").size() / 2);
    // Every command's text within 80 columns.
    for (Command c : {Command::Write, Command::Station, Command::Report, Command::Doctor,
                      Command::Ledger, Command::Identity}) {
        const std::string text = flash::commandHelpText("4180flash", c);
        std::size_t from = 0;
        // Walks the text newline by newline; at - from is a line's length in bytes without its
        // newline. For "ab\ncd\n" the newlines are at 2 and 5: the first line is 2 - 0 = 2 long,
        // from becomes 3, and the second is 5 - 3 = 2. The limit of 79 keeps a line clear of
        // column 80.
        for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
            EXPECT_LE(at - from, 79u) << text.substr(from, at - from);
    }

    // name's --description is the text it writes, not a unit selection.
    const std::string name = flash::commandHelpText("4180flash", Command::Name);
    // Looked for from both sides: name's own meaning of the option must be present and the
    // unit-selection wording absent, since printing the shared wording would misdescribe what the
    // option does here.
    EXPECT_NE(name.find("the description written"), std::string::npos) << name;
    EXPECT_EQ(name.find("every converter with description D"), std::string::npos) << name;
    // history's --serial is a filter.
    const std::string history = flash::commandHelpText("4180flash", Command::History);
    EXPECT_NE(history.find("the runs of serial S"), std::string::npos) << history;
    // The heading of the unit-selection group must be gone as well, because history refuses unit
    // selection such as --all.
    EXPECT_EQ(history.find("Units ("), std::string::npos) << history;

    // The whole text: every command and every option, each line within 80
    // columns.
    const std::string text = flash::usageText("4180flash");
    // The leading newline and two spaces tie a command to the start of its own entry, so a mention
    // inside another entry's prose does not count. The space after "list" and "doctor" keeps a
    // longer word from matching.
    for (const char* word : {"\n  list ", "\n  station FILE", "\n  ledger export",
                             "\n  doctor ", "--name-pattern P", "--report FILE", "--json"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
    std::size_t from = 0;
    // The same walk as for the single commands, over the text where an overlong entry of any
    // command would show up.
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        EXPECT_LE(at - from, 79u) << text.substr(from, at - from);
}

// Each parse call starts with a new Options, so a quiet flag or file left over could come only
// from state that parseOptions itself keeps between calls.
TEST(Options, ParsingTwiceStartsAfresh) {
    ASSERT_EQ(parse({"write", "a", "--quiet"}).parsed, Parsed::Run);
    const Outcome again = parse({"info"});
    ASSERT_EQ(again.parsed, Parsed::Run);
    EXPECT_EQ(again.options.command, flash::Command::Info);
    EXPECT_FALSE(again.options.quiet);
    EXPECT_TRUE(again.options.files.empty());
}

}  // namespace

namespace {

// The commands that work on the ledger share options whose meaning depends on the command, so
// accepted lines are checked first and the refusals after them.
TEST(Options, LedgerCommandsTakeTheirFiltersAndRefuseTheRest) {
    const Outcome history =
        parse({"history", "--ledger", "b.db", "--serial", "TX4180S1", "--json"});
    ASSERT_EQ(history.parsed, Parsed::Run) << history.error;
    EXPECT_EQ(history.options.command, Command::History);
    EXPECT_EQ(history.options.ledgerPath, "b.db");
    // history uses the same serials field that selects converters for write; here it is a filter
    // on recorded runs.
    EXPECT_EQ(history.options.serials, std::vector<std::string>{"TX4180S1"});
    EXPECT_TRUE(history.options.json);
    // The ledger option comes before the command and uses the "=" form, which must not disturb the
    // two words that follow.
    const Outcome exported = parse({"--ledger=b.db", "ledger", "export", "--format", "csv"});
    ASSERT_EQ(exported.parsed, Parsed::Run) << exported.error;
    // The word after "ledger" is stored as the first entry of files, so code that runs the command
    // finds its action there and not in a field of its own.
    EXPECT_EQ(exported.options.files, (std::vector<std::string>{"export"}));
    // This --format lands in the text field format, apart from the imageFormat that write and
    // verify fill. Which names are accepted depends on the command: csv here, html or json for
    // report.
    EXPECT_EQ(exported.options.format, "csv");
    // The first row spells out its type because the compiler takes the list's element type from
    // it; the bare braces that follow cannot supply one. Between them the rows cover a date with
    // and without a time, a database URI, an allocate count, and "-" as the report's output.
    for (const std::vector<std::string>& good :
         {std::vector<std::string>{"history", "--ledger", "b.db", "--since", "2026-01-02"},
          {"history", "--ledger", "b.db", "--since", "2026-01-02T08:00:00Z"},
          {"ledger", "import", "r.jsonl", "--ledger", "postgresql://h/db"},
          {"ledger", "allocate", "TX4180S{n}", "1000", "--ledger", "b.db"},
          {"write", "fw", "--ledger", "b.db"},
          {"report", "--ledger", "b.db", "-o", "-", "--since", "2026-01-02", "--until",
           "2026-01-02T08:00:00Z", "--format", "json", "--slots", "8"},
          {"--ledger", "b.db", "report", "-o", "p.html", "--serial", "TX4180S1"}}) {
        // The failure text below prints good[0] and good[1], so a row added here needs at least
        // two words.
        const Outcome run = parse(good);
        EXPECT_EQ(run.parsed, Parsed::Run) << good[0] << " " << good[1] << ": " << run.error;
    }

    // The same shape as the Case above; being local to the test, it hides that one.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The first rows leave out --ledger and the later ones mostly supply it, so that the fault
    // under test is the one reported. Dates need two-digit months and days: 2026-01-02 passes
    // above and 2026-1-2 is refused. The allocate count of 0 lies just below its range of 1 to
    // 1000. --uid alone is fine for history or report but clashes with --serial, since both pick
    // the unit.
    const Case cases[] = {
        {{"history"}, "history needs --ledger FILE.db or --ledger postgresql://..."},
        {{"ledger", "export"}, "ledger needs --ledger FILE.db or --ledger postgresql://..."},
        {{"history", "--ledger", "b.db", "--serial", "A", "--uid", "3A"},
         "history takes one of --serial, --uid and --since"},
        {{"history", "--ledger", "b.db", "--since", "yesterday"},
         "--since takes a UTC date such as 2026-01-02 or 2026-01-02T08:00:00Z, not 'yesterday'"},
        {{"history", "--ledger", "b.db", "--all"},
         "history chooses runs with --serial, --uid or --since, not units"},
        {{"ledger", "--ledger", "b.db"},
         "ledger takes export, import FILE or allocate PATTERN [COUNT]"},
        {{"ledger", "import", "--ledger", "b.db"},
         "ledger takes export, import FILE or allocate PATTERN [COUNT]"},
        {{"ledger", "allocate", "P{n}", "0", "--ledger", "b.db"},
         "ledger allocate takes a COUNT of 1 to 1000, not '0'"},
        {{"ledger", "export", "--format", "xml", "--ledger", "b.db"},
         "--format takes jsonl or csv, not 'xml'"},
        {{"ledger", "export", "--all", "--ledger", "b.db"},
         "ledger touches no unit; it takes no unit selection"},
        {{"write", "fw", "--json"}, "--json belongs to list, info, identity and history"},
        {{"write", "fw", "--uid", "U"}, "--uid and --since belong to history and report"},
        {{"history", "--ledger", "b.db", "--format", "csv"},
         "--format belongs to write, verify, ledger export and report"},
        {{"list", "--ledger", "b.db"},
         "list records nothing; --ledger belongs to the other commands"},
        {{"write", "fw", "--ledger="}, "--ledger needs a file name or a postgresql:// URI"},
        {{"report", "-o", "p.html"}, "report needs --ledger FILE.db or --ledger postgresql://..."},
        {{"report", "--ledger", "b.db"},
         "report needs -o FILE for its page (-o - for standard output)"},
        {{"report", "--ledger", "b.db", "-o", "p", "--format", "csv"},
         "report's --format takes html or json, not 'csv'"},
        {{"report", "--ledger", "b.db", "-o", "p", "--json"},
         "report takes --format json, not --json"},
        {{"report", "--ledger", "b.db", "-o", "p", "--serial", "A", "--uid", "3A"},
         "report takes one of --serial and --uid"},
        {{"report", "--ledger", "b.db", "-o", "p", "--all"},
         "report shows the line, or one unit with --serial S or --uid U"},
        {{"report", "--ledger", "b.db", "-o", "p", "--until", "2026-1-2"},
         "--until takes a UTC date such as 2026-01-02 or 2026-01-02T08:00:00Z, not '2026-1-2'"},
        {{"history", "--ledger", "b.db", "--until", "2026-01-02"}, "--until and -o belong to report"},
        {{"write", "fw", "-o", "x"}, "--until and -o belong to report"},
    };
    // Two checks for a row: the verdict must be Usage, and the text must match to the letter.
    for (const Case& c : cases) {
        const Outcome run = parse(c.args);
        EXPECT_EQ(run.parsed, Parsed::Usage) << c.error;
        EXPECT_EQ(run.error, c.error);
    }
}

}  // namespace

namespace {

// Covers naming converters, reading or restoring their identity, and the two identity overrides of
// write and station.
TEST(Options, IdentityCommandsTakeTheirOptionsAndRefuseTheRest) {
    // One line sets nearly everything name accepts with a pattern. --set is missing because a line
    // must have either the pattern or --set, not both.
    const Outcome named = parse({"name", "--all", "--serial-pattern", "TX4180S{n}", "--first", "20",
                                 "--description", "Terix 4180", "--image", "fw.hex", "--dry-run",
                                 "--operator", "alice"});
    ASSERT_EQ(named.parsed, Parsed::Run) << named.error;
    EXPECT_EQ(named.options.command, Command::Name);
    EXPECT_EQ(named.options.serialPattern, "TX4180S{n}");
    EXPECT_EQ(named.options.firstSerial, 20u);
    // name's --description is the text it writes, not a unit selection.
    EXPECT_EQ(named.options.newDescription, "Terix 4180");
    // Had the text landed in the selection field as well, it would clash with --all, because
    // --description and --all cannot be combined as selections.
    EXPECT_TRUE(named.options.description.empty());
    EXPECT_TRUE(named.options.allUnits);
    EXPECT_TRUE(named.options.dryRun);
    EXPECT_EQ(named.options.imagePath, "fw.hex");
    EXPECT_EQ(named.options.operatorName, "alice");
    // The accepted form of --set: exactly one serial chosen with -s. The table below refuses --set
    // with --all or with two serials, since one new serial cannot go to several units.
    const Outcome set = parse({"name", "-s", "A50285BI", "--set", "TX4180S7"});
    ASSERT_EQ(set.parsed, Parsed::Run) << set.error;
    EXPECT_EQ(set.options.setSerial, "TX4180S7");
    const Outcome restore = parse({"identity", "--all", "--restore"});
    ASSERT_EQ(restore.parsed, Parsed::Run) << restore.error;
    EXPECT_TRUE(restore.options.restore);
    // --json is accepted with identity alone; together with --restore it is refused below, because
    // restoring writes the converter.
    const Outcome json = parse({"identity", "--json"});
    ASSERT_EQ(json.parsed, Parsed::Run) << json.error;
    const Outcome write = parse({"write", "fw", "--accept-new-identity", "--allow-factory-serial"});
    ASSERT_EQ(write.parsed, Parsed::Run) << write.error;
    // The "and" is true only if both flags were set, so one check covers the pair.
    EXPECT_TRUE(write.options.acceptNewIdentity && write.options.allowFactorySerial);
    const Outcome station =
        parse({"station", "fw", "--accept-new-identity", "--allow-factory-serial"});
    ASSERT_EQ(station.parsed, Parsed::Run) << station.error;
    EXPECT_TRUE(station.options.acceptNewIdentity && station.options.allowFactorySerial);

    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // name must be told what to write: neither source, or both, is an error. --first gives the
    // number a pattern starts from, so it is refused beside --set and, like the other counts, must
    // be at least 1. "--operator=" shows that an empty value after "=" is refused too, and not
    // taken as "not given".
    const Case cases[] = {
        {{"name", "--all"}, "name takes one of --serial-pattern PATTERN and --set SERIAL"},
        {{"name", "--all", "--serial-pattern", "A{n}", "--set", "B"},
         "name takes one of --serial-pattern PATTERN and --set SERIAL"},
        {{"name", "--all", "--set", "TX4180S7"},
         "name --set gives one serial to one unit: choose it with --serial"},
        {{"name", "-s", "A", "-s", "B", "--set", "TX4180S7"},
         "name --set gives one serial to one unit: choose it with --serial"},
        {{"name", "-s", "A", "--set", "TX4180S7", "--first", "3"}, "--first belongs to --serial-pattern"},
        {{"name", "--serial-pattern", "A{n}", "--first", "0"}, "--first takes a number from 1, not '0'"},
        {{"write", "fw", "--serial-pattern", "A{n}"},
         "--serial-pattern, --set, --first, --image and --dry-run belong to name"},
        {{"write", "fw", "--dry-run"},
         "--serial-pattern, --set, --first, --image and --dry-run belong to name"},
        {{"write", "fw", "--restore"}, "--restore belongs to identity"},
        {{"identity", "--accept-new-identity"},
         "--accept-new-identity and --allow-factory-serial belong to write and station"},
        {{"verify", "fw", "--allow-factory-serial"},
         "--accept-new-identity and --allow-factory-serial belong to write and station"},
        {{"identity", "--restore", "--json"},
         "identity --restore writes the converter; --json belongs to identity alone"},
        {{"erase", "--json"}, "--json belongs to list, info, identity and history"},
        {{"identity", "x"}, "identity takes no file, not 1"},
        {{"write", "fw", "--operator="}, "--operator needs a name"},
    };
    // The check is the same as in the other refusal tables, so new identity messages need only a
    // new row.
    for (const Case& c : cases) {
        const Outcome run = parse(c.args);
        EXPECT_EQ(run.parsed, Parsed::Usage) << c.error;
        EXPECT_EQ(run.error, c.error);
    }
}

}  // namespace
