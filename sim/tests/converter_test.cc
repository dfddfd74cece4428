// The converter's D2XX contract and the line between it and the processor.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "line.h"

namespace {

using simtest::Bytes;
using simtest::Host;

// GoogleTest builds a new fixture for every TEST_F, so each test starts with its own Host and a
// device that is still closed. Time comes from nowUs(), and tests compare it for equality, which
// works only because waiting moves the clock by exactly the time waited.
class Converter : public ::testing::Test {
  protected:
    Converter() : h(simtest::virtualConfig()) {}
    Host h;
};

TEST_F(Converter, OpensBySerialOrDescriptionOnlyOnce) {
    // Four near misses: a serial one digit off, each name passed with the other kind's flag, and a
    // foreign description. None may open the device, or the first real open below would be
    // refused.
    EXPECT_EQ(h.inst->open("TX4180S2", FT_OPEN_BY_SERIAL_NUMBER), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(h.inst->open("Terix USB UART", FT_OPEN_BY_SERIAL_NUMBER), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(h.inst->open("TX4180S1", FT_OPEN_BY_DESCRIPTION), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(h.inst->open("FT232R USB UART", FT_OPEN_BY_DESCRIPTION), FT_DEVICE_NOT_FOUND);
    ASSERT_EQ(h.inst->open("Terix USB UART", FT_OPEN_BY_DESCRIPTION), FT_OK);
    // Serial and description lead to the same device, so an open under one name blocks the other.
    // Only failure is required here, not a particular status.
    EXPECT_NE(h.inst->open("TX4180S1", FT_OPEN_BY_SERIAL_NUMBER), FT_OK);
    EXPECT_EQ(h.inst->close(), FT_OK);
    EXPECT_EQ(h.inst->open("TX4180S1", FT_OPEN_BY_SERIAL_NUMBER), FT_OK);
}

TEST_F(Converter, CallsOnAClosedDeviceFail) {
    Bytes b(4);
    FT_DWORD n = 0;
    EXPECT_EQ(h.inst->read(b.data(), 4, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(h.inst->write(b.data(), 4, &n), FT_INVALID_HANDLE);
    // 9600 is a valid rate, so the status can only come from the device being closed.
    EXPECT_EQ(h.inst->setBaudRate(9600), FT_INVALID_HANDLE);
}

TEST_F(Converter, DeviceInfo) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    FT_DWORD type = 0, id = 0;
    char serial[64] = {}, description[64] = {};
    ASSERT_EQ(h.inst->getDeviceInfo(&type, &id, serial, description), FT_OK);
    EXPECT_STREQ(serial, "TX4180S1");
    EXPECT_EQ(std::strlen(serial), 8u);
    EXPECT_STREQ(description, "Terix USB UART");
    // The ID holds the USB vendor 0x0403 in the high half and the product 0x6001 in the low half.
    EXPECT_EQ(id, 0x04036001u);
    EXPECT_NE(type, 0u);
}

TEST_F(Converter, ReadWaitsForTheTimeOutAndReturnsWhatCame) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.inst->setTimeouts(200, 1000);
    std::uint64_t before = h.inst->nowUs();
    EXPECT_TRUE(h.read(10).empty());
    // An empty read lasts the whole read time-out: 200 ms is exactly 200000 us.
    EXPECT_EQ(h.inst->nowUs() - before, 200000u);
    // In bit-bang, three writes queue three samples: asking for 2 returns
    // at once, asking for 5 returns the last one after the time-out.
    h.inst->setBitMode(0x01, FT_BITMODE_SYNC_BITBANG);
    h.write(Bytes{1, 0, 1});
    before = h.inst->nowUs();
    EXPECT_EQ(h.read(2).size(), 2u);
    EXPECT_LT(h.inst->nowUs() - before, 5000u);  // the latency timer, 2 ms
    // The start is taken again so that the second wait is measured alone. One of three samples is
    // left, the other four never come, and the read therefore runs the full 200 ms before it
    // returns that one.
    before = h.inst->nowUs();
    EXPECT_EQ(h.read(5).size(), 1u);
    EXPECT_EQ(h.inst->nowUs() - before, 200000u);
}

TEST_F(Converter, OneSampleBytePerByteWrittenInBitBang) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    // Only the low four pins are outputs, so the comparison below masks both sides with 0x0F.
    h.inst->setBitMode(0x0F, FT_BITMODE_SYNC_BITBANG);
    Bytes values;
    for (int i = 0; i < 100; ++i) values.push_back(static_cast<std::uint8_t>(i));
    h.write(values);
    Bytes samples = h.readFor(50);
    // This must stop the test on a mismatch: with more samples than values, values[i - 1] in the
    // loop would run past the end. The loop starts at 1 because sample 0 shows the pins before the
    // first byte. For example, sample 17 follows byte 16 (0x10), so its low four bits are 0.
    ASSERT_EQ(samples.size(), values.size());
    // Each sample shows the outputs of the byte before it.
    for (std::size_t i = 1; i < samples.size(); ++i)
        EXPECT_EQ(samples[i] & 0x0F, values[i - 1] & 0x0F) << i;
    h.inst->setBitMode(0, FT_BITMODE_RESET);
    h.write(Bytes{1, 2, 3});
    EXPECT_TRUE(h.readFor(50).empty());  // blank flash: no echo, no samples
}

TEST_F(Converter, PurgeEmptiesBothBuffers) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.inst->setBitMode(0x01, FT_BITMODE_SYNC_BITBANG);
    h.write(Bytes{1, 1});
    // The pause gives the first two bytes time to become samples on the receive side. The three
    // bytes written next get no such pause before the purge, so both directions have something to
    // drop.
    h.inst->advanceMs(10);
    h.write(Bytes{1, 1, 1});
    ASSERT_EQ(h.inst->purge(FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    EXPECT_TRUE(h.readFor(50).empty());
}

TEST_F(Converter, WriteTimeOutCutsAWriteThatDoesNotFit) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.inst->setTimeouts(5, 100);
    Bytes big(8000, 'a');
    FT_DWORD written = 0;
    // A write cut by its time-out still returns FT_OK; only the written count tells the caller
    // that bytes were left over.
    ASSERT_EQ(h.inst->write(big.data(), 8000, &written), FT_OK);
    // 4096 bytes fit the buffer; 100 ms at 9600 8N1 send about 96 more.
    EXPECT_GT(written, 4096u);
    // About 4096 + 96 = 4192 bytes are expected. The bound leaves some slack but still rules out a
    // write that waits until all 8000 are taken.
    EXPECT_LT(written, 4300u);
}

TEST_F(Converter, UnsupportedSettingsAreRefused) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    // Each call has one unsupported argument: seven data bits here, then two stop bits, then bit
    // mode 0x01. A zero rate has a status of its own.
    EXPECT_EQ(h.inst->setDataCharacteristics(7, 0, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(h.inst->setDataCharacteristics(8, 2, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(h.inst->setBitMode(0xFF, 0x01), FT_INVALID_PARAMETER);
    EXPECT_EQ(h.inst->setBaudRate(0), FT_INVALID_BAUD_RATE);
}

// What 4180sim --pty passes on: each answer 1 ms (the latency timer) after
// it has come, not when a buffer is full or the read time-out has passed.
TEST_F(Converter, ReadArrivedReturnsAsSoonAsSomethingHasCome) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_TRUE(h.enterLoader());
    h.inst->setLatencyTimer(1);
    h.inst->setTimeouts(20, 1000);
    const std::uint64_t before = h.inst->nowUs();
    h.write(Bytes{0x02, 0xFD});  // Get ID: ACK, 1, 0x04, 0x20, ACK
    // The five bytes follow each other on the wire; each is handed over
    // 1 ms after it came.
    const std::int64_t wire = sim::byteTimeNs({115200, 2});
    Bytes answer;
    std::vector<std::uint64_t> handedAt;
    while (answer.size() < 5) {
        std::uint8_t buffer[4096];
        FT_DWORD got = 0;
        ASSERT_EQ(h.inst->readArrived(buffer, sizeof buffer, &got), FT_OK);
        // Stopping on an empty result also keeps the loop from running forever if the answer ends
        // early.
        ASSERT_GT(got, 0u);
        answer.insert(answer.end(), buffer, buffer + got);
        handedAt.push_back(h.inst->nowUs() - before);
    }
    EXPECT_EQ(answer, (Bytes{0x79, 0x01, 0x04, 0x20, 0x79}));
    // The first byte is readable after two command bytes and one answer byte: 3 * 95486 ns + 1 ms
    // = about 1286 us. The last comes four frames later, at about 1668 us. The 2 us tolerance
    // absorbs rounding to whole microseconds.
    EXPECT_NEAR(static_cast<double>(handedAt.front()), (3 * wire + 1'000'000) / 1000.0, 2.0);
    EXPECT_NEAR(static_cast<double>(handedAt.back()), (7 * wire + 1'000'000) / 1000.0, 2.0);
    // Nothing more: the read time-out.
    std::uint8_t byte = 0;
    // Starts at 1 so that the 0 expected below must have been written by the call.
    FT_DWORD got = 1;
    ASSERT_EQ(h.inst->readArrived(&byte, 1, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_NEAR(static_cast<double>(h.inst->nowUs() - before - handedAt.back()), 20000.0, 2.0);
}

// ---- the special characters ----

// How long after the host's byte starts an acknowledge of the bootloader
// is readable: the host's byte and the answer on the wire at 115200 8E1,
// then the converter's hand-over.
struct EventCase {
    bool enabled;
    std::uint8_t eventChar;
    // Time from the end of the answer on the wire until the read returns: 1 ms if the event
    // character cuts the wait short, otherwise the whole 16 ms latency timer.
    std::int64_t handOverNs;
};

class EventCharacter : public ::testing::TestWithParam<EventCase> {};

// The request is for exactly the 15 bytes of the answer, yet the read returns only when the
// converter hands its buffer over, so the elapsed time shows which rule released it. On the wire 2
// + 15 frames take about 1623 us, which gives about 2623 us with the event character and 17623 us
// without it.
TEST_P(EventCharacter, HandsTheBufferOverWithinOneUsbFrame) {
    Host h(simtest::virtualConfig());
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_TRUE(h.enterLoader());
    h.inst->setLatencyTimer(16);
    ASSERT_EQ(h.inst->setChars(GetParam().eventChar, GetParam().enabled, 0, false), FT_OK);
    const std::int64_t wire = sim::byteTimeNs({115200, 2});
    // Get: ACK, count, version, the commands, ACK. The bytes before the
    // closing ACK come with it.
    const std::uint64_t before = h.inst->nowUs();
    h.write(Bytes{0x00, 0xFF});
    Bytes answer = h.read(15);
    ASSERT_EQ(answer.size(), 15u);
    EXPECT_EQ(answer.back(), 0x79);
    const std::int64_t expected = (2 + 15) * wire + GetParam().handOverNs;
    EXPECT_NEAR(static_cast<double>(h.inst->nowUs() - before), expected / 1000.0, 2.0);
}

// The second case has the right character but switched off. The third is switched on for 0x1F,
// which the answer does not contain, so both must wait for the latency timer.
INSTANTIATE_TEST_SUITE_P(Cases, EventCharacter,
                         ::testing::Values(EventCase{true, 0x79, 1'000'000},
                                           EventCase{false, 0x79, 16'000'000},
                                           EventCase{true, 0x1F, 16'000'000}));

// The setting must not survive a close and a new open. If it did, the answer would be readable
// after about 2.6 ms, well below the 16 ms checked at the end.
TEST(EventCharacter, OpeningTheDeviceTurnsItOff) {
    Host h(simtest::virtualConfig());
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_EQ(h.inst->setChars(0x79, true, 0, false), FT_OK);
    h.inst->close();
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_TRUE(h.enterLoader());
    h.inst->setLatencyTimer(16);
    const std::uint64_t before = h.inst->nowUs();
    h.write(Bytes{0x00, 0xFF});
    EXPECT_EQ(h.read(15).size(), 15u);
    EXPECT_GT(h.inst->nowUs() - before, 16000u);
}

TEST(ErrorCharacter, StandsInForEachFrameWithAParityError) {
    Host h(simtest::virtualConfig());
    h.inst->loadFlash(0, simtest::programImage());
    ASSERT_EQ(h.openTerminal(), FT_OK);
    // The firmware greets at 9600 8N1; the host expects even parity.
    h.inst->setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_EVEN);
    h.reset(false);
    // With no error character set, frames with a parity error are dropped, so the host sees
    // nothing at all.
    EXPECT_TRUE(h.readFor(300).empty());
    ASSERT_EQ(h.inst->setChars(0, false, 0xEE, true), FT_OK);
    // The first greeting has gone by, so a second reset is needed to make the firmware send it
    // again.
    h.reset(false);
    const std::size_t greeting = simtest::kMarker.size() + 8 + 2;
    // Comparing the whole buffer checks the count too: one 0xEE per greeting byte, none missing
    // and none doubled.
    EXPECT_EQ(h.readFor(300), Bytes(greeting, 0xEE));
}

// ---- the line ----

TEST(Line, ByteTimes) {
    EXPECT_EQ(sim::byteTimeNs({9600, 0}), 1041666);
    EXPECT_EQ(sim::byteTimeNs({115200, 2}), 95486);
    EXPECT_EQ(sim::frameBits({115200, 2}), 11);
    EXPECT_EQ(sim::frameBits({115200, sim::kParityNone, 7, 1}), 9);
    EXPECT_EQ(sim::frameBits({115200, sim::kParityMark, 8, 2}), 12);
}

struct Mismatch {
    sim::Framing from, to;
};

class LineMismatch : public ::testing::TestWithParam<Mismatch> {};

// Every byte is lost or garbled, and a lost one is counted as the error the
// receiver would flag.
TEST_P(LineMismatch, NeverDeliversTheByteSent) {
    const Mismatch& m = GetParam();
    for (int b = 0; b < 256; ++b) {
        sim::FrameError why = sim::FrameError::None;
        int got = sim::receiveFrame(static_cast<std::uint8_t>(b), m.from, m.to, true, &why);
        EXPECT_NE(got, b & ((1 << m.from.dataBits) - 1));
        EXPECT_EQ(got < 0, why != sim::FrameError::None) << b;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LineMismatch,
    ::testing::Values(Mismatch{{9600, 0}, {115200, 0}}, Mismatch{{115200, 0}, {9600, 0}},
                      Mismatch{{115200, 2}, {57600, 2}}, Mismatch{{115200, 0}, {115200, 2}},
                      Mismatch{{115200, 2}, {115200, 0}}, Mismatch{{19200, 0}, {9600, 0}},
                      // data bits, mark and space parity against the firmware and the bootloader
                      Mismatch{{9600, 0, 7, 1}, {9600, 0}}, Mismatch{{9600, 0}, {9600, 0, 7, 1}},
                      Mismatch{{9600, 2, 7, 1}, {9600, 2}}, Mismatch{{9600, 3}, {9600, 0}},
                      Mismatch{{9600, 4}, {9600, 2}}, Mismatch{{9600, 3, 8, 2}, {9600, 2}},
                      Mismatch{{9600, 0}, {9600, 4}}));

TEST(Line, MatchingSettingsAndSmallRateErrorsDeliver) {
    for (int b = 0; b < 256; ++b) {
        auto byte = static_cast<std::uint8_t>(b);
        EXPECT_EQ(sim::receiveFrame(byte, {115200, 2}, {115200, 2}, true), b);
        EXPECT_EQ(sim::receiveFrame(byte, {9600, 0}, {9700, 0}, true), b);
        EXPECT_EQ(sim::receiveFrame(byte, {9600, 3}, {9600, 3}, true), b);
        EXPECT_EQ(sim::receiveFrame(byte, {9600, 2, 7, 1}, {9600, 2, 7, 1}, true), b & 0x7F);
        // A receiver checks the first stop bit only: two cost time, not bytes.
        EXPECT_EQ(sim::receiveFrame(byte, {9600, 0, 8, 2}, {9600, 0, 8, 1}, true), b);
        EXPECT_EQ(sim::receiveFrame(byte, {9600, 0, 8, 1}, {9600, 0, 8, 2}, true), b);
        // No parity on a pseudo-terminal: parity is not checked there.
        EXPECT_EQ(sim::receiveFrame(byte, {9600, 0}, {9600, 2}, false), b);
    }
    // Seven data bits into eight: the stop bit reads as the top bit.
    EXPECT_EQ(sim::receiveFrame('A', {9600, 0, 7, 1}, {9600, 0}, true), 'A' | 0x80);
}

TEST_F(Converter, BootloaderLocksTheRateOfTheSyncByte) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_TRUE(h.enterLoader(57600));
    EXPECT_EQ(h.inst->bootloaderBaud(), 57600u);
    EXPECT_EQ(h.command(0x02), (Bytes{0x79, 0x01, 0x04, 0x20, 0x79}));
    // Only the host's side changes. The bootloader stays at the 57600 it measured from the
    // synchronisation byte, so it misreads the command.
    h.inst->setBaudRate(115200);
    Bytes answer = h.command(0x02);
    EXPECT_NE(answer, (Bytes{0x79, 0x01, 0x04, 0x20, 0x79}));
    // Silence and garbage are both acceptable, but the answer must not begin with an acknowledge,
    // which a host would take for success.
    EXPECT_TRUE(answer.empty() || answer[0] != 0x79);
}

// Rate detection covers 1200 to 115200 baud as a converter really makes
// them: an FT232R's divisor gives 115385 for 115200 and 1200 exactly.
TEST(ConverterRates, BootloaderDetectsTheNominalRangeWithinLineTolerance) {
    struct Case {
        std::uint32_t baud;
        bool answered;
    };
    for (Case c : {Case{115385, true}, Case{1200, true}, Case{1180, true}, Case{118500, false},
                   Case{230400, false}, Case{1150, false}}) {
        Host h(simtest::virtualConfig());
        ASSERT_EQ(h.openTerminal(), FT_OK);
        EXPECT_EQ(h.enterLoader(c.baud), c.answered) << c.baud;
        EXPECT_EQ(h.inst->bootloaderBaud(), c.answered ? c.baud : 0u) << c.baud;
    }
}

TEST_F(Converter, SyncWithoutEvenParityIsNotAnswered) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    // The rate is one the bootloader answers at elsewhere, so the missing parity bit is the only
    // thing wrong here.
    h.loaderFraming(115200, FT_PARITY_NONE);
    h.reset(true);
    h.write(Bytes{0x7F});
    EXPECT_TRUE(h.readFor(300).empty());
    // A rate of 0 means that no synchronisation has been accepted.
    EXPECT_EQ(h.inst->bootloaderBaud(), 0u);
}

TEST_F(Converter, FirmwareAtAnotherRateGivesGarbageOrNothing) {
    // Two little-endian words, read as a Cortex-M vector table: initial stack pointer 0x20002000
    // and reset address 0x08000101, whose lowest bit selects Thumb code.
    Bytes image{0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
    h.inst->loadFlash(0, image);
    ASSERT_EQ(h.openTerminal(115200), FT_OK);
    h.reset(false);
    // Discards whatever came after the reset, so that the text below can only stem from the write.
    h.readFor(200);
    h.write("hello");
    std::string got = h.textFor(100);
    EXPECT_EQ(got.find("hello"), std::string::npos);
    // Only the host moves, to the firmware's rate. The exact echo shows that the earlier failure
    // came from the rate and left nothing behind in the buffers.
    h.inst->setBaudRate(9600);
    h.write("hello");
    EXPECT_EQ(h.textFor(100), "hello");
}

// ---- faults ----

TEST(ConverterFaults, RefusedCallsAndShortWrites) {
    sim::Config c = simtest::virtualConfig();
    c.faults.refusals.push_back({"SetBitMode", 0});
    // Write calls are counted from 1, and a refused call counts too: the second is refused, the
    // third takes one byte less, and the fourth is normal again.
    c.faults.refusals.push_back({"Write", 2});
    c.faults.shortWrites.push_back(3);
    Host h(c);
    ASSERT_EQ(h.openTerminal(), FT_OK);
    EXPECT_EQ(h.inst->setBitMode(0x69, FT_BITMODE_SYNC_BITBANG), FT_IO_ERROR);
    EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Halted);  // no reset happened
    Bytes data{1, 2, 3, 4};
    // An unlikely start value, so the 4 checked below must come from the call.
    FT_DWORD written = 99;
    EXPECT_EQ(h.inst->write(data.data(), 4, &written), FT_OK);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(h.inst->write(data.data(), 4, &written), FT_IO_ERROR);
    EXPECT_EQ(h.inst->write(data.data(), 4, &written), FT_OK);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(h.inst->write(data.data(), 4, &written), FT_OK);
    EXPECT_EQ(written, 4u);
}

TEST(ConverterFaults, CorruptedBytesBothWays) {
    sim::Config c = simtest::virtualConfig();
    // Both positions are seen from the host: the second byte it receives and the third it sends.
    // The bytes sent are 0x7F, 0x02, 0xFD, so the complement is hit. The bytes received are 0x79,
    // then the NACK, which arrives as 0x1F ^ 0xFF = 0xE0.
    c.faults.corruptRx.push_back(2);
    c.faults.corruptTx.push_back(3);
    Host h(c);
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.loaderFraming();
    h.reset(true);
    h.write(Bytes{0x7F});  // first byte to reach the processor
    EXPECT_EQ(h.read(1), Bytes{0x79});
    h.write(Bytes{0x02, 0xFD});  // the complement is corrupted: NACK, itself corrupted
    EXPECT_EQ(h.read(1), Bytes{0x1F ^ 0xFF});
    // Each fault strikes once, so the same command now succeeds.
    EXPECT_EQ(h.command(0x02), (Bytes{0x79, 0x01, 0x04, 0x20, 0x79}));
}

// One write of the host to a converter that goes away: what it returns and
// how many bytes it reports.
struct GoneWrite {
    FT_DWORD count;
    FT_STATUS status;
    FT_DWORD written;
};

struct GoneCase {
    const char* label;
    unsigned goneAfter;
    std::vector<GoneWrite> writes;  // the last one reaches the limit
};

class DeviceGone : public ::testing::TestWithParam<GoneCase> {};

// The write that reaches the limit fails with what got through, and every
// call after it fails, a new open included.
TEST_P(DeviceGone, AtTheWriteThatReachesTheLimit) {
    sim::Config c = simtest::virtualConfig();
    c.faults.goneAfter = GetParam().goneAfter;
    Host h(c);
    ASSERT_EQ(h.openTerminal(), FT_OK);
    Bytes data{1, 2, 3, 4};
    for (const GoneWrite& w : GetParam().writes) {
        FT_DWORD written = 0;
        EXPECT_EQ(h.inst->write(data.data(), w.count, &written), w.status);
        EXPECT_EQ(written, w.written);
    }
    FT_DWORD written = 0;
    EXPECT_EQ(h.inst->write(data.data(), 1, &written), FT_IO_ERROR);
    FT_DWORD got = 0;
    EXPECT_EQ(h.inst->read(data.data(), 4, &got), FT_IO_ERROR);
    EXPECT_EQ(h.inst->setBaudRate(9600), FT_IO_ERROR);
    EXPECT_EQ(h.inst->close(), FT_OK);
    EXPECT_EQ(h.inst->open("TX4180S1", FT_OPEN_BY_SERIAL_NUMBER), FT_DEVICE_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(
    ConverterFaults, DeviceGone,
    ::testing::Values(GoneCase{"rightAfterTheNthByte", 4, {{4, FT_IO_ERROR, 4}}},
                      GoneCase{"afterNBytes", 6, {{4, FT_OK, 4}, {4, FT_IO_ERROR, 2}}}),
    [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.label); });

// ---- threads, on the real clock sped up ----

TEST(ConverterThreads, OneThreadReadsWhileAnotherWritesAndReconfigures) {
    sim::Config c;
    // This configuration is not the virtual one the other tests use: simulated time runs on by
    // itself, 50 times as fast as real time.
    c.speed = 50;
    std::string error;
    auto inst = sim::Instrument::create(c, &error);
    ASSERT_NE(inst, nullptr) << error;
    inst->loadFlash(0, Bytes{0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08});
    ASSERT_EQ(inst->open("TX4180S1", FT_OPEN_BY_SERIAL_NUMBER), FT_OK);
    inst->setTimeouts(5, 1000);
    inst->setLatencyTimer(2);
    // Reset into the (silent) program, then let the echo run.
    inst->setBitMode(0x29, FT_BITMODE_SYNC_BITBANG);
    // The second byte takes bits 3 and 5 low and keeps bit 0 high. Bit 6, which the bootloader
    // reset in the driver tests drives high, is not in the mask.
    Bytes pattern{0x29, 0x01};
    FT_DWORD n = 0;
    inst->write(pattern.data(), 2, &n);
    inst->setBitMode(0, FT_BITMODE_RESET);
    // Drops the samples that the two bit-bang bytes produced; they would otherwise stand at the
    // front of the received text.
    inst->purge(FT_PURGE_RX);
    while (inst->firmwareBaud() == 0) std::this_thread::yield();

    std::atomic<bool> stop{false};
    // Only the reader touches this string until it has been joined, so it needs no lock.
    std::string received;
    std::thread reader([&] {
        std::uint8_t buffer[256];
        while (!stop) {
            FT_DWORD got = 0;
            if (inst->read(buffer, sizeof buffer, &got) == FT_OK)
                received.append(reinterpret_cast<char*>(buffer), got);
        }
    });
    std::string sent;
    for (int i = 0; i < 200; ++i) {
        std::string chunk = "line " + std::to_string(i) + "\n";
        FT_DWORD w = 0;
        ASSERT_EQ(inst->write(chunk.data(), static_cast<FT_DWORD>(chunk.size()), &w), FT_OK);
        ASSERT_EQ(w, chunk.size());
        sent += chunk;
        // The latency timer cycles through 2 to 4 ms and the read time-out through 5 to 11 ms
        // while the other thread may be inside a read. No echoed byte may be lost or reordered by
        // that.
        inst->setLatencyTimer(static_cast<std::uint8_t>(2 + i % 3));
        inst->setTimeouts(5 + i % 7, 1000);
    }
    // Wait (simulated time) until the echo has drained.
    inst->advanceMs(sent.size() * 2 + 100);
    stop = true;
    reader.join();
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size();
}

}  // namespace
