// The terminal: its start and result codes, the key loop's order of tests,
// zero-byte reads and control events, and CtrlHandler event by event. The key
// loop runs on the test thread with a scripted console; the receive thread is
// recorded, not run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "comdata.h"
#include "comio.h"
#include "ctrl_event.h"
#include "doDlpTerm.h"
#include "fake_d2xx.h"
#include "fake_platform.h"
#include "ft_st_port.h"
#include "logfile.h"
#include "test_util.h"

namespace {

using fake::Bytes;
using fake::Driver;
using fake::Platform;

// Puts a fake driver and a fake console under the terminal and opens comData on a fake device, so
// that a test needs only to script the console and call run(). The fakes, comData and the flags
// are shared by the whole process, hence the full reset before a test.
class TerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        drv.reset();
        pf.reset();
        CommClose(&comData);
        comData.txCount = 0;
        comData.rxPause.store(0);
        debugFlags = 0;
        loadFileName = nullptr;
        LogFileClose();
        quitFlag.store(0);
        eventHandled.store(0);
        drv.addDevice("SN1", "Terix USB UART");
        // The device must be known to the driver before this open. A fatal failure here makes
        // GoogleTest skip the test body.
        ASSERT_EQ(OpenFtCom(&comData, 9600, nullptr, nullptr, nullptr, devDesc), 0);
        // Drops the calls made by the open, so that writes() and the Sleep counts cover the
        // terminal's own work.
        drv.clearCalls();
    }
    void TearDown() override {
        CommClose(&comData);
        LogFileClose();
        // May point into a string local to the test body, which is gone by now.
        loadFileName = nullptr;
        debugFlags = 0;
    }

    // Runs the terminal to its end on this thread and leaves the printed text in console. When the
    // scripted reads are used up, the fake console supplies the quit key 0x03, so a script needs
    // no quit key of its own.
    int run() {
        ::testing::internal::CaptureStdout();
        int result = doDlpTerminal(&comData);
        console = ::testing::internal::GetCapturedStdout();
        return result;
    }

    // The payload of every driver write, in order.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const fake::Call& c : drv.callsOf("FT_Write"))
            out.push_back(std::string(c.data.begin(), c.data.end()));
        return out;
    }

    Driver& drv = Driver::get();
    Platform& pf = Platform::get();
    std::string console;
};

// With no script the first read already returns the quit key, so the list holds the whole start
// and a single read. The handler is installed after the console is in raw mode and before the
// first read.
TEST_F(TerminalTest, StartsInItsOrderAndQuitsOnTheDefaultKey) {
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(pf.events(), (std::vector<std::string>{"threadCreate", "threadSetHighestPriority",
                                                     "consoleOpen", "consoleSetRawMode",
                                                     "ctrlHandlerInstall", "consoleReadByte"}));
    // The fake keeps the thread's procedure and argument without running it, so they can be
    // checked here.
    EXPECT_EQ(pf.threadProc(), &ComRxThread);
    EXPECT_EQ(pf.threadArg(), &comData);
    EXPECT_EQ(pf.ctrlHandler(), &CtrlHandler);
    EXPECT_EQ(console, "");
    EXPECT_TRUE(writes().empty()) << "the quit key is not sent";
}

struct StartCase {
    const char* name;
    void (*script)(Platform&);
    int result;
    std::string message;
    std::vector<std::string> events;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminalStartTest : public TerminalTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(TerminalStartTest, ResultMessageAndWhereItStopped) {
    const StartCase& c = GetParam();
    const std::string log = testutil::scratchPath(std::string("start-") + c.name + ".log");
    ASSERT_EQ(LogFileSetup(log.c_str()), 0);
    c.script(pf);
    EXPECT_EQ(run(), c.result);
    // Closed before the file is read below, so that buffered text has reached it.
    LogFileClose();
    EXPECT_EQ(console, c.message);
    std::string logged;
    // The log stores a line feed as CR LF: "\n*** Error" is expected as "\r\n*** Error".
    for (char ch : c.message) {
        if (ch == '\n')
            logged += '\r';
        logged += ch;
    }
    EXPECT_EQ(testutil::readFile(log), logged) << "the start's messages reach the log too";
    // Where a refusal ends the start, the list stops at the refused step, which shows that nothing
    // later was tried.
    EXPECT_EQ(pf.events(), c.events);
}

const std::vector<std::string> kUpToOpen = {"threadCreate", "threadSetHighestPriority",
                                            "consoleOpen"};

// The result tells the stage: 4 for the thread or its priority, 5 for opening the console, 6 for
// its mode, -1 for a failed key read. A refused control handler costs just a message; the loop
// still runs and ends with 0 on the quit key.
INSTANTIATE_TEST_SUITE_P(
    Start, TerminalStartTest,
    ::testing::Values(StartCase{"threadRefused",
                                [](Platform& p) { p.failThreadCreate(); },
                                4,
                                "Can't create print thread.\n",
                                {"threadCreate"}},
                      StartCase{"priorityRefused",
                                [](Platform& p) { p.failThreadPriority(); },
                                4,
                                "*** Unable to set priority of thread for COMM port ***\n",
                                {"threadCreate", "threadSetHighestPriority"}},
                      StartCase{"consoleCannotOpen", [](Platform& p) { p.failConsoleOpen(2); }, 5,
                                "Can't open console (2)!\n", kUpToOpen},
                      StartCase{"modeRefused",
                                [](Platform& p) { p.failRawMode(87); },
                                6,
                                "Can't set console mode (87)!\n",
                                {"threadCreate", "threadSetHighestPriority", "consoleOpen",
                                 "consoleSetRawMode"}},
                      StartCase{"handlerRefusedIsNotFatal",
                                [](Platform& p) { p.failCtrlInstall(); },
                                0,
                                "*** Unable to set control handler. ***\n",
                                {"threadCreate", "threadSetHighestPriority", "consoleOpen",
                                 "consoleSetRawMode", "ctrlHandlerInstall", "consoleReadByte"}},
                      StartCase{"readFails",
                                [](Platform& p) { p.readError(6); },
                                -1,
                                "\n*** Error reading console!\n",
                                {"threadCreate", "threadSetHighestPriority", "consoleOpen",
                                 "consoleSetRawMode", "ctrlHandlerInstall", "consoleReadByte"}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

struct KeyCase {
    const char* name;
    std::string keys;
    std::int32_t debug;
    std::vector<std::string> writes;  // one entry per driver write
    std::string console;
    std::size_t keysLeft;  // scripted keys never read
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminalKeyTest : public TerminalTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(TerminalKeyTest, WritesAndTrace) {
    const KeyCase& c = GetParam();
    debugFlags = c.debug;
    pf.typeKeys(c.keys);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(writes(), c.writes);
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(pf.readsLeft(), c.keysLeft);
}

// The key trace comes before the key is acted on: {03} and {06} appear although neither byte is
// sent. It covers control bytes except CR, and 0x7f and above, but no printable characters. The
// quit key ends the loop at once, so "a\x03z" sends one byte and leaves 'z' unread. Ctrl-F and
// Ctrl-S go out as a baud command and a lone CR, while ordinary keys go out unchanged, one write
// each.
INSTANTIATE_TEST_SUITE_P(
    Keys, TerminalKeyTest,
    ::testing::Values(
        KeyCase{"eachKeyItsOwnWrite", "ab\r", 0, {"a", "b", "\r"}, "", 0},
        KeyCase{"quitKeyEndsAndIsNotSent", std::string("a\x03z", 3), 0, {"a"}, "", 1},
        KeyCase{"ctrlLWithoutLoadFileIsSent", "\x0c", 0, {"\x0c"}, "", 0},
        KeyCase{"everyByteValueGoesOut",
                "\x01\x7f\x80\xff",
                0,
                {"\x01", "\x7f", "\x80", "\xff"},
                "",
                0},
        KeyCase{"traceOfControlAndHighKeys",
                "\t\x1b\x7f\x80\xff",
                kDebugKeyTrace,
                {"\t", "\x1b", "\x7f", "\x80", "\xff"},
                "{09}{1b}{7f}{80}{ff}{03}",
                0},
        KeyCase{
            "noTraceOfCrAndPrintables", "\r ~A", kDebugKeyTrace, {"\r", " ", "~", "A"}, "{03}", 0},
        KeyCase{"traceNeedsItsBit", "\t", kDebugTxTrace | kDebugRxHex, {"\t"}, "<9>", 0},
        KeyCase{"ctrlFSwitchesAndIsNotSent", "\x06", 0, {"\rBAUD 115200\r", "\r"}, "", 0},
        KeyCase{"ctrlSSwitchesAndIsNotSent", "\x13", 0, {"\rBAUD 9600\r", "\r"}, "", 0},
        KeyCase{"hookKeysAreTracedFirst",
                "\x06",
                kDebugKeyTrace,
                {"\rBAUD 115200\r", "\r"},
                "{06}{03}",
                0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(TerminalTest, CtrlRResetsAndIsNotSent) {
    pf.typeKeys("\x12x");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(doDlpTerminal(&comData), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(drv.callsOf("FT_SetBitMode").empty()) << "the reset drives the pins";
    std::vector<std::string> w = writes();
    // back() needs at least one write, so an empty list must stop the test here.
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), "x") << "the next key goes out after the reset";
    for (const std::string& s : w) EXPECT_NE(s, "\x12");
}

TEST_F(TerminalTest, CtrlLWithLoadFileRunsTheProgrammerAndIsNotSent) {
    const std::string image = testutil::scratchPath("image.bin");
    testutil::writeFile(image, std::string(1024, '\x5a'));
    // The pointer alone is stored, so image has to outlive the run.
    loadFileName = image.c_str();
    pf.typeKeys("\x0cx");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(doDlpTerminal(&comData), 0);
    ::testing::internal::GetCapturedStdout();
    // The run begins by switching the port to 8E1.
    bool evenParity = false;
    // One call with even parity is enough, and a later call with another parity does not undo the
    // finding.
    for (const fake::Call& c : drv.callsOf("FT_SetDataCharacteristics"))
        evenParity = evenParity || c.args.at(2) == FT_PARITY_EVEN;
    EXPECT_TRUE(evenParity);
    std::vector<std::string> w = writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), "x") << "the loop reads on after the run, whatever its result";
    for (const std::string& s : w) EXPECT_NE(s, "\x0c");
}

// The write of 'a' fails, the loop ends, and 'b' stays in the script. The result is still 0, so
// the message, not the result, tells this end from a normal quit.
TEST_F(TerminalTest, FailedWriteEndsWithZeroAndReadsNoMore) {
    drv.failNext(fake::Fn::Write, FT_IO_ERROR);
    pf.typeKeys("ab");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(console,
              "*** Failed to write to FTDI! (4) ***\n\n*** Error sending byte to serial port!\n");
    EXPECT_EQ(pf.readsLeft(), 1u);
}

TEST_F(TerminalTest, ShortWriteEndsTheTerminalToo) {
    // A write that takes fewer bytes than asked, here 0 of 1, ends the loop like a refused one.
    // The test looks for the closing message and leaves open what is printed around it.
    drv.shortWriteNext(0);
    pf.typeKeys("ab");
    EXPECT_EQ(run(), 0);
    EXPECT_NE(console.find("\n*** Error sending byte to serial port!\n"), std::string::npos);
    EXPECT_EQ(pf.readsLeft(), 1u);
}

// Zero-byte reads, with and without a control event behind them.
struct ZeroCase {
    const char* name;
    void (*script)(Platform&);
    std::int32_t quitBefore;     // quitFlag as a close event left it earlier
    std::int32_t handledBefore;  // eventHandled as a Ctrl-Break left it earlier
    std::string console;
    std::vector<std::string> writes;
    std::size_t pauses;  // 200 ms waits
    std::size_t readsLeft;
};

void PrintTo(const ZeroCase& c, std::ostream* os) {
    *os << c.name;
}

class TerminalZeroReadTest : public TerminalTest, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(TerminalZeroReadTest, PauseMessageAndEnd) {
    const ZeroCase& c = GetParam();
    // Both flags are set after SetUp cleared them and before the run, so a case can begin with an
    // event that came earlier.
    quitFlag.store(c.quitBefore);
    eventHandled.store(c.handledBefore);
    c.script(pf);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(writes(), c.writes);
    std::size_t pauses = 0;
    for (const fake::Call& c2 : drv.callsOf("Sleep")) pauses += c2.args.at(0) == 200 ? 1 : 0;
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(drv.callsOf("Sleep").size(), c.pauses) << "no other wait in the key loop";
    EXPECT_EQ(pf.readsLeft(), c.readsLeft);
}

const std::string kZeroBytes = "\n*** returned zero bytes! ***\n";

// A zero-byte read costs a 200 ms pause, and the flags decide the rest: a set quitFlag ends the
// loop without the zero-bytes message, a set eventHandled alone suppresses that message once, and
// with neither the message appears and reading goes on.
INSTANTIATE_TEST_SUITE_P(ZeroReads, TerminalZeroReadTest,
                         ::testing::Values(ZeroCase{"unexplainedIsReportedAndTheLoopGoesOn",
                                                    [](Platform& p) {
                                                        p.zeroRead();
                                                        p.typeKeys("a");
                                                    },
                                                    0,
                                                    0,
                                                    kZeroBytes,
                                                    {"a"},
                                                    1,
                                                    0},
                                           ZeroCase{"ctrlBreakEndsSilently",
                                                    [](Platform& p) {
                                                        // The fake runs the installed handler and then
                                                        // returns zero bytes. Ctrl-Break sets both flags and
                                                        // prints nothing, so the loop ends with 'a' unread.
                                                        p.controlEvent(kCtrlBreakEvent);
                                                        p.typeKeys("a");
                                                    },
                                                    0,
                                                    0,
                                                    "",
                                                    {},
                                                    1,
                                                    1},
                                           ZeroCase{"closeEndsAfterItsMessage",
                                                    [](Platform& p) {
                                                        // The text is the handler's own. quitFlag ends the
                                                        // loop, so kZeroBytes does not follow it.
                                                        p.controlEvent(kCtrlCloseEvent);
                                                        p.typeKeys("a");
                                                    },
                                                    0,
                                                    0,
                                                    "Ctrl-Close event (2)\n\n",
                                                    {},
                                                    1,
                                                    1},
                                           ZeroCase{"ctrlCEventDoesNotEnd",
                                                    [](Platform& p) {
                                                        // The handler sets neither flag for Ctrl-C, so the
                                                        // zero-byte read behind it is treated as
                                                        // unexplained.
                                                        p.controlEvent(kCtrlCEvent);
                                                        p.typeKeys("a");
                                                    },
                                                    0,
                                                    0,
                                                    "Ctrl-C event (0)\n\n" + kZeroBytes,
                                                    {"a"},
                                                    1,
                                                    0},
                                           ZeroCase{"handledEventSilencesOneZeroRead",
                                                    [](Platform& p) {
                                                        // eventHandled starts at 1: the first zero-byte read
                                                        // uses it up silently, the second is reported, and
                                                        // both pause, which makes 2.
                                                        p.zeroRead();
                                                        p.zeroRead();
                                                    },
                                                    0,
                                                    1,
                                                    kZeroBytes,
                                                    {},
                                                    2,
                                                    0},
                                           ZeroCase{"quitFlagIsNoticedOnlyAtAZeroRead",
                                                    [](Platform& p) {
                                                        // quitFlag is set from the start, yet 'a' and 'b'
                                                        // are sent, because a read that brings a key does
                                                        // not look at it. The zero-byte read then ends the
                                                        // loop and leaves 'c'.
                                                        p.typeKeys("ab");
                                                        p.zeroRead();
                                                        p.typeKeys("c");
                                                    },
                                                    1,
                                                    0,
                                                    "",
                                                    {"a", "b"},
                                                    1,
                                                    1}),
                         [](const ::testing::TestParamInfo<ZeroCase>& info) {
                             return std::string(info.param.name);
                         });

// CtrlHandler, event by event. Beeps show in the console as <Beep Hz ms>
// where they came.
struct EventCase {
    std::uint32_t event;
    int result;
    std::string console;
    std::int32_t quit;
    std::int32_t handled;
    std::vector<std::string> beeps;
    // False makes no claim about the disk; the test then skips that check.
    bool logWrittenOut;
};

class CtrlHandlerTest : public TerminalTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(CtrlHandlerTest, Table) {
    const EventCase& c = GetParam();
    const std::string log = testutil::scratchPath("event-" + std::to_string(c.event) + ".log");
    ASSERT_EQ(LogFileSetup(log.c_str()), 0);
    // Something must be waiting in the log for the flush check to mean anything. Written before
    // the capture starts, it stays out of the compared output.
    logPrintf("before the event\n");
    // Beeps go into the same output as the messages, which makes their order visible: Ctrl-C
    // prints and then beeps, while close, logoff and shutdown beep first.
    pf.markBeeps(true);
    ::testing::internal::CaptureStdout();
    const int result = CtrlHandler(c.event);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(out, c.console);
    EXPECT_EQ(quitFlag.load(), c.quit);
    EXPECT_EQ(eventHandled.load(), c.handled);
    EXPECT_EQ(pf.eventsStartingWith("Beep"), c.beeps);
    // The system ends the process after these events without the normal
    // exit: what the log holds must be on disk already.
    const std::string onDisk = testutil::readFile(log);
    if (c.logWrittenOut) {
        EXPECT_EQ(onDisk, "before the event\r\n");
    }
    LogFileClose();
    EXPECT_EQ(testutil::readFile(log), "before the event\r\n")
        << "the handler's messages do not go to the log";
}

// Events 0, 1 and 2 return 1, the others here 0. Ctrl-Break is the one that sets eventHandled. It
// sets quitFlag too, as do close, logoff and shutdown, and those three must also flush the log.
// The unknown numbers print a line without a beep and leave both flags alone.
INSTANTIATE_TEST_SUITE_P(
    Events, CtrlHandlerTest,
    ::testing::Values(
        EventCase{0, 1, "Ctrl-C event (0)\n\n<Beep 750 300>", 0, 0, {"Beep 750 300"}, false},
        EventCase{1, 1, "", 1, 1, {}, false},
        EventCase{2, 1, "<Beep 600 200>Ctrl-Close event (2)\n\n", 1, 0, {"Beep 600 200"}, true},
        EventCase{5, 0, "<Beep 1000 200>Ctrl-Logoff event (5)\n\n", 1, 0, {"Beep 1000 200"}, true},
        EventCase{6, 0, "<Beep 750 500>Ctrl-Shutdown event (6)\n\n", 1, 0, {"Beep 750 500"}, true},
        EventCase{3, 0, "Unknown event (3)\n\n", 0, 0, {}, false},
        EventCase{4, 0, "Unknown event (4)\n\n", 0, 0, {}, false},
        EventCase{7, 0, "Unknown event (7)\n\n", 0, 0, {}, false}),
    [](const ::testing::TestParamInfo<EventCase>& info) {
        return "event" + std::to_string(info.param.event);
    });

// A close or shutdown event may come while main closes the log down, and a
// second event after it: the handler's flush must neither meet the close nor
// touch the freed stream (ThreadSanitizer sees the overlap in any round), and
// nothing written before the close is lost.
TEST_F(TerminalTest, CloseEventsDuringCloseDownNeverMeetTheClosingLog) {
    // The same file is opened in each round and the expected text holds one chunk per round, so
    // the test rests on LogFileSetup appending.
    const std::string log = testutil::scratchPath("close-during-close-down.log");
    constexpr int kRounds = 200;
    const std::uint8_t chunk[] = {'e', 'c', 'h', 'o', '\r', '\n'};
    ::testing::internal::CaptureStdout();
    for (int round = 0; round < kRounds; ++round) {
        // Comes before the thread starts: a fatal failure returns from the test, and destroying a
        // thread that has not been joined would end the process.
        ASSERT_EQ(LogFileSetup(log.c_str()), 0);
        // The two events run one after the other on their own thread. Where they fall relative to
        // the write and the close is left to the scheduler, and repeating the round gives
        // different overlaps a chance to occur.
        std::thread events([] {
            CtrlHandler(kCtrlCloseEvent);
            CtrlHandler(kCtrlShutdownEvent);
        });
        logFwrite(chunk, sizeof chunk);
        LogFileClose();
        // Joined before the next round opens the log, so no event of this round reaches the next
        // one's stream.
        events.join();
    }
    ::testing::internal::GetCapturedStdout();
    std::string expected;
    for (int round = 0; round < kRounds; ++round) expected += "echo\r\n";
    // Compared with == so that a failure does not print two texts of about 1200 bytes, 200 rounds
    // of 6.
    EXPECT_TRUE(testutil::readFile(log) == expected) << "every round's chunk is in the log";
}

}  // namespace
