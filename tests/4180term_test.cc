// The command line, start-up and close-down of main, against the scripted
// driver. Rows that end the process run as death tests with the console
// captured into a file; rows that reach the terminal run in-process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "comdata.h"
#include "fake_d2xx.h"
#include "programmer_state.h"
#include "logfile.h"
#include "test_util.h"

// The program's entry point under a name that a test can call. It takes the arguments as main
// does, and its result serves as the exit code in runMainToFile.
int term4180Main(int argc, char* argv[]);

namespace {

using testutil::Args;
using testutil::readFile;

const std::string kUsage = testutil::usageText();

// This is the console form, with a bare line feed; rows that check a log spell the same message
// with CR LF.
const std::string kCantOpen = "***** Can't open 4180/4190 synth. *****\n";

// Settings, log and fake driver outlive a single test. Both fixtures call this first, or an open
// log or a leftover device would carry over into the next test.
void resetProgramState() {
    sttest::resetCommandLineGlobals();
    LogFileClose();
    fake::Driver::get().reset();
}

// Runs main with the console going to `consolePath`, and ends the process
// with main's result when it returns.
[[noreturn]] void runMainToFile(std::vector<std::string> args, const std::string& consolePath) {
    // The redirection has to come before main prints. A failure ends in abort, which cannot be
    // mistaken for one of the expected exit codes.
    if (std::freopen(consolePath.c_str(), "wb", stdout) == nullptr)
        std::abort();
    args.insert(args.begin(), "4180term");
    Args a(args);
    // std::exit flushes stdout, so the console file is complete by the time the test reads it.
    std::exit(term4180Main(a.argc(), a.argv()));
}

// One command line that ends the process, with the exact text it must print. name becomes part of
// the test's name and of the console file's, so it must be unique and hold only letters, digits or
// underscores.
struct ExitCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string console;
    // When set: the log named by -l must hold exactly this afterwards.
    const char* logPath;
    // Looked at only when logPath is set; an empty string then means that nothing may have been
    // logged.
    std::string log;
    // A device the driver can find ("" for none).
    std::string deviceDescription;
};

class StartupExitTest : public ::testing::TestWithParam<ExitCase> {
  protected:
    // This runs before the death statement, so the process that executes main finds the device
    // already in the fake driver.
    void SetUp() override {
        resetProgramState();
        const ExitCase& c = GetParam();
        if (!c.deviceDescription.empty())
            fake::Driver::get().addDevice("AB0CDEFG", c.deviceDescription);
        // A log is appended to, so text left by an earlier run would spoil the exact comparison.
        if (c.logPath != nullptr)
            std::remove(c.logPath);
        // secondLog opens a.log without setting logPath, so the file is removed whatever the row
        // says.
        std::remove("a.log");
    }
};

TEST_P(StartupExitTest, MessagesAndExitCode) {
    const ExitCase& c = GetParam();
    const std::string console = testutil::scratchPath(std::string("console-") + c.name);
    // The statement runs in a child process, so its exit does not end the test program.
    // EXPECT_EXIT matches stderr only, and the empty pattern accepts anything there; stdout is
    // therefore checked through the file.
    EXPECT_EXIT(runMainToFile(c.args, console), ::testing::ExitedWithCode(c.exitCode), "");
    EXPECT_EQ(readFile(console), c.console);
    if (c.logPath != nullptr) {
        EXPECT_EQ(readFile(c.logPath), c.log);
    }
}

// Code 1 covers help, missing values, log or load-file errors and conflicting options; 2 is an
// unknown letter; 3 means that no device was opened. Some rows fix an order: with -D, -S and -q,
// the bad letter is reported before the conflict. After -l, the next argument is the log's name
// even if it is -r. An illegal letter reaches the log, while a missing value is reported on the
// console alone and leaves it empty.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, StartupExitTest,
    ::testing::Values(
        ExitCase{"help", {"-h"}, 1, kUsage, nullptr, "", ""},
        ExitCase{"helpAfterOthers", {"-r", "115200", "-hx"}, 1, kUsage, nullptr, "", ""},
        ExitCase{"valueOptionLast",
                 {"-r"},
                 1,
                 "*** Must enter parameter for -r option ***\n" + kUsage,
                 nullptr,
                 "",
                 ""},
        ExitCase{"valueOptionLastAfterLog",
                 {"-l", "a.log", "-S"},
                 1,
                 "*** Must enter parameter for -S option ***\n" + kUsage,
                 "a.log",
                 "",
                 ""},
        ExitCase{"secondLog",
                 {"-l", "a.log", "-l", "b.log"},
                 1,
                 "**** Logfile is already setup! ****\nUnable to set up log file b.log.\n" + kUsage,
                 nullptr,
                 "",
                 ""},
        ExitCase{"logCannotOpen",
                 {"-lno-such-dir/x.log"},
                 1,
                 "Unable to set up log file no-such-dir/x.log.\n" + kUsage,
                 nullptr,
                 "",
                 ""},
        ExitCase{"secondLoadFile",
                 {"a.bin", "b.bin"},
                 1,
                 "*** Illegal option! (b.bin)***\n",
                 nullptr,
                 "",
                 ""},
        ExitCase{"positionalAfterP",
                 {"-p", "b.bin", "a.bin"},
                 1,
                 "*** Illegal option! (a.bin)***\n",
                 nullptr,
                 "",
                 ""},
        ExitCase{"illegalLetter", {"-x"}, 2, "Illegal parameter (-x)\n", nullptr, "", ""},
        ExitCase{"illegalLetterLogged",
                 {"-l", "a.log", "-x"},
                 2,
                 "Illegal parameter (-x)\n",
                 "a.log",
                 "Illegal parameter (-x)\r\n",
                 ""},
        ExitCase{
            "lettersAreCaseSensitive", {"-d", "x"}, 2, "Illegal parameter (-d)\n", nullptr, "", ""},
        ExitCase{"loneDash", {"-"}, 2, "Illegal parameter (-)\n", nullptr, "", ""},
        ExitCase{"illegalLetterBeforeConflictTest",
                 {"-D", "x", "-S", "y", "-q"},
                 2,
                 "Illegal parameter (-q)\n",
                 nullptr,
                 "",
                 ""},
        ExitCase{"descriptionAndSerial",
                 {"-D", "x", "-S", "y"},
                 1,
                 "*** Can't specify description and serial number at the same time! ***\n",
                 nullptr,
                 "",
                 ""},
        ExitCase{"laterSerialReplacesEarlier",
                 {"-S", "one", "-Stwo"},
                 3,
                 "*** Can't open serial number two ***\n" + kCantOpen,
                 nullptr,
                 "",
                 ""},
        ExitCase{"noDevice",
                 {"-l", "a.log"},
                 3,
                 kCantOpen,
                 "a.log",
                 "***** Can't open 4180/4190 synth. *****\r\n",
                 ""},
        ExitCase{"serialNotFoundListNotTried",
                 {"-S", "NOPE"},
                 3,
                 "*** Can't open serial number NOPE ***\n" + kCantOpen,
                 nullptr,
                 "",
                 "Terix USB UART"},
        ExitCase{"descriptionNotFound",
                 {"-D", "Other UART"},
                 3,
                 "*** Can't open port by description: Other UART ***\n" + kCantOpen,
                 nullptr,
                 "",
                 "Terix USB UART"},
        ExitCase{"logOptionTakesDashValue",
                 {"-l", "-r"},
                 3,
                 kCantOpen,
                 "-r",
                 "***** Can't open 4180/4190 synth. *****\r\n",
                 ""}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// Rows that reach the terminal: main returns its result and the settings
// can be looked at.
class StartupRunTest : public ::testing::Test {
  protected:
    // With no device main would end with code 3, as the noDevice row shows, so one is always
    // present here.
    void SetUp() override {
        resetProgramState();
        fake::Driver::get().addDevice("AB0CDEFG", "Terix USB UART");
    }
    // The settings point into the arguments, so they live as long as the test.
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "4180term");
        // Each run replaces the stored arguments, so settings that point into those of an earlier
        // run must not be read after it.
        argv = std::make_unique<Args>(args);
        ::testing::internal::CaptureStdout();
        // main runs inside the test process, so only command lines for which it returns belong
        // here; an exit would end the whole test program.
        int result = term4180Main(argv->argc(), argv->argv());
        console = ::testing::internal::GetCapturedStdout();
        return result;
    }
    std::unique_ptr<Args> argv;
    std::string console;
};

// __DATE__ and __TIME__ are taken when this file is compiled and need not equal those in main's
// banner. The test compares 51 characters, which ends at the opening bracket, just before the
// date.
std::string banner() {
    return std::string("Zentor: Serial terminal/4180/4190 programmer V0.7 (") + __DATE__ + " " +
           __TIME__ + ").\n";
}

TEST_F(StartupRunTest, BannerAndDefaults) {
    EXPECT_EQ(run({}), 0);
    // The banner carries the build's date and time in the compiler's form.
    EXPECT_EQ(console.substr(0, 51), banner().substr(0, 51));
    EXPECT_NE(console.find("Development version for internal use only!  CNTL-BREAK or char 3 "
                           "(^C) to exit.\nCNTL-R to reset processor.\nCNTL-F to switch to fast "
                           "baud rate.\nUsing 9600 BAUD\n"),
              std::string::npos);
    // No load file was named, so the key that programs the processor must not be offered.
    EXPECT_EQ(console.find("CNTL-L"), std::string::npos);
    EXPECT_EQ(fake::Driver::get().baud(), 9600u);
    EXPECT_EQ(allowTextCapture, 1);
    EXPECT_FALSE(fake::Driver::get().anyOpen()) << "main closes the device at the end";
}

struct BaudCase {
    std::vector<std::string> args;
    std::uint32_t baud;
};

class StartupBaudTest : public StartupRunTest, public ::testing::WithParamInterface<BaudCase> {};

// The rate is checked twice, as the driver received it and as the console shows it.
TEST_P(StartupBaudTest, RateReadAsCNumber) {
    EXPECT_EQ(run(GetParam().args), 0);
    EXPECT_EQ(fake::Driver::get().baud(), GetParam().baud);
    EXPECT_NE(console.find("Using " + std::to_string(GetParam().baud) + " BAUD\n"),
              std::string::npos);
}

// The prefix selects the base: 0x1C200 is 115200, 0X2580 is 9600, and the leading zero makes 0200
// octal, 2 * 64 = 128. Reading stops at the first character that does not fit, so 19200baud gives
// 19200 and fast gives 0. Of two -r options the later one counts.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, StartupBaudTest,
    ::testing::Values(BaudCase{{"-r0x1C200"}, 115200}, BaudCase{{"-r", "115200"}, 115200},
                      BaudCase{{"-r", "fast"}, 0}, BaudCase{{"-r0X2580"}, 9600},
                      BaudCase{{"-r", "0200"}, 128}, BaudCase{{"-r19200baud"}, 19200},
                      BaudCase{{"-r1", "-r2"}, 2}));

// A bare -z leaves the flags at 0, and the 3 behind it is taken as the load file.
TEST_F(StartupRunTest, DebugFlagsNeverConsumeTheNextArgument) {
    EXPECT_EQ(run({"-z", "3"}), 0);
    EXPECT_EQ(debugFlags, 0);
    EXPECT_STREQ(loadFileName, "3");
    EXPECT_NE(console.find("CNTL-L to program processor from 3\nUsing 9600 BAUD\n"),
              std::string::npos);
}

// Here the digit belongs to -z, so no load file is set.
TEST_F(StartupRunTest, DebugFlagsFromTheSameArgument) {
    EXPECT_EQ(run({"-z3"}), 0);
    EXPECT_EQ(debugFlags, 3);
    EXPECT_EQ(loadFileName, nullptr);
}

// The order matters: a positional name may come before -p, but one after it is refused, as the
// positionalAfterP row shows.
TEST_F(StartupRunTest, LoadFileOptionReplacesPositional) {
    EXPECT_EQ(run({"a.bin", "-p", "b.bin"}), 0);
    EXPECT_STREQ(loadFileName, "b.bin");
}

TEST_F(StartupRunTest, LogHoldsBannerWithCrLf) {
    const std::string log = testutil::scratchPath("banner.log");
    // The file gets a first line beforehand, so that appending can be told from overwriting.
    testutil::writeFile(log, "earlier run\n");
    EXPECT_EQ(run({"-l" + log, "-p", "fw.bin"}), 0);
    const std::string text = readFile(log);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("earlier run\nZentor: ", 0), 0u) << "the log is appended to";
    EXPECT_NE(text.find("to exit.\r\nCNTL-R to reset processor.\r\nCNTL-F to switch to fast baud "
                        "rate.\r\nCNTL-L to program processor from fw.bin\r\nUsing 9600 BAUD\r\n"),
              std::string::npos);
    EXPECT_EQ(LogFile, nullptr) << "main closes the log";
}

TEST_F(StartupRunTest, DescriptionOpensThatDevice) {
    // With two devices present, the test can tell a choice by description from simply taking the
    // first.
    fake::Driver::get().addDevice("ZZ", "UM232H");
    EXPECT_EQ(run({"-D", "UM232H"}), 0);
    auto opens = fake::Driver::get().callsOf("FT_OpenEx");
    // Exactly one call means that the description was found at once, with no second attempt
    // through FT_OpenEx.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].text, "UM232H");
    EXPECT_EQ(opens[0].args[0], FT_OPEN_BY_DESCRIPTION);
}

}  // namespace
