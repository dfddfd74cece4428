// The ftd2xx.dll loader under Wine, beside the simulated library: with all
// its entry points, the programmer's extra functions reach the library;
// beside one with only the terminal's eleven, the terminal's functions
// still work and the extra ones say FT_NOT_SUPPORTED. ctest runs the suite
// that fits the folder it runs in.
#include <gtest/gtest.h>

#include <string>

#include "d2xx.h"

namespace {

FT_HANDLE openSimulated() {
    char serial[] = "TX4180S1";
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
    return h;
}

TEST(FullLibrary, ExtraFunctionsReachIt) {
    FT_DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    char serial[FT_SERIAL_NUMBER_SIZE] = {};
    FT_DWORD flags = 99;
    ASSERT_EQ(
        FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, serial, nullptr, nullptr),
        FT_OK);
    EXPECT_EQ(std::string(serial), "TX4180S1");
    EXPECT_EQ(flags, 0u);
    FT_HANDLE h = openSimulated();
    EXPECT_EQ(FT_SetChars(h, 0x79, 1, 0, 0), FT_OK);
    FT_WORD vendor = 0;
    ASSERT_EQ(FT_ReadEE(h, 1, &vendor), FT_OK);
    EXPECT_EQ(vendor, 0x0403);
    char description[FT_EE_DESCRIPTION_SIZE] = {};
    char eeSerial[FT_EE_SERIAL_NUMBER_SIZE] = {};
    FT_PROGRAM_DATA data{};
    data.Signature2 = FT_PROGRAM_DATA_SIGNATURE2;
    data.Version = FT_PROGRAM_DATA_VERSION_FT232R;
    data.Description = description;
    data.SerialNumber = eeSerial;
    ASSERT_EQ(FT_EE_Read(h, &data), FT_OK);
    EXPECT_EQ(std::string(eeSerial), "TX4180S1");
    EXPECT_EQ(FT_EraseEE(h), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_Close(h), FT_OK);
}

TEST(TerminalOnlyLibrary, ExtraFunctionsAreNotSupported) {
    FT_DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_NOT_SUPPORTED);
    EXPECT_EQ(
        FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        FT_NOT_SUPPORTED);
    FT_HANDLE h = openSimulated();
    EXPECT_EQ(FT_SetBaudRate(h, 115200), FT_OK);
    EXPECT_EQ(FT_SetChars(h, 0x79, 1, 0, 0), FT_NOT_SUPPORTED);
    FT_WORD word = 0;
    EXPECT_EQ(FT_ReadEE(h, 0, &word), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_WriteEE(h, 0, 0), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_EE_Read(h, nullptr), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_EE_Program(h, nullptr), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_CyclePort(h), FT_NOT_SUPPORTED);
    EXPECT_EQ(FT_Close(h), FT_OK);
}

}  // namespace
