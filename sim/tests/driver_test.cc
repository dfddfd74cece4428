// The FT_ functions over the process-wide instrument: SIM4180 on first use,
// handles, and replacing the instrument.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "d2xx.h"
#include "sim4180.h"

namespace {

// Sets the variable for the whole process. It has to run before the first driver call, because
// that call reads it; the Windows runtime offers _putenv_s in place of setenv.
void setSettings(const char* text) {
#if defined(_WIN32)
    _putenv_s("SIM4180", text);
#else
    setenv("SIM4180", text, 1);
#endif
}

// Runs first (gtest keeps the order of a file): the instrument is made from
// SIM4180 at the first driver call.
TEST(Driver, BadSettingsMakeEveryOpenFail) {
    setSettings("product=0x420,fault=nack");
    ::testing::internal::CaptureStderr();
    FT_HANDLE handle = nullptr;
    // The names are arrays because FT_OpenEx takes a pointer to non-const data, which a string
    // literal does not convert to.
    char serial[] = "TX4180S1";
    EXPECT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    char description[] = "Terix USB UART";
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_DEVICE_NOT_FOUND);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The message names the bad fault, not the product given before it, so 0x420 was accepted.
    EXPECT_NE(err.find("SIM4180: bad fault 'nack'"), std::string::npos) << err;
    EXPECT_EQ(sim::driverInstrument(), nullptr);
}

TEST(Driver, FunctionsReachTheConfiguredInstrument) {
    sim::Config c;
    // A serial other than the default proves that the configuration arrived: the default name must
    // now fail to open.
    c.serial = "AB0CDEFG";
    c.speed = 1000;
    std::string error;
    // An explicit configuration replaces the failed start from SIM4180, so a bad variable does not
    // block the driver for the rest of the process.
    ASSERT_TRUE(sim::configureDriver(&c, &error)) << error;
    FT_HANDLE handle = nullptr;
    char wrong[] = "TX4180S1";
    EXPECT_EQ(FT_OpenEx(wrong, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    char serial[] = "AB0CDEFG";
    ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(handle, 115200), FT_OK);
    // Eight data bits, one stop bit and even parity, the framing the bootloader expects.
    EXPECT_EQ(FT_SetDataCharacteristics(handle, 8, 0, 2), FT_OK);
    EXPECT_EQ(FT_SetTimeouts(handle, 200, 1000), FT_OK);
    EXPECT_EQ(FT_Purge(handle, 3), FT_OK);
    FT_DWORD type = 0, id = 0;
    char sn[64] = {}, desc[64] = {}, reserved[64] = {};
    EXPECT_EQ(FT_GetDeviceInfo(handle, &type, &id, sn, desc, reserved), FT_OK);
    EXPECT_STREQ(sn, "AB0CDEFG");
    EXPECT_STREQ(desc, "Terix USB UART");

    // The bootloader reset and the synchronisation through the driver.
    EXPECT_EQ(FT_SetBitMode(handle, 0x69, 4), FT_OK);
    std::uint8_t byte = 0x69;
    FT_DWORD n = 0;
    EXPECT_EQ(FT_Write(handle, &byte, 1, &n), FT_OK);
    // Each byte written in this mode produces one sample. It must be read here, or it would later
    // be taken for the bootloader's answer.
    EXPECT_EQ(FT_Read(handle, &byte, 1, &n), FT_OK);
    EXPECT_EQ(n, 1u);
    byte = 0x41;
    EXPECT_EQ(FT_Write(handle, &byte, 1, &n), FT_OK);
    EXPECT_EQ(FT_Read(handle, &byte, 1, &n), FT_OK);
    EXPECT_EQ(FT_SetBitMode(handle, 0, 0), FT_OK);
    EXPECT_EQ(sim::driverInstrument()->cpuState(), sim::CpuState::Bootloader);
    // The bootloader is ready 2 ms after the reset, so 10 ms of simulated time is enough for the
    // first synchronisation byte to be heard.
    sim::driverInstrument()->advanceMs(10);
    byte = 0x7F;
    EXPECT_EQ(FT_Write(handle, &byte, 1, &n), FT_OK);
    // Cleared so that the 0x79 below can only come from the read.
    byte = 0;
    EXPECT_EQ(FT_Read(handle, &byte, 1, &n), FT_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(byte, 0x79);

    EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_EQ(FT_Read(handle, &byte, 1, &n), FT_INVALID_HANDLE);
    int other = 0;
    // A pointer the driver never handed out gets the same status as a handle that has been closed.
    EXPECT_EQ(FT_Close(&other), FT_INVALID_HANDLE);
}

struct Listed {
    FT_DWORD flags = 0;
    std::string serial;
    std::string description;
    // Stays null for a unit that is not open.
    FT_HANDLE handle = nullptr;
};

// Builds the list first and then fetches each entry by index, since the count comes from the first
// call. The checks are EXPECTs because ASSERT cannot be used in a function that returns a value. A
// vanished unit is simply absent from the result.
std::vector<Listed> listDevices() {
    FT_DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<Listed> all;
    for (FT_DWORD i = 0; i < count; ++i) {
        Listed l;
        FT_DWORD type = 0, id = 0, location = 0;
        char serial[FT_SERIAL_NUMBER_SIZE] = {}, description[FT_DESCRIPTION_SIZE] = {};
        EXPECT_EQ(FT_GetDeviceInfoDetail(i, &l.flags, &type, &id, &location, serial, description,
                                         &l.handle),
                  FT_OK);
        EXPECT_EQ(id, 0x04036001u);
        l.serial = serial;
        l.description = description;
        all.push_back(l);
    }
    FT_DWORD flags = 0;
    // The index equal to the count is one past the end and must be refused, with null given for
    // the outputs not wanted.
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(count, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_DEVICE_NOT_FOUND);
    return all;
}

// A bench of three converters, each with its own instrument: the list, the
// opens, and faults that stay with their unit.
TEST(DriverBench, UnitsAreListedOpenedAndFailOnTheirOwn) {
    sim::Config c;
    c.speed = 1000;
    c.units = 3;
    // Units are numbered from 1 here, but driverInstrument() counts from 0: the unit with
    // faults[2] is serial TX4180S2 and driverInstrument(1).
    c.unitFaults[2].refusals.push_back({"SetBaudRate", 0});
    c.unitFaults[3].busy = true;
    std::string error;
    ASSERT_TRUE(sim::configureDriver(&c, &error)) << error;
    ASSERT_EQ(sim::driverUnits(), 3);

    std::vector<Listed> before = listDevices();
    ASSERT_EQ(before.size(), 3u);
    const char* serials[] = {"TX4180S1", "TX4180S2", "TX4180S3"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(before[i].serial, serials[i]);
        EXPECT_EQ(before[i].description, "Terix USB UART");
        EXPECT_EQ(before[i].handle, nullptr);
    }
    EXPECT_EQ(before[0].flags, 0u);
    EXPECT_EQ(before[2].flags, FT_FLAGS_OPENED);  // held by another program

    char s2[] = "TX4180S2";
    FT_HANDLE h2 = nullptr;
    ASSERT_EQ(FT_OpenEx(s2, FT_OPEN_BY_SERIAL_NUMBER, &h2), FT_OK);
    // A handle is a session, not the unit: the unit it opened is the one open now.
    EXPECT_TRUE(sim::driverInstrument(1)->isOpen());
    EXPECT_FALSE(sim::driverInstrument(0)->isOpen());
    // The refused rate belongs to unit 2 alone; the same call on unit 1 succeeds further down.
    EXPECT_EQ(FT_SetBaudRate(h2, 115200), FT_IO_ERROR);
    char s3[] = "TX4180S3";
    FT_HANDLE h3 = nullptr;
    // A unit that exists but is taken gives a different status from a name that matches nothing.
    EXPECT_EQ(FT_OpenEx(s3, FT_OPEN_BY_SERIAL_NUMBER, &h3), FT_DEVICE_NOT_OPENED);

    // By description: the first free unit, then none.
    char description[] = "Terix USB UART";
    FT_HANDLE h1 = nullptr, none = nullptr;
    // Unit 2 is open and unit 3 is busy, so the shared description can only lead to unit 1. After
    // that no unit is free, and the next open fails.
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &h1), FT_OK);
    EXPECT_TRUE(sim::driverInstrument(0)->isOpen());
    EXPECT_EQ(FT_SetBaudRate(h1, 115200), FT_OK);
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &none), FT_DEVICE_NOT_OPENED);

    std::vector<Listed> open = listDevices();
    ASSERT_EQ(open.size(), 3u);
    EXPECT_EQ(open[0].flags, FT_FLAGS_OPENED);
    // The list reports the very handle that FT_OpenEx returned, so a caller can match entries to
    // its own sessions.
    EXPECT_EQ(open[0].handle, h1);
    EXPECT_EQ(open[1].handle, h2);
    EXPECT_EQ(FT_Close(h1), FT_OK);
    EXPECT_EQ(FT_Close(h2), FT_OK);
}

TEST(DriverBench, AVanishedUnitLeavesTheListAndTheOthersWork) {
    sim::Config c;
    c.speed = 1000;
    c.units = 2;
    c.unitFaults[1].goneAfter = 2;
    std::string error;
    ASSERT_TRUE(sim::configureDriver(&c, &error)) << error;
    char s1[] = "TX4180S1", s2[] = "TX4180S2";
    FT_HANDLE h1 = nullptr, h2 = nullptr;
    ASSERT_EQ(FT_OpenEx(s1, FT_OPEN_BY_SERIAL_NUMBER, &h1), FT_OK);
    ASSERT_EQ(FT_OpenEx(s2, FT_OPEN_BY_SERIAL_NUMBER, &h2), FT_OK);
    std::uint8_t bytes[2] = {'a', 'b'};
    FT_DWORD n = 0;
    // The second byte reaches the limit of 2, so this write fails and unit 1 is gone from here on,
    // while the same write to unit 2 succeeds.
    EXPECT_EQ(FT_Write(h1, bytes, 2, &n), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(h2, bytes, 2, &n), FT_OK);
    EXPECT_EQ(n, 2u);
    std::vector<Listed> now = listDevices();
    // The unit leaves the list although its handle has not been closed.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].serial, "TX4180S2");
    EXPECT_EQ(FT_SetChars(h2, 0x79, 1, 0, 0), FT_OK);
    // The old handle is still known to the driver, so the failure is an I/O error and not an
    // invalid handle.
    EXPECT_EQ(FT_SetChars(h1, 0x79, 1, 0, 0), FT_IO_ERROR);
    FT_Close(h1);
    FT_Close(h2);
}

TEST(DriverBench, EachUnitKeepsItsOwnFlashFile) {
    const std::string base = ::testing::TempDir() + "sim4180_bench.bin";
    sim::Config c;
    c.speed = 1000;
    c.units = 2;
    // With several units, each puts its serial before the extension: sim4180_bench.bin becomes
    // sim4180_bench-TX4180S1.bin and so on. That keeps one unit from overwriting another's flash.
    c.flashPath = base;
    std::string error;
    ASSERT_TRUE(sim::configureDriver(&c, &error)) << error;
    // Index 1 is unit TX4180S2. The file is read while the instrument still exists, so loading
    // must already have written it to disk.
    sim::driverInstrument(1)->loadFlash(0x100, {0x12, 0x34});
    for (const char* serial : {"TX4180S1", "TX4180S2"}) {
        const std::string path = ::testing::TempDir() + "sim4180_bench-" + serial + ".bin";
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        std::fseek(f, 0x100, SEEK_SET);
        int first = std::fgetc(f);
        std::fclose(f);
        // Character 7 is the last digit of the serial. Only unit 2 was loaded; unit 1 must still
        // show the erased value 0xFF at the same offset.
        EXPECT_EQ(first, serial[7] == '2' ? 0x12 : 0xFF) << path;
        std::remove(path.c_str());
        // The unit also keeps an .eeprom file beside the flash. Both are removed so that the next
        // run starts from blank units.
        std::remove((path + ".eeprom").c_str());
    }
    ASSERT_TRUE(sim::configureDriver(nullptr, &error));
}

// What one unit's thread does: open it, reset it into its bootloader,
// synchronise and write its own four bytes at the start of the flash.
bool programUnit(const std::string& serial, std::uint8_t tag) {
    FT_HANDLE h = nullptr;
    // A local copy gives FT_OpenEx the writable characters it asks for.
    std::string name = serial;
    if (FT_OpenEx(&name[0], FT_OPEN_BY_SERIAL_NUMBER, &h) != FT_OK)
        return false;
    // Succeeds only if the whole message was taken; a short write counts as a failure.
    auto send = [&](std::vector<std::uint8_t> bytes) {
        FT_DWORD n = 0;
        return FT_Write(h, bytes.data(), static_cast<FT_DWORD>(bytes.size()), &n) == FT_OK &&
               n == bytes.size();
    };
    // A read that times out returns FT_OK with n at 0, so the count is checked before the byte.
    auto ack = [&] {
        std::uint8_t b = 0;
        FT_DWORD n = 0;
        return FT_Read(h, &b, 1, &n) == FT_OK && n == 1 && b == 0x79;
    };
    std::uint8_t sample = 0;
    FT_DWORD n = 0;
    bool ok =
        FT_SetBaudRate(h, 115200) == FT_OK && FT_SetDataCharacteristics(h, 8, 0, 2) == FT_OK &&
        FT_SetTimeouts(h, 200, 1000) == FT_OK && FT_SetChars(h, 0x79, 1, 0, 0) == FT_OK &&
        FT_SetBitMode(h, 0x69, 4) == FT_OK && send({0x69}) && FT_Read(h, &sample, 1, &n) == FT_OK &&
        send({0x41}) && FT_Read(h, &sample, 1, &n) == FT_OK && FT_SetBitMode(h, 0, 0) == FT_OK;
    // The bootloader is ready 2 ms after the reset: try the synchronisation
    // until it answers.
    bool synced = false;
    // A byte sent too early is lost, and the read then waits out its 200 ms before the next try.
    // The loop ends at the first acknowledge or after 50 tries.
    for (int i = 0; ok && !synced && i < 50; ++i) synced = send({0x7F}) && ack();
    // Write Memory is 0x31 with its complement 0xCE. The address 0x08000000 has the XOR checksum
    // 0x08. The length byte is the count less one, so 3 means four bytes, and the checksum is 3
    // for every tag because four equal bytes cancel out in the XOR.
    ok = ok && synced && send({0x31, 0xCE}) && ack() && send({0x08, 0x00, 0x00, 0x00, 0x08}) &&
         ack() && send({0x03, tag, tag, tag, tag, 0x03}) && ack();
    // Reached after a failed step as well, so the unit is never left open.
    FT_Close(h);
    return ok;
}

TEST(DriverBench, UnitsRunSideBySideFromThreadsOfTheirOwn) {
    sim::Config c;
    c.speed = 200;
    c.units = 4;
    std::string error;
    ASSERT_TRUE(sim::configureDriver(&c, &error)) << error;
    std::atomic<int> done{0};
    // Each thread writes only its own element, and the array is read after the joins, so it needs
    // no lock.
    bool results[4] = {};
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([k, &results, &done] {
            // The tags run from 0x10 to 0x13, so data that ended up in another unit's flash would
            // show in the comparison below.
            results[k] =
                programUnit("TX4180S" + std::to_string(k + 1), static_cast<std::uint8_t>(0x10 + k));
            ++done;
        });
    }
    // The list is taken while the units work.
    while (done < 4) EXPECT_EQ(listDevices().size(), 4u);
    for (std::thread& t : threads) t.join();
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(results[k]) << "unit " << k + 1;
        const std::vector<std::uint8_t> flash = sim::driverInstrument(k)->flash();
        const std::uint8_t tag = static_cast<std::uint8_t>(0x10 + k);
        // The fifth byte must still be erased, which shows that exactly four bytes were written.
        EXPECT_EQ(std::vector<std::uint8_t>(flash.begin(), flash.begin() + 5),
                  (std::vector<std::uint8_t>{tag, tag, tag, tag, 0xFF}))
            << "unit " << k + 1;
    }
}

TEST(Driver, RemovedInstrumentMeansNoDevice) {
    std::string error;
    ASSERT_TRUE(sim::configureDriver(nullptr, &error));
    FT_HANDLE handle = nullptr;
    char description[] = "Terix USB UART";
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_DEVICE_NOT_FOUND);
    sim::Config bad;
    bad.product = 0x999;
    // A rejected configuration returns false, and the message names the product value it did not
    // accept.
    EXPECT_FALSE(sim::configureDriver(&bad, &error));
    EXPECT_NE(error.find("0x999"), std::string::npos);
}

}  // namespace
