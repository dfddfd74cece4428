// Units plugged in and out while a program runs: the schedule of SIM4180
// (plug=K@MS, unplug=K@MS) on each unit's time line, the bench's plug() and
// unplug(), and the control file, as the FT_ functions see them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "d2xx.h"
#include "host.h"
#include "program_data.h"
#include "sim4180.h"

namespace {

struct Listed {
    std::string serial;
    FT_DWORD flags = 0;
    FT_HANDLE handle = nullptr;
};

std::vector<Listed> deviceList() {
    FT_DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<Listed> all;
    for (FT_DWORD i = 0; i < count; ++i) {
        Listed l;
        char serial[FT_SERIAL_NUMBER_SIZE] = "";
        EXPECT_EQ(FT_GetDeviceInfoDetail(i, &l.flags, nullptr, nullptr, nullptr, serial, nullptr,
                                         &l.handle),
                  FT_OK);
        l.serial = serial;
        all.push_back(l);
    }
    return all;
}

std::vector<std::string> serials() {
    std::vector<std::string> all;
    for (const Listed& l : deviceList()) all.push_back(l.serial);
    return all;
}

FT_STATUS openSerial(const char* serial, FT_HANDLE* h) {
    std::string text = serial;
    return FT_OpenEx(&text[0], FT_OPEN_BY_SERIAL_NUMBER, h);
}

void start(const std::string& settings, bool virtualTime = true) {
    sim::Config c;
    c.virtualTime = virtualTime;
    std::string error;
    ASSERT_TRUE(sim::parseSettings(settings, &c, &error)) << error;
    ASSERT_TRUE(sim::configureDriver(&c, &error)) << error;
}

class Plugging : public ::testing::Test {
  protected:
    void TearDown() override {
        std::string error;
        sim::configureDriver(nullptr, &error);
    }
};

// Every call a handle can make, with the status each gives.
std::vector<FT_STATUS> everyCall(FT_HANDLE h) {
    std::uint8_t byte = 0x7F;
    FT_DWORD n = 0;
    FT_WORD word = 0;
    ft232r::ProgramRecord r;
    return {FT_Write(h, &byte, 1, &n),         FT_Read(h, &byte, 1, &n),
            FT_SetBaudRate(h, 115200),         FT_SetLatencyTimer(h, 2),
            FT_SetTimeouts(h, 10, 10),         FT_Purge(h, FT_PURGE_RX),
            FT_SetBitMode(h, 0x69, 4),         FT_SetChars(h, 0x79, 1, 0, 0),
            FT_SetDataCharacteristics(h, 8, 0, 2),
            FT_GetDeviceInfo(h, nullptr, nullptr, nullptr, nullptr, nullptr),
            FT_ReadEE(h, 0, &word),            FT_EE_Read(h, &r.data),
            FT_CyclePort(h)};
}

// The schedule: a unit whose first event plugs it starts unplugged; each
// event happens at its time on that unit's time line.
TEST_F(Plugging, ScheduleChangesTheDeviceListAtItsTimes) {
    start("units=3,unplug=1@100,plug=1@300,plug=2@50,unplug=3@40,plug=3@20");
    // Unit 3's events came in any order: its earliest plugs it.
    EXPECT_EQ(serials(), (std::vector<std::string>{"TX4180S1"}));
    FT_HANDLE h = nullptr;
    EXPECT_EQ(openSerial("TX4180S2", &h), FT_DEVICE_NOT_FOUND);
    sim::driverInstrument(1)->advanceMs(50);
    sim::driverInstrument(2)->advanceMs(20);
    EXPECT_EQ(serials(), (std::vector<std::string>{"TX4180S1", "TX4180S2", "TX4180S3"}));
    sim::driverInstrument(2)->advanceMs(20);
    EXPECT_EQ(serials(), (std::vector<std::string>{"TX4180S1", "TX4180S2"}));
    ASSERT_EQ(openSerial("TX4180S2", &h), FT_OK);
    EXPECT_EQ(FT_Close(h), FT_OK);

    sim::driverInstrument(0)->advanceMs(99);
    EXPECT_EQ(serials().size(), 2u);
    sim::driverInstrument(0)->advanceMs(1);
    EXPECT_EQ(serials(), (std::vector<std::string>{"TX4180S2"}));
    sim::driverInstrument(0)->advanceMs(200);
    EXPECT_EQ(serials(), (std::vector<std::string>{"TX4180S1", "TX4180S2"}));
}

// A handle open on a unit that leaves fails every call as after the gone
// fault, closes with FT_OK, and stays dead when the unit comes back; the
// unit's new session is its own.
TEST_F(Plugging, AHandleLosesItsUnitForGood) {
    start("units=2");
    sim::Bench* bench = sim::driverBench();
    ASSERT_NE(bench, nullptr);
    FT_HANDLE old = nullptr;
    ASSERT_EQ(openSerial("TX4180S1", &old), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(old, 115200), FT_OK);
    EXPECT_TRUE(bench->attached(1));

    ASSERT_TRUE(bench->unplug(1));
    EXPECT_FALSE(bench->attached(1));
    EXPECT_TRUE(bench->attached(2));
    EXPECT_EQ(serials(), (std::vector<std::string>{"TX4180S2"}));
    for (FT_STATUS s : everyCall(old)) EXPECT_EQ(s, FT_IO_ERROR);
    FT_HANDLE none = nullptr;
    EXPECT_EQ(openSerial("TX4180S1", &none), FT_DEVICE_NOT_FOUND);

    ASSERT_TRUE(bench->plug(1));
    std::vector<Listed> listed = deviceList();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].serial, "TX4180S1");
    EXPECT_EQ(listed[0].flags, 0u);  // the old handle holds nothing
    EXPECT_EQ(listed[0].handle, nullptr);
    for (FT_STATUS s : everyCall(old)) EXPECT_EQ(s, FT_IO_ERROR);

    FT_HANDLE fresh = nullptr;
    ASSERT_EQ(openSerial("TX4180S1", &fresh), FT_OK);
    EXPECT_NE(fresh, old);
    EXPECT_EQ(deviceList()[0].handle, fresh);
    EXPECT_EQ(FT_Close(old), FT_OK);  // leaves the new session alone
    EXPECT_EQ(FT_SetBaudRate(fresh, 9600), FT_OK);
    EXPECT_EQ(deviceList()[0].flags, FT_FLAGS_OPENED);
    EXPECT_EQ(FT_Close(fresh), FT_OK);
    EXPECT_EQ(FT_Close(old), FT_INVALID_HANDLE);

    EXPECT_FALSE(bench->plug(3));
    EXPECT_FALSE(bench->unplug(0));
    EXPECT_FALSE(bench->attached(3));
}

// Calls that wait on the unit when it leaves (a write waiting for room, a
// read without a time-out) end at once with FT_IO_ERROR.
TEST_F(Plugging, WaitingCallsEndWhenTheUnitLeaves) {
    start("units=2", false);
    FT_HANDLE writer = nullptr, reader = nullptr;
    ASSERT_EQ(openSerial("TX4180S1", &writer), FT_OK);
    ASSERT_EQ(openSerial("TX4180S2", &reader), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(writer, 0, 0), FT_OK);  // 0: wait without limit
    ASSERT_EQ(FT_SetTimeouts(reader, 0, 0), FT_OK);
    FT_STATUS wrote = FT_OK, read = FT_OK;
    FT_DWORD written = 0, got = 0;
    std::thread w([&] {
        std::vector<std::uint8_t> block(20000, 'x');  // 20 s at 9600 baud
        wrote = FT_Write(writer, block.data(), static_cast<FT_DWORD>(block.size()), &written);
    });
    std::thread r([&] {
        std::uint8_t buffer[16];
        read = FT_Read(reader, buffer, sizeof buffer, &got);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim::driverBench()->unplug(1);
    sim::driverBench()->unplug(2);
    w.join();
    r.join();
    EXPECT_EQ(wrote, FT_IO_ERROR);
    EXPECT_LT(written, 20000u);
    EXPECT_EQ(read, FT_IO_ERROR);
    EXPECT_EQ(FT_Close(writer), FT_OK);
    EXPECT_EQ(FT_Close(reader), FT_OK);
}

// Plugging in again is a power-up: the processor starts the program its
// flash kept, the chip enumerates with what its EEPROM holds now, and a
// fault counts afresh.
TEST_F(Plugging, PlugIsAPowerUp) {
    start("serial=PWR1,fault=gone:3");
    sim::Instrument* inst = sim::driverInstrument();
    inst->loadFlash(0, simtest::programImage("PWR1"));
    FT_HANDLE h = nullptr;
    ASSERT_EQ(openSerial("PWR1", &h), FT_OK);
    ft232r::ProgramRecord r;
    ASSERT_EQ(FT_EE_Read(h, &r.data), FT_OK);
    std::snprintf(r.serial, sizeof r.serial, "PWR2");
    ASSERT_EQ(FT_EE_Program(h, &r.data), FT_OK);
    EXPECT_EQ(inst->cpuState(), sim::CpuState::Halted);  // blank flash at power-on

    sim::driverBench()->unplug(1);
    EXPECT_EQ(inst->cpuState(), sim::CpuState::Reset);
    sim::driverBench()->plug(1);
    EXPECT_EQ(inst->plugs(), 1u);
    EXPECT_EQ(serials(), (std::vector<std::string>{"PWR2"}));
    FT_HANDLE fresh = nullptr;
    ASSERT_EQ(openSerial("PWR2", &fresh), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(fresh, 500, 500), FT_OK);
    const std::string greeting = simtest::kMarker + "PWR1\r\n";
    std::string got(greeting.size(), '\0');
    FT_DWORD n = 0;
    ASSERT_EQ(FT_Read(fresh, &got[0], static_cast<FT_DWORD>(got.size()), &n), FT_OK);
    EXPECT_EQ(got.substr(0, n), greeting);
    EXPECT_EQ(inst->cpuState(), sim::CpuState::Program);
    std::uint8_t bytes[3] = {'a', 'b', 'c'};
    EXPECT_EQ(FT_Write(fresh, bytes, 2, &n), FT_OK);
    EXPECT_EQ(FT_Write(fresh, bytes, 1, &n), FT_IO_ERROR);  // the third byte again
    EXPECT_EQ(FT_Close(fresh), FT_OK);
    EXPECT_EQ(FT_Close(h), FT_OK);
}

// The control file, polled in real time: lines appended by a test plug and
// unplug units; a line that is none is reported once and changes nothing.
TEST_F(Plugging, ControlFileLinesPlugAndUnplug) {
    const std::string path = ::testing::TempDir() + "sim4180_plug_control.txt";
    std::remove(path.c_str());
    start("units=2,speed=100,control=" + path, false);
    std::ifstream made(path);
    EXPECT_TRUE(made.good()) << "the missing file is made";
    sim::Bench* bench = sim::driverBench();
    auto append = [&](const std::string& text) {
        std::ofstream(path, std::ios::app) << text;
    };
    // Waits in real time for the poller to act on a line.
    auto eventually = [](auto condition) {
        for (int i = 0; i < 500 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };
    ::testing::internal::CaptureStderr();
    append("unplug 2\n");
    EXPECT_TRUE(eventually([&] { return !bench->attached(2); }));
    EXPECT_TRUE(bench->attached(1));
    append("wiggle 1\nunplug 9\nplug 2\n");
    EXPECT_TRUE(eventually([&] { return bench->attached(2); }));
    append("replug 1\n");
    EXPECT_TRUE(eventually([&] { return sim::driverInstrument(0)->plugs() == 1; }));
    EXPECT_TRUE(eventually([&] { return bench->attached(1); }));
    std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* line : {"'wiggle 1'", "'unplug 9'"}) {
        const std::size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << err;
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "reported once: " << err;
    }
    EXPECT_EQ(err.find("plug 2'"), std::string::npos) << err;
    std::string error;
    sim::configureDriver(nullptr, &error);
    std::remove(path.c_str());
}

}  // namespace
