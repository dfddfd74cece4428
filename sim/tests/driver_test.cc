// The FT_ functions over the process-wide instrument: SIM4180 on first use,
// handles, and replacing the instrument.
#include <gtest/gtest.h>

#include <cstdlib>

#include "d2xx.h"
#include "sim4180.h"

namespace {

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
    char serial[] = "TX4180S1";
    EXPECT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    char description[] = "Terix USB UART";
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_DEVICE_NOT_FOUND);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SIM4180: bad fault 'nack'"), std::string::npos) << err;
    EXPECT_EQ(sim::driverInstrument(), nullptr);
}

TEST(Driver, FunctionsReachTheConfiguredInstrument) {
    sim::Config c;
    c.serial = "AB0CDEFG";
    c.speed = 1000;
    std::string error;
    ASSERT_TRUE(sim::configureDriver(&c, &error)) << error;
    FT_HANDLE handle = nullptr;
    char wrong[] = "TX4180S1";
    EXPECT_EQ(FT_OpenEx(wrong, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    char serial[] = "AB0CDEFG";
    ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(handle, 115200), FT_OK);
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
    EXPECT_EQ(FT_Read(handle, &byte, 1, &n), FT_OK);
    EXPECT_EQ(n, 1u);
    byte = 0x41;
    EXPECT_EQ(FT_Write(handle, &byte, 1, &n), FT_OK);
    EXPECT_EQ(FT_Read(handle, &byte, 1, &n), FT_OK);
    EXPECT_EQ(FT_SetBitMode(handle, 0, 0), FT_OK);
    EXPECT_EQ(sim::driverInstrument()->cpuState(), sim::CpuState::Bootloader);
    sim::driverInstrument()->advanceMs(10);
    byte = 0x7F;
    EXPECT_EQ(FT_Write(handle, &byte, 1, &n), FT_OK);
    byte = 0;
    EXPECT_EQ(FT_Read(handle, &byte, 1, &n), FT_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(byte, 0x79);

    EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_EQ(FT_Read(handle, &byte, 1, &n), FT_INVALID_HANDLE);
    int other = 0;
    EXPECT_EQ(FT_Close(&other), FT_INVALID_HANDLE);
}

TEST(Driver, RemovedInstrumentMeansNoDevice) {
    std::string error;
    ASSERT_TRUE(sim::configureDriver(nullptr, &error));
    FT_HANDLE handle = nullptr;
    char description[] = "Terix USB UART";
    EXPECT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_DEVICE_NOT_FOUND);
    sim::Config bad;
    bad.product = 0x999;
    EXPECT_FALSE(sim::configureDriver(&bad, &error));
    EXPECT_NE(error.find("0x999"), std::string::npos);
}

}  // namespace
