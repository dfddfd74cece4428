// The libftdi1 backend's receive buffer through the real libftdi1 on the
// simulated libusb, on a line slowed against real time (kSimSpeed): the
// instrument echoes a stream at line rate while the program reads every 60 ms, as the terminal does; and a
// program that stops reading long enough is told that bytes were lost.
// Every test has a converter of the bench to itself (the firmware's rate
// stays as a test leaves it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "d2xx-libftdi.h"
#include "d2xx.h"
#include "program_flash.h"

namespace {

constexpr int kPollMs = 60;

// The simulated line runs at a fifth of real time. What these tests check
// is the backend's buffering: 60 ms of 3 Mbaud between polls is 18,000
// bytes, 70 times the chip's buffer, and all of it must reach the program.
// At full speed the chip's 256 bytes last 0.85 ms, so whether the reader
// thread is woken within that between two transfers is a question of the
// machine's scheduler (on two busy cores it often is not), which is the
// benchmarks' business. Slowed down, the same bytes and polls in simulated
// time leave the reader 4.3 ms.
constexpr double kSimSpeed = 0.2;
// Real time for `ms` of the simulated line's time.
std::chrono::milliseconds simulated(int ms) {
    return std::chrono::milliseconds(static_cast<int>(ms / kSimSpeed));
}

// The simulated line runs in real time on the reader's thread: a sanitizer
// or unoptimised build is too slow to keep up with 3 Mbaud, so it checks the
// locking only.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr bool kLineRateHolds = false;
#else
constexpr bool kLineRateHolds = true;
#endif
#define SKIP_UNLESS_LINE_RATE_HOLDS()                                          \
    do {                                                                       \
        if (!kLineRateHolds)                                                   \
            GTEST_SKIP() << "a slow build cannot keep up with the line";        \
    } while (0)

class Receive : public ::testing::Test {
  protected:
    // Unit k's flash is the file with -RX00000k before its extension.
    static std::string unitFlash(int unit) {
        return processTempPath("usbsim-receive", "-RX00000" + std::to_string(unit));
    }
    static void SetUpTestSuite() {
        for (int unit = 1; unit <= kUnits; ++unit)
            writeProgramFlash(unitFlash(unit), "Terix Technology, 4180, RX000001");
        const std::string settings = "serial=RX000001,units=" + std::to_string(kUnits) +
                                     ",speed=" + std::to_string(kSimSpeed) +
                                     ",flash=" + processTempPath("usbsim-receive");
        setenv("SIM4180", settings.c_str(), 1);
    }
    static void TearDownTestSuite() {
        for (int unit = 1; unit <= kUnits; ++unit) std::remove(unitFlash(unit).c_str());
    }
    void TearDown() override {
        if (writer.joinable())
            writer.join();
        if (handle != nullptr) {
            EXPECT_EQ(FT_Close(handle), FT_OK);
        }
    }

    // Opens unit `unit` as the terminal does (latency 2 ms, 8N1, read
    // time-out 5 ms), lets its firmware start, and switches the firmware and
    // the converter to `baud` with the BAUD command.
    void openAt(int unit, FT_DWORD baud) {
        std::string serial = "RX00000" + std::to_string(unit);
        ASSERT_EQ(FT_OpenEx(serial.data(), FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
        ASSERT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
        ASSERT_EQ(FT_SetBaudRate(handle, 9600), FT_OK);
        ASSERT_EQ(FT_SetDataCharacteristics(handle, 8, 0, 0), FT_OK);
        ASSERT_EQ(FT_SetTimeouts(handle, 5, 1000), FT_OK);
        std::this_thread::sleep_for(simulated(300));  // its greeting passes
        ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
        const std::string command = "BAUD " + std::to_string(baud) + "\r";
        send(command);
        std::string echo;
        for (int i = 0; i < 100 && echo.size() < command.size(); ++i) {
            char buffer[64];
            FT_DWORD n = 0;
            ASSERT_EQ(FT_Read(handle, buffer, sizeof buffer, &n), FT_OK);
            echo.append(buffer, n);
        }
        ASSERT_EQ(echo, command);
        std::this_thread::sleep_for(simulated(20));
        ASSERT_EQ(FT_SetBaudRate(handle, baud), FT_OK);
    }
    void send(const std::string& text) {
        std::string copy = text;
        FT_DWORD written = 0;
        ASSERT_EQ(FT_Write(handle, copy.data(), static_cast<FT_DWORD>(copy.size()), &written),
                  FT_OK);
        ASSERT_EQ(written, copy.size());
    }
    // Sends `bytes` bytes with no line end in them from a thread of its own,
    // in blocks as a paste would go; returns them.
    std::string stream(std::size_t bytes) {
        std::string text(bytes, ' ');
        for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('!' + i * 7 % 90);
        writer = std::thread([this, text] {
            for (std::size_t at = 0; at < text.size(); at += 4096) send(text.substr(at, 4096));
        });
        return text;
    }
    // One poll: what has come, up to 64 KiB.
    FT_STATUS poll(std::string* got) {
        static char buffer[64 * 1024];
        FT_DWORD n = 0;
        FT_STATUS status = FT_Read(handle, buffer, sizeof buffer, &n);
        got->append(buffer, n);
        return status;
    }

    static constexpr int kUnits = 4;
    FT_HANDLE handle = nullptr;
    std::thread writer;
};


struct RateCase {
    int unit;
    FT_DWORD baud;
    std::size_t bytes;
};

class LineRate : public Receive, public ::testing::WithParamInterface<RateCase> {};

// 60 ms of line at 3 Mbaud is 18,000 bytes, 70 times the chip's buffer.
TEST_P(LineRate, NothingLostAtSixtyMillisecondPolls) {
    SKIP_UNLESS_LINE_RATE_HOLDS();
    const RateCase& c = GetParam();
    openAt(c.unit, c.baud);
    const std::string sent = stream(c.bytes);
    std::string got;
    for (int idle = 0; got.size() < sent.size() && idle < 20;) {
        std::this_thread::sleep_for(simulated(kPollMs));
        const std::size_t before = got.size();
        ASSERT_EQ(poll(&got), FT_OK) << "after " << got.size() << " bytes";
        idle = got.size() == before ? idle + 1 : 0;
    }
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the echo differs from what was sent";
    EXPECT_EQ(ftdilinux::overrunCount(handle), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, LineRate,
                         ::testing::Values(RateCase{1, 921600, 60000},
                                           RateCase{2, 3000000, 150000}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                             return std::to_string(info.param.baud);
                         });

// Not read for a second at 3 Mbaud: the host buffer fills, the chip loses
// what comes next and says so. The reads hand over every byte that came
// before the loss, then one fails; reading goes on afterwards.
TEST_F(Receive, AProgramThatStopsReadingIsToldOfTheLoss) {
    SKIP_UNLESS_LINE_RATE_HOLDS();
    openAt(3, 3000000);
    const std::string sent = stream(200000);
    writer.join();
    std::this_thread::sleep_for(simulated(300));
    std::string got;
    FT_STATUS status = FT_OK;
    for (int polls = 0; polls < 100 && status == FT_OK; ++polls) status = poll(&got);
    EXPECT_EQ(status, FT_OTHER_ERROR);
    EXPECT_GT(got.size(), 64u * 1024u - 62u);  // the host buffer, in whole packets
    EXPECT_LT(got.size(), sent.size());
    EXPECT_TRUE(sent.compare(0, got.size(), got) == 0) << "bytes before the loss differ";
    EXPECT_GE(ftdilinux::overrunCount(handle), 1u);
    // Afterwards the stream goes on: what the chip held after the loss.
    std::string after;
    EXPECT_EQ(poll(&after), FT_OK);
    send("z");
    for (int polls = 0; polls < 100 && after.find('z') == std::string::npos; ++polls)
        ASSERT_EQ(poll(&after), FT_OK);
    EXPECT_NE(after.find('z'), std::string::npos);
}

// Purge empties the host buffer as well as the chip's.
TEST_F(Receive, PurgeEmptiesTheHostBuffer) {
    openAt(4, 3000000);
    stream(100000);
    writer.join();
    std::this_thread::sleep_for(simulated(100));
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX), FT_OK);
    std::string got;
    EXPECT_EQ(poll(&got), FT_OK);
    EXPECT_LT(got.size(), 1024u) << "a purged host buffer handed over " << got.size();
}

}  // namespace
