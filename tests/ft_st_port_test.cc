// Device opening and configuration, baud control, the transmit queue and the
// receive step, against the scripted driver.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "call_log.h"
#include "comdata.h"
#include "comio.h"
#include "fake_d2xx.h"
#include "ft_st_port.h"
#include "logfile.h"
#include "test_util.h"

namespace {

using fake::Bytes;
using fake::Driver;

// Runs the port code against a scripted driver that records the calls it gets, and compares that
// record, the console text and the fields of comData with what is expected. comData, ftHandle,
// debugFlags and the driver are shared by the whole process, so SetUp returns them to a closed,
// idle port before a test starts. Tests of opening attach devices first and then search for them;
// tests of the queue and the receive step start from a port that is already open, with an empty
// call record. The close-down tests add a second thread, because CommClose blocks until the
// receive step lets go.
class PortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Driver::get().reset();
        // A step of an earlier test may have left its chunk unhanded.
        comData.rxStepState.store(kRxIdle);
        // CommClose waits while a receive step holds its state, so the idle store has to come
        // first: no other thread is left here to release it. Driver calls made by this close are
        // dropped by clearCalls at the end.
        CommClose(&comData);
        comData.txCount = 0;
        comData.rxPause.store(0);
        comData.baudRate = 0;
        debugFlags = 0;
        LogFileClose();
        Driver::get().clearCalls();
    }
    void TearDown() override { LogFileClose(); }

    // With the three selectors null, the search is left with the devDesc description list. Returns
    // OpenFtCom's result: 0 when a device was opened and configured, 1 when none was.
    int openDefault(std::uint32_t baud = 9600) {
        return OpenFtCom(&comData, baud, nullptr, nullptr, nullptr, devDesc);
    }

    Driver& drv = Driver::get();
};

// The port's writes are the terminal's text: their counts tell the steps apart.
std::vector<std::string> describeAll(const std::vector<fake::Call>& calls) {
    return calllog::describeAll(calls, calllog::WriteDetail::Count);
}

TEST_F(PortTest, OpenConfiguresTheTerminalSettingsInOrder) {
    drv.addDevice("SN1", "Terix USB UART");
    ASSERT_EQ(openDefault(19200), 0);
    // The 2 opens by description, 8 0 0 is 8N1, the time-outs are 5 ms for reading and 1000 ms for
    // writing, and purge mask 3 covers both directions.
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"FT_OpenEx 2 'Terix USB UART'", "FT_SetLatencyTimer 2",
                                        "FT_SetBaudRate 19200", "FT_SetDataCharacteristics 8 0 0",
                                        "FT_SetTimeouts 5 1000", "FT_Purge 3"}));
    EXPECT_EQ(comData.isOpen, 1);
    EXPECT_EQ(comData.baudRate, 19200u);
    EXPECT_EQ(ftStartSerialBaud, 19200u);
    EXPECT_NE(ftHandle, nullptr);
    // The open handle is held in three places: ftHandle, ioHandle and closeHandle. Close-down has
    // to clear them, and a flush checks ioHandle on its own.
    EXPECT_EQ(comData.ioHandle.load(), ftHandle);
    EXPECT_EQ(comData.closeHandle, ftHandle);
}

TEST_F(PortTest, DefaultListIsTriedInItsOrder) {
    drv.addDevice("A", "FT232R USB UART");
    // Attached in the reverse of the list's order, so a search that followed the order of
    // attachment would open the FT232R first and fail the test.
    drv.addDevice("B", "Terix USB UART");
    ASSERT_EQ(openDefault(), 0);
    auto opens = drv.callsOf("FT_OpenEx");
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].text, "Terix USB UART");
}

TEST_F(PortTest, WholeListTriedWhenNothingIsAttached) {
    ::testing::internal::CaptureStdout();
    // A search that finds nothing returns 1 after one open attempt for each of the five
    // descriptions, and leaves the port marked closed.
    EXPECT_EQ(openDefault(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no message of its own";
    std::vector<std::string> tried;
    for (const auto& c : drv.callsOf("FT_OpenEx")) tried.push_back(c.text);
    EXPECT_EQ(tried, (std::vector<std::string>{"Terix USB UART", "FT232R USB UART", "UM232H",
                                               "Dual RS232 A", "Dual RS232 B"}));
    EXPECT_EQ(comData.isOpen, 0);
}

TEST_F(PortTest, SerialListBeforeDescriptionList) {
    const char* const serials[] = {"S1", "S2", nullptr};
    drv.addDevice("S2", "whatever");
    ASSERT_EQ(OpenFtCom(&comData, 9600, nullptr, nullptr, serials, devDesc), 0);
    auto opens = drv.callsOf("FT_OpenEx");
    // S1 fails and S2 succeeds, which makes two opens. A third would mean that the search went on
    // into the description list after a device had been found.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].text, "S2");
    EXPECT_EQ(opens[1].args[0], FT_OPEN_BY_SERIAL_NUMBER);
}

// One refused driver call and the exact console text it must produce.
struct StepFailure {
    fake::Fn fn;
    std::string message;
};

class PortStepFailureTest : public PortTest, public ::testing::WithParamInterface<StepFailure> {};

// A refused configuration step prints its message, closes the device again
// and lets the search go on with the next description.
TEST_P(PortStepFailureTest, ClosesAndTriesTheNextCandidate) {
    drv.addDevice("A", "Terix USB UART");
    drv.addDevice("B", "FT232R USB UART");
    // The failure hits one call, the one for the first device. The same step succeeds for the
    // second device, so the open as a whole still returns 0.
    drv.failNext(GetParam().fn, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(openDefault(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().message);
    auto opens = drv.callsOf("FT_OpenEx");
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].text, "FT232R USB UART");
    auto names = drv.callNames();
    auto closeAt = std::find(names.begin(), names.end(), "FT_Close");
    // The search starts at the close, so the first device's own open does not count. Without a
    // close, closeAt is the end and both expectations fail.
    auto secondOpenAt = std::find(closeAt, names.end(), "FT_OpenEx");
    EXPECT_NE(closeAt, names.end()) << "the half-configured device is closed";
    EXPECT_NE(secondOpenAt, names.end()) << "before the next one is opened";
}

// The cases follow the order in which opening runs its steps, so each later one also shows that
// the earlier steps do not prevent the clean-up. The purge message alone carries the status:
// FT_IO_ERROR is 4.
INSTANTIATE_TEST_SUITE_P(
    Open, PortStepFailureTest,
    ::testing::Values(StepFailure{fake::Fn::SetLatencyTimer,
                                  "*** Failed to set latency timer ***\n"},
                      StepFailure{fake::Fn::SetBaudRate, "*** Failed to set baud rate ***\n"},
                      StepFailure{fake::Fn::SetDataCharacteristics, "*** Failed to set 8N1 ***\n"},
                      StepFailure{fake::Fn::SetTimeouts, "*** Failed to set timeouts ***\n"},
                      StepFailure{fake::Fn::Purge, "**** Unable to purge FT device! (4)\n"}));

TEST_F(PortTest, SerialNumberFailureDoesNotTryTheList) {
    // This device would be found through devDesc. It stays unopened, since a serial number given
    // by the caller excludes any fallback to the lists.
    drv.addDevice("A", "Terix USB UART");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(OpenFtCom(&comData, 9600, "XYZ", nullptr, nullptr, devDesc), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "*** Can't open serial number XYZ ***\n");
    EXPECT_EQ(drv.callsOf("FT_OpenEx").size(), 1u);
}

TEST_F(PortTest, BaudChangeAnnouncesAtTheOldRateThenSendsCrAtTheNew) {
    drv.addDevice("A", "Terix USB UART");
    ASSERT_EQ(openDefault(), 0);
    drv.clearCalls();
    EXPECT_EQ(ftPortChangeBaud(&comData, 115200, "\rBAUD 115200\r"), 0);
    EXPECT_EQ(ftPortRestoreBaud(&comData), 0);
    auto calls = drv.calls();
    // The announcement is 13 bytes: 11 characters between two CRs. The pause after it lies before
    // the rate switch, so the text has time to leave at the old rate. Restoring sends no
    // announcement, just the switch, a pause and the CR.
    EXPECT_EQ(
        describeAll(calls),
        (std::vector<std::string>{"FT_Write 13", "Sleep 100", "FT_SetBaudRate 115200", "Sleep 100",
                                  "FT_Write 1", "FT_SetBaudRate 9600", "Sleep 100", "FT_Write 1"}));
    EXPECT_EQ(calls[0].data,
              Bytes({'\r', 'B', 'A', 'U', 'D', ' ', '1', '1', '5', '2', '0', '0', '\r'}));
    // Index 4 is the lone CR after the switch to 115200, following the announcement, a pause, the
    // switch and a second pause.
    EXPECT_EQ(calls[4].data, Bytes({'\r'}));
    EXPECT_EQ(comData.baudRate, 9600u);
    // The change to 115200 must not overwrite the start rate; both fields hold 9600 again after
    // the restore.
    EXPECT_EQ(ftStartSerialBaud, 9600u);
}

TEST_F(PortTest, RefusedRateKeepsTheOldOneAfterTheAnnouncement) {
    drv.addDevice("A", "Terix USB UART");
    ASSERT_EQ(openDefault(), 0);
    drv.clearCalls();
    drv.failNext(fake::Fn::SetBaudRate, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ftPortChangeBaud(&comData, 115200, "\rBAUD 115200\r"), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "*** Failed to set baud rate ***\n");
    EXPECT_EQ(comData.baudRate, 9600u);
    // The announcement has already gone out when the driver refuses the rate. No CR follows, and
    // comData.baudRate keeps 9600, the rate still in force.
    EXPECT_EQ(drv.written(),
              Bytes({'\r', 'B', 'A', 'U', 'D', ' ', '1', '1', '5', '2', '0', '0', '\r'}));
}

class TxQueueTest : public PortTest {
  protected:
    void SetUp() override {
        // The base set-up must run first: it resets the driver and closes the port, which would
        // undo the open below.
        PortTest::SetUp();
        drv.addDevice("A", "Terix USB UART");
        ASSERT_EQ(openDefault(), 0);
        drv.clearCalls();
    }
};

TEST_F(TxQueueTest, FullQueueIsWrittenInOnePieceBeforeTheNextByte) {
    // The values 0 to 511 fill the queue without a write. Queuing the 513th byte, value 512, first
    // writes out the 512 waiting ones, and the last of those is 511, or 0x1FF, cut to 0xFF.
    for (int i = 0; i < 513; ++i) CommSendRawByte(&comData, i);
    auto writes = drv.callsOf("FT_Write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].data.size(), 512u);
    EXPECT_EQ(writes[0].data[511], 0xFF);
    EXPECT_EQ(comData.txCount, 1u);
    EXPECT_EQ(comData.txBuf[0], 0x00) << "513th byte, 0x200, queued as its low 8 bits";
}

TEST_F(TxQueueTest, EmptyFlushMakesNoCallEvenWhenClosed) {
    CommClose(&comData);
    drv.clearCalls();
    // An empty queue gives 0 before the port's state matters; with a byte queued, the same closed
    // port gives -1.
    EXPECT_EQ(CommFlushTx(&comData), 0);
    EXPECT_TRUE(drv.calls().empty());
}

TEST_F(TxQueueTest, FlushOnClosedPortIsSilentAndEmptiesTheQueue) {
    CommClose(&comData);
    drv.clearCalls();
    CommSendRawByte(&comData, 'a');
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CommFlushTx(&comData), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The byte is discarded along with the failure, so it cannot go out after a later open.
    EXPECT_EQ(comData.txCount, 0u);
    EXPECT_TRUE(drv.calls().empty());
}

TEST_F(TxQueueTest, FlushWithoutHandleIsAnIllegalState) {
    // isOpen stays 1 while the handle is gone, a contradiction that a normal close does not leave
    // behind. The flush reports it and marks the port closed.
    comData.ioHandle.store(nullptr);
    CommSendRawByte(&comData, 'a');
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CommFlushTx(&comData), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "*** Illegal state on port ***\n");
    EXPECT_EQ(comData.isOpen, 0);
    EXPECT_EQ(comData.txCount, 0u);
}

struct WriteFailure {
    const char* name;
    FT_STATUS status;  // FT_OK: a short write of 3
    std::string message;
};

class TxWriteFailureTest : public TxQueueTest,
                           public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(TxWriteFailureTest, ReportsAndDropsTheQueue) {
    // FT_OK cannot be scripted as a refusal, so it selects the other failure: the driver reports
    // success but takes 3 of the 5 bytes, which the message shows as 0: 5-->3.
    if (GetParam().status == FT_OK) {
        drv.shortWriteNext(3);
    } else {
        drv.failNext(fake::Fn::Write, GetParam().status);
    }
    for (char c : std::string("hello")) CommSendRawByte(&comData, c);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CommFlushTx(&comData), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().message);
    EXPECT_EQ(comData.txCount, 0u);
    EXPECT_EQ(drv.callsOf("FT_Write").size(), 1u) << "the rest is not sent again";
}

INSTANTIATE_TEST_SUITE_P(
    Flush, TxWriteFailureTest,
    ::testing::Values(WriteFailure{"refused", FT_IO_ERROR,
                                   "*** Failed to write to FTDI! (4) ***\n"},
                      WriteFailure{"short", FT_OK,
                                   "*** Failed to write all bytes to the FTDI! (0: 5-->3) ***\n"}),
    [](const ::testing::TestParamInfo<WriteFailure>& info) {
        // The name becomes the last part of the test's name, so it must be unique in the list and
        // made of letters, digits or underscores.
        return std::string(info.param.name);
    });

TEST_F(TxQueueTest, TraceShowsEachQueuedByteOnConsoleAndLog) {
    const std::string log = testutil::scratchPath("trace.log");
    ASSERT_EQ(LogFileSetup(log.c_str()), 0);
    debugFlags = kDebugTxTrace;
    ::testing::internal::CaptureStdout();
    CommSendRawByte(&comData, '\r');
    CommSendRawByte(&comData, 0x1C2);
    // The trace appears when a byte is queued, with no flush needed. It prints lower-case hex
    // without padding, so CR is d, and it shows the value as passed: 1c2, although the queue keeps
    // the low 8 bits.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "<d><1c2>");
    LogFileClose();
    EXPECT_EQ(testutil::readFile(log), "<d><1c2>");
}

TEST_F(TxQueueTest, ReceiveStepWaitsThenReadsWhatArrived) {
    drv.queueRx({'o', 'k'}, 30);
    std::uint8_t buf[kRxBufSize];
    // A start value no step here would return, so a step that left count unset would be noticed.
    FT_DWORD count = 99;
    const std::uint64_t start = drv.now();
    EXPECT_EQ(ReadFromComPort(&comData, buf, kRxBufSize, &count), 1);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(buf, buf + 2), "ok");
    EXPECT_EQ(describeAll(drv.calls()), (std::vector<std::string>{"Sleep 60", "FT_Read 8192"}));
    // The read asks for 8192 bytes and gets 2, so it runs its full time-out: 60 + 5 = 65 ms on the
    // driver's clock.
    EXPECT_EQ(drv.now() - start, 65u) << "the poll pause plus the 5 ms read time-out";
}

TEST_F(TxQueueTest, PausedReceiveStepMakesNoDriverCall) {
    drv.queueRx({'x'});
    comData.rxPause.store(1);
    std::uint8_t buf[16];
    FT_DWORD count = 99;
    // The result 1 tells the receive thread to carry on, and a count of 0 that there is nothing to
    // hand on. The byte stays in the driver for a step after the pause ends.
    EXPECT_EQ(ReadFromComPort(&comData, buf, sizeof buf, &count), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(describeAll(drv.calls()), (std::vector<std::string>{"Sleep 60"}));
    EXPECT_EQ(drv.rxPending(), 1u);
}

TEST_F(TxQueueTest, ReceiveStepGoesOnAfterAReadFailureAndStopsAfterClose) {
    std::uint8_t buf[16];
    FT_DWORD count = 99;
    drv.failNext(fake::Fn::Read, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    // A failed read is not the end of receiving: the step returns 1 with no bytes, after an extra
    // pause of 1000 ms. Only the closed port below gives 0.
    EXPECT_EQ(ReadFromComPort(&comData, buf, sizeof buf, &count), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\n*** Failed to read from FTDI! (4) Receiving goes on. ***\n");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(describeAll(drv.calls()),
              (std::vector<std::string>{"Sleep 60", "FT_Read 16", "Sleep 1000"}));
    EXPECT_EQ(comData.rxStepState.load(), kRxIdle) << "close-down need not wait for the pause";
    CommClose(&comData);
    drv.clearCalls();
    EXPECT_EQ(ReadFromComPort(&comData, buf, sizeof buf, &count), 0);
    EXPECT_EQ(drv.callsOf("FT_Read").size(), 0u);
}

// CommClose must not close the device under a read that is still inside the
// driver; the read's thread is simulated by holding the handshake word.
TEST_F(TxQueueTest, CloseWaitsForTheReadInTheDriver) {
    comData.rxStepState.store(kRxBusy);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        CommClose(&comData);
        closed = true;
    });
    while (drv.callsOf("Sleep").size() < 5) std::this_thread::yield();
    // The record was empty before the closer started, so the five sleeps are its own: it has
    // polled the state repeatedly and still not closed the device.
    EXPECT_FALSE(closed.load());
    EXPECT_TRUE(drv.callsOf("FT_Close").empty());
    // The release must come before the join, which would otherwise wait forever for a thread that
    // is itself waiting.
    comData.rxStepState.store(kRxIdle);
    closer.join();
    EXPECT_EQ(drv.callsOf("FT_Close").size(), 1u);
    EXPECT_EQ(ftHandle, nullptr);
    EXPECT_EQ(comData.closeHandle, nullptr);
    EXPECT_EQ(comData.rxStepState.load(), kRxClosed);
}

// Nor may close-down (and the log's close after it) overtake the chunk that
// a read brought: the receive thread is done with it only when it asks for
// its next step, which then ends the thread.
TEST_F(TxQueueTest, CloseWaitsUntilTheLastChunkIsHandedOn) {
    drv.queueRx({'x', 'y'});
    std::uint8_t buf[16];
    FT_DWORD count = 0;
    ASSERT_EQ(ReadFromComPort(&comData, buf, sizeof buf, &count), 1);
    ASSERT_EQ(count, 2u);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        CommClose(&comData);
        closed = true;
    });
    while (drv.callsOf("Sleep").size() < 6) std::this_thread::yield();
    // One of the six sleeps is the poll pause of the read step above, so the closer has polled
    // five times by now.
    EXPECT_FALSE(closed.load()) << "the chunk is still being handed on";
    // Asking for the next step gives the chunk back. The step finds the port closing and returns
    // 0, and the closer can finish.
    EXPECT_EQ(ReadFromComPort(&comData, buf, sizeof buf, &count), 0);
    closer.join();
    EXPECT_EQ(drv.callsOf("FT_Read").size(), 1u) << "no read after the close";
    EXPECT_EQ(drv.callsOf("FT_Close").size(), 1u);
}

// A step that brought nothing leaves nothing to wait for.
TEST_F(TxQueueTest, EmptyStepDoesNotHoldCloseDown) {
    std::uint8_t buf[16];
    FT_DWORD count = 99;
    ASSERT_EQ(ReadFromComPort(&comData, buf, sizeof buf, &count), 1);
    ASSERT_EQ(count, 0u);
    // This runs on the test's own thread: if the empty step still held the state, nothing could
    // release it and the call would never return.
    CommClose(&comData);
    EXPECT_EQ(drv.callsOf("FT_Close").size(), 1u);
}

}  // namespace
