// The command line of the real program, started as its own process: each case
// gives its console text and its exit code. No converter is attached, so the
// cases end at the latest at device opening.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "test_util.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace {

struct Result {
    int exitCode;
    std::string console;
};

#if defined(TERM4180_PROGRAM)
// The program as the command shell is to name it: under Wine a Unix path is
// reached through drive Z:.
std::string programPath() {
    std::string path = TERM4180_PROGRAM;
#if defined(_WIN32)
    if (!path.empty() && path[0] == '/') {
        for (char& c : path) {
            if (c == '/')
                c = '\\';
        }
        path = "Z:" + path;
    }
#endif
    return path;
}
#endif

Result run(const std::string& program, const std::string& args) {
    const std::string command = "\"" + program + "\" " + args;
#if defined(_WIN32)
    FILE* pipe = _popen(command.c_str(), "rb");
#else
    FILE* pipe = popen(command.c_str(), "r");
#endif
    Result result{-1000, ""};
    if (pipe == nullptr)
        return result;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.console.append(buf, n);
#if defined(_WIN32)
    result.exitCode = _pclose(pipe);
#else
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -2000;
#endif
    return result;
}

using testutil::readFile;

// The Windows console turns "\n" into CR LF on its way out of the program.
std::string consoleText(std::string text) {
#if defined(_WIN32)
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

struct Case {
    const char* name;
    const char* args;
    int exitCode;
    std::string console;  // "@USAGE@" stands for the usage text
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, ConsoleAndExitCode) {
#if !defined(TERM4180_PROGRAM)
    GTEST_SKIP() << "this build has no program linked with a real driver";
#else
    const Case& c = GetParam();
    const std::string program = programPath();
    std::string expected = c.console;
    const std::string marker = "@USAGE@";
    const std::size_t at = expected.find(marker);
    if (at != std::string::npos)
        expected.replace(at, marker.size(), testutil::usageText(program));
    std::remove("a.log");
    std::remove("b.log");
    const Result r = run(program, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.console, consoleText(expected));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Program, CommandLineTest,
    ::testing::Values(
        Case{"help", "-h", 1, "@USAGE@"},
        Case{"valueOptionLast", "-r", 1, "*** Must enter parameter for -r option ***\n@USAGE@"},
        Case{"secondLog", "-l a.log -l b.log", 1,
             "**** Logfile is already setup! ****\nUnable to set up log file b.log.\n@USAGE@"},
        Case{"secondLoadFile", "a.bin b.bin", 1, "*** Illegal option! (b.bin)***\n"},
        Case{"positionalAfterP", "-p b.bin a.bin", 1, "*** Illegal option! (a.bin)***\n"},
        Case{"illegalLetter", "-x", 2, "Illegal parameter (-x)\n"},
        Case{"upperCaseH", "-H", 2, "Illegal parameter (-H)\n"},
        Case{"illegalBeforeConflict", "-D x -S y -q", 2, "Illegal parameter (-q)\n"},
        Case{"descriptionAndSerial", "-D x -S y", 1,
             "*** Can't specify description and serial number at the same time! ***\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

#if defined(TERM4180_PROGRAM)

// What a missing driver or device adds before the common failure line.
std::string noDevicePreamble() {
#if defined(_WIN32)
    return "*** Can't load the FTDI driver library ftd2xx.dll (error 126): is the FTDI D2XX "
           "driver installed? ***\n";
#else
    return "";
#endif
}

TEST(NoDeviceTest, StartUpEndsWithExitCodeThree) {
    const Result r = run(programPath(), "-l a.log");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.console,
              consoleText(noDevicePreamble() + "***** Can't open 4180/4190 synth. *****\n"));
    EXPECT_EQ(readFile("a.log"), "***** Can't open 4180/4190 synth. *****\r\n");
}

TEST(NoDeviceTest, SerialNumberIsNamedFirst) {
    const Result r = run(programPath(), "-S ABC123");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.console,
              consoleText(noDevicePreamble() + "*** Can't open serial number ABC123 ***\n"
                                               "***** Can't open 4180/4190 synth. *****\n"));
}

TEST(NoDeviceTest, IllegalParameterReachesTheLog) {
    std::remove("a.log");
    const Result r = run(programPath(), "-la.log -x");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(readFile("a.log"), "Illegal parameter (-x)\r\n");
}

// Wildcards in the arguments become the matching file names before the
// command line is read: two matches make a second load file.
TEST(NoDeviceTest, WildcardsAreExpanded) {
    { std::ofstream("w1.hex") << "x"; }
    { std::ofstream("w2.hex") << "y"; }
    const Result r = run(programPath(), "w*.hex");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.console, consoleText("*** Illegal option! (w2.hex)***\n"));
}

#endif

}  // namespace
