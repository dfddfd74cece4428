// The receive thread's loop over the simulated instrument when its reads
// fail: one refused read (SIM4180 refuse:Read:N) and a device that vanishes
// (gone:N). The loop runs on the test thread on the instrument's virtual
// clock; the test types keys and finally closes the port at chosen waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "comdata.h"
#include "comio.h"
#include "ft_st_port.h"
#include "logfile.h"
#include "sim4180.h"
#include "test_util.h"
#include "virtual_timing.h"

namespace {

const std::string kGreeting = "Terix Technology, 4180, 12345678\r\n";
const std::string kReadFailed = "\n*** Failed to read from FTDI! (4) Receiving goes on. ***\n";
constexpr std::uint32_t kFlashSize = 0x20000;  // product 0x420

// A flash file that holds a program which greets with its marker.
std::string programmedFlash() {
    std::string flash(kFlashSize, '\xFF');
    const std::string vectors("\x00\x20\x00\x20\x01\x01\x00\x08", 8);
    flash.replace(0, vectors.size(), vectors);
    flash.replace(0x200, kGreeting.size() - 2, kGreeting.substr(0, kGreeting.size() - 2));
    flash[0x200 + kGreeting.size() - 2] = '\0';
    const std::string path = testutil::scratchPath("rx-e2e-flash.bin");
    testutil::writeFile(path, flash);
    return path;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class ReceiveE2E : public ::testing::Test {
  protected:
    void TearDown() override {
        setSleepHook(nullptr);
        CommClose(&comData);
        LogFileClose();
        sim::configureDriver(nullptr, nullptr);
    }

    void open(const sim::Faults& faults) {
        sim::Config config;
        config.virtualTime = true;
        config.flashPath = programmedFlash();
        config.faults = faults;
        std::string error;
        ASSERT_TRUE(sim::configureDriver(&config, &error)) << error;
        allowTextCapture = 0;
        ASSERT_EQ(OpenFtCom(&comData, 9600, nullptr, nullptr, nullptr, devDesc), 0);
    }

    // Runs the receive loop; at the program's n-th wait (from 1) `atWait`
    // may act, and at wait `closeAt` the port is closed as close-down does.
    std::string receive(int closeAt, std::function<void(int wait)> atWait = nullptr) {
        int waits = 0;
        setSleepHook([&](std::uint32_t) {
            ++waits;
            if (atWait)
                atWait(waits);
            if (waits == closeAt)
                comData.ioHandle.store(nullptr);
        });
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ComRxThread(&comData), 0u);
        setSleepHook(nullptr);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(ReceiveE2E, RefusedReadIsReportedAndTheGreetingStillArrivesWhole) {
    sim::Faults faults;
    faults.refusals.push_back({"Read", 2});
    open(faults);
    const std::string log = testutil::scratchPath("rx-e2e-refused.log");
    ASSERT_EQ(LogFileSetup(log.c_str()), 0);
    EXPECT_EQ(receive(12), kReadFailed + kGreeting);
    LogFileClose();
    EXPECT_EQ(testutil::readFile(log),
              "\r\n*** Failed to read from FTDI! (4) Receiving goes on. ***\r\n" + kGreeting);
}

TEST_F(ReceiveE2E, DeviceThatVanishesIsReportedOnceAndTheNextKeyFails) {
    sim::Faults faults;
    faults.goneAfter = 3;
    open(faults);
    std::vector<int> flushResults;
    auto type = [&](const std::string& keys) {
        for (char k : keys) CommSendRawByte(&comData, k);
        flushResults.push_back(CommFlushTx(&comData));
    };
    // After the greeting: two keys, echoed; the third is the device's last.
    const std::string console = receive(40, [&](int wait) {
        if (wait == 4)
            type("ab");
        if (wait == 8)
            type("c");
        if (wait == 30)
            type("d");
    });
    EXPECT_EQ(flushResults, (std::vector<int>{0, -1, -1}));
    EXPECT_EQ(occurrences(console, kReadFailed), 1u) << console;
    EXPECT_EQ(console.rfind(kGreeting + "ab", 0), 0u) << console;
    EXPECT_NE(console.find("*** Failed to write to FTDI! (4) ***\n"), std::string::npos);
}

}  // namespace
