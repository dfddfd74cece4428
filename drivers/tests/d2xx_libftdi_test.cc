// The libftdi1 driver backend's own logic, over a fake of its seam: device
// matching, the read time-out contract on a virtual clock, status mapping,
// bit modes and framing, device info, and the locking between a reading and a
// writing thread.
#include <ftdi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "d2xx-libftdi.h"
#include "d2xx.h"
#include "fake_libftdi.h"

namespace {

using ftdilinux::Op;

// Puts the fake in place of libftdi1 for one test and takes it away again. GoogleTest builds a new
// fixture object for each test, so attached devices, scripted results and the virtual clock never
// carry over from one test to the next.
class Backend : public ::testing::Test {
  protected:
    void SetUp() override { ftdiseam::useUsb(&usb); }
    // The handles are closed while the fake is still installed, because useUsb may only be called
    // while no device is open.
    void TearDown() override {
        for (FT_HANDLE h : opened) FT_Close(h);
        ftdiseam::useUsb(nullptr);
    }

    // Opens through the public entry point and remembers a handle only on success, so that
    // TearDown closes it. A test that closes such a handle itself clears `opened` as well, or
    // TearDown would close it a second time.
    FT_STATUS open(const char* text, FT_DWORD flag, FT_HANDLE* handle) {
        FT_STATUS status = FT_OpenEx(const_cast<char*>(text), flag, handle);
        if (status == FT_OK)
            opened.push_back(*handle);
        return status;
    }

    // Attaches one converter and opens it by its serial number.
    FT_HANDLE openOne(std::uint16_t product = 0x6001) {
        // For a product id other than the default, the serial gets the letter of interface A. That
        // fits only chips with several interfaces, such as 0x6010; a single-interface chip like
        // 0x6015 is found by its bare serial.
        device = &usb.attach(0x0403, product, "Terix USB UART", "TX000001");
        FT_HANDLE h = nullptr;
        EXPECT_EQ(open(product == 0x6001 ? "TX000001" : "TX000001A", FT_OPEN_BY_SERIAL_NUMBER, &h),
                  FT_OK);
        return h;
    }

    fakeftdi::Usb usb;
    // Null until openOne has run; tests that attach their own converters keep their own references
    // instead.
    fakeftdi::Device* device = nullptr;
    std::vector<FT_HANDLE> opened;
};

// Whether another thread, as the main thread would, finds the device locked.
bool lockedForOthers(FT_HANDLE h) {
    bool locked = false;
    // The join comes before `locked` is read, so a plain bool is enough to carry the answer
    // between the threads.
    std::thread probe([&] { locked = ftdilinux::deviceLocked(h); });
    probe.join();
    return locked;
}

// ---------------------------------------------------------------- matching

// A bench of converters: the usual product ids, a dual and a quad chip, one
// without a serial number, one that this user may not open, and two that the
// search must never see.
class Matching : public Backend {
  protected:
    // The base SetUp has to be called by hand, since this override replaces it, and without it the
    // backend would not search the fake.
    void SetUp() override {
        Backend::SetUp();
        usb.attach(0x0403, 0x6001, "FT232R USB UART", "A1000001");
        usb.attach(0x0403, 0x6015, "Terix USB UART", "DQ000042");
        usb.attach(0x0403, 0x6010, "Dual RS232", "FT22");
        usb.attach(0x0403, 0x6011, "Quad RS232-HS", "FT44");
        // The last argument is the status of reading the strings. With -9 the description still
        // matches but the serial does not, although the fake was given a text for it.
        usb.attach(0x0403, 0x6014, "UM232H", "ignored", -9);  // serial unreadable
        usb.attach(0x0403, 0x6001, "Locked UART", "LOCK1", -4);
        // This one has a usual product id under another vendor, and the next has the right vendor
        // with an id outside the searched list, so each of the two conditions is tested alone.
        usb.attach(0x1234, 0x6001, "Other UART", "X9");
        usb.attach(0x0403, 0x6666, "Odd FTDI", "ODD1");
    }
};

// One search on the bench. When `found` is false, the test returns before it looks at the last
// three fields, so those rows leave them null or zero.
struct MatchCase {
    const char* name;
    FT_DWORD flag;
    const char* text;
    bool found;
    const char* serial;       // as FT_GetDeviceInfo reports it
    const char* description;  // likewise
    // The vendor id in the upper 16 bits and the product id in the lower: 0x0403 and 0x6015 give
    // 0x04036015.
    FT_DWORD id;
};

// The bench comes from Matching and the row from WithParamInterface. TestWithParam would not do
// here, as it would bring in a second ::testing::Test base.
class MatchTable : public Matching, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTable, OpensExactlyTheNamedInterface) {
    const MatchCase& c = GetParam();
    FT_HANDLE h = nullptr;
    FT_STATUS status = open(c.text, c.flag, &h);
    // A failed search must also leave the caller's handle as it was: `h` starts null, so null here
    // shows that nothing was stored.
    if (!c.found) {
        EXPECT_NE(status, FT_OK);
        EXPECT_EQ(h, nullptr);
        return;
    }
    ASSERT_EQ(status, FT_OK);
    FT_DWORD type = 99, id = 0;
    // Both buffers start uninitialised, so the call that fills them is an ASSERT: after a failure
    // the comparisons would read garbage.
    char serial[256], description[256];
    ASSERT_EQ(FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_STREQ(serial, c.serial);
    EXPECT_STREQ(description, c.description);
    EXPECT_EQ(id, c.id);
}

// The rows that find nothing fix the rule: the whole text must be equal, case included, in the
// field that the flag names. On chips with several interfaces a letter is part of the name: "Dual
// RS232" becomes "Dual RS232 B" and serial "FT22" becomes "FT22B", and the bare names match
// nothing. The last argument turns each row's name into its test name, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Bench, MatchTable,
    ::testing::Values(
        MatchCase{"SerialOfFt230x", FT_OPEN_BY_SERIAL_NUMBER, "DQ000042", true, "DQ000042",
                  "Terix USB UART", 0x04036015},
        MatchCase{"DescriptionTerix", FT_OPEN_BY_DESCRIPTION, "Terix USB UART", true, "DQ000042",
                  "Terix USB UART", 0x04036015},
        MatchCase{"DescriptionFt232r", FT_OPEN_BY_DESCRIPTION, "FT232R USB UART", true, "A1000001",
                  "FT232R USB UART", 0x04036001},
        MatchCase{"DualSecondInterface", FT_OPEN_BY_DESCRIPTION, "Dual RS232 B", true, "FT22B",
                  "Dual RS232 B", 0x04036010},
        MatchCase{"DualFirstBySerial", FT_OPEN_BY_SERIAL_NUMBER, "FT22A", true, "FT22A",
                  "Dual RS232 A", 0x04036010},
        MatchCase{"QuadFourthBySerial", FT_OPEN_BY_SERIAL_NUMBER, "FT44D", true, "FT44D",
                  "Quad RS232-HS D", 0x04036011},
        MatchCase{"NoSerialStillByDescription", FT_OPEN_BY_DESCRIPTION, "UM232H", true, "",
                  "UM232H", 0x04036014},
        MatchCase{"DualWithoutInterfaceLetter", FT_OPEN_BY_DESCRIPTION, "Dual RS232", false,
                  nullptr, nullptr, 0},
        MatchCase{"DualSerialWithoutLetter", FT_OPEN_BY_SERIAL_NUMBER, "FT22", false, nullptr,
                  nullptr, 0},
        MatchCase{"DescriptionPrefix", FT_OPEN_BY_DESCRIPTION, "Terix USB", false, nullptr, nullptr,
                  0},
        MatchCase{"DescriptionLonger", FT_OPEN_BY_DESCRIPTION, "Terix USB UART 2", false, nullptr,
                  nullptr, 0},
        MatchCase{"SerialOtherCase", FT_OPEN_BY_SERIAL_NUMBER, "dq000042", false, nullptr, nullptr,
                  0},
        MatchCase{"SerialIsNotDescription", FT_OPEN_BY_DESCRIPTION, "DQ000042", false, nullptr,
                  nullptr, 0},
        MatchCase{"DescriptionIsNotSerial", FT_OPEN_BY_SERIAL_NUMBER, "Terix USB UART", false,
                  nullptr, nullptr, 0},
        MatchCase{"UnreadableSerialNeverMatches", FT_OPEN_BY_SERIAL_NUMBER, "ignored", false,
                  nullptr, nullptr, 0},
        MatchCase{"NoAccess", FT_OPEN_BY_SERIAL_NUMBER, "LOCK1", false, nullptr, nullptr, 0},
        MatchCase{"OtherVendor", FT_OPEN_BY_DESCRIPTION, "Other UART", false, nullptr, nullptr, 0},
        MatchCase{"UnusualProductId", FT_OPEN_BY_DESCRIPTION, "Odd FTDI", false, nullptr, nullptr,
                  0},
        MatchCase{"Empty", FT_OPEN_BY_DESCRIPTION, "", false, nullptr, nullptr, 0}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST_F(Matching, SearchesEveryUsualProductOfTheVendor) {
    FT_HANDLE h = nullptr;
    EXPECT_EQ(open("nothing", FT_OPEN_BY_DESCRIPTION, &h), FT_DEVICE_NOT_FOUND);
    // The vector comparison checks the order and that each id is listed once, not just which ids
    // are there. Order matters because the first match is the one that gets opened.
    EXPECT_EQ(usb.listedProducts,
              (std::vector<std::uint16_t>{0x6001, 0x6010, 0x6011, 0x6014, 0x6015}));
}

TEST_F(Matching, OpensTheInterfaceItMatched) {
    // Added to the bench of the fixture. The quad chip already there, "Quad RS232-HS", does not
    // get in the way, since only whole descriptions match: "Quad C" is the third interface of this
    // one.
    fakeftdi::Device& quad = usb.attach(0x0403, 0x6011, "Quad", "Q1");
    FT_HANDLE h = nullptr;
    ASSERT_EQ(open("Quad C", FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    EXPECT_EQ(quad.openedInterface, INTERFACE_C);
}

TEST_F(Backend, TakesTheFirstMatchAndTheNextWhenItCannotBeOpened) {
    fakeftdi::Device& busy = usb.attach(0x0403, 0x6001, "Terix USB UART", "S1");
    fakeftdi::Device& free = usb.attach(0x0403, 0x6015, "Terix USB UART", "S2");
    FT_HANDLE h = nullptr;
    ASSERT_EQ(open("Terix USB UART", FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    EXPECT_EQ(busy.openedInterface, INTERFACE_A);
    // Zero stands for a device with no interface open, so the second converter was not touched
    // while the first could be opened.
    EXPECT_EQ(free.openedInterface, 0);
    FT_Close(h);
    // The handle has just been closed here, so it is taken off TearDown's list; `h` is then reused
    // for the second search.
    opened.clear();

    // An open that fails does not end the search: the next device with the same description is
    // tried, and its success hides the earlier error.
    busy.openStatus = -5;  // claimed by another program
    ASSERT_EQ(open("Terix USB UART", FT_OPEN_BY_DESCRIPTION, &h), FT_OK);
    EXPECT_EQ(free.openedInterface, INTERFACE_A);
    char serial[256];
    // The serial shows that the handle describes the converter that was really opened, not the
    // first one that matched.
    ASSERT_EQ(FT_GetDeviceInfo(h, nullptr, nullptr, serial, nullptr, nullptr), FT_OK);
    EXPECT_STREQ(serial, "S2");
}

TEST_F(Backend, RefusesBadOpenArguments) {
    usb.attach(0x0403, 0x6001, "Terix USB UART", "S1");
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_OpenEx(nullptr, FT_OPEN_BY_SERIAL_NUMBER, &h), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("S1"), FT_OPEN_BY_SERIAL_NUMBER, nullptr),
              FT_INVALID_PARAMETER);
    // The known flags are the single bits 1, 2 and 4, so 8 is the first value outside them. It is
    // refused even though the text and the handle pointer are good.
    EXPECT_EQ(FT_OpenEx(const_cast<char*>("S1"), 8, &h), FT_INVALID_PARAMETER);  // no such flag
    EXPECT_EQ(h, nullptr);
}

// The location is the bus and the hub ports, one hexadecimal digit each,
// and it opens a converter that has no serial number to open it by; it
// stays when the device comes back at another address.
TEST_F(Backend, LocationIsTheBusAndPortPathAndOpensAConverterWithoutSerial) {
    // The ports are set on the attached record before anything is listed, because the locations
    // are worked out from them when the list is built.
    fakeftdi::Device& named = usb.attach(0x0403, 0x6001, "Terix USB UART", "S1");
    named.usb.ports = {2};
    fakeftdi::Device& blank = usb.attach(0x0403, 0x6001, "FT232R USB UART", "", -9);
    blank.usb.ports = {1, 4};
    fakeftdi::Device& dual = usb.attach(0x0403, 0x6010, "Dual RS232", "FT9");
    dual.usb.ports = {3};
    FT_DWORD count = 0;
    // Four entries are expected from three devices: one for each single converter and two for the
    // dual chip.
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<FT_DWORD> locations;
    for (FT_DWORD i = 0; i < count; ++i) {
        FT_DWORD location = 0;
        ASSERT_EQ(FT_GetDeviceInfoDetail(i, nullptr, nullptr, nullptr, &location, nullptr,
                                         nullptr, nullptr),
                  FT_OK);
        locations.push_back(location);
    }
    // The dual chip's interfaces A and B get a digit of their own.
    std::sort(locations.begin(), locations.end());
    // On bus 1, port 2 gives 0x12 and ports 1 then 4 give 0x114. The dual chip on port 3 gives
    // 0x13 plus a digit for the interface: 0x131 for A and 0x132 for B. Sorting first keeps the
    // check independent of the list order.
    EXPECT_EQ(locations, (std::vector<FT_DWORD>{0x12, 0x114, 0x131, 0x132}));
    FT_HANDLE h = nullptr;
    // With this flag the location itself travels in the pointer argument, it is not a pointer to a
    // number; the cast through uintptr_t gives it the width of a pointer.
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{0x114}), FT_OPEN_BY_LOCATION, &h),
              FT_OK);
    EXPECT_NE(blank.openedInterface, 0);
    EXPECT_EQ(named.openedInterface, 0);
    FT_Close(h);
    blank.usb.address = 40;  // back at a new address, in the same port
    ASSERT_EQ(FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{0x114}), FT_OPEN_BY_LOCATION, &h),
              FT_OK);
    FT_Close(h);
    // Bus 1, port 5: well formed, but nothing is plugged in there.
    EXPECT_EQ(FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{0x15}), FT_OPEN_BY_LOCATION, &h),
              FT_DEVICE_NOT_FOUND);
}

// ------------------------------------------------------------ status mapping

struct StatusCase {
    // The operation is part of the key, because libftdi numbers its errors per function: -3 is a
    // lack of resources from List, a missing device from Open and an invalid handle from
    // LatencyTimer.
    Op op;
    int result;
    FT_STATUS status;
};

class StatusTable : public ::testing::TestWithParam<StatusCase> {};

// statusOf is called directly with numbers and needs no device, so this suite does without the
// Backend fixture.
TEST_P(StatusTable, MapsLibftdiResults) {
    EXPECT_EQ(ftdilinux::statusOf(GetParam().op, GetParam().result), GetParam().status);
}

// Results of zero and above are successes, including byte counts such as the 17 from Read. The
// rows that give FT_INVALID_HANDLE are the results by which libftdi says that the USB device is
// not available, -666 from Read among them.
INSTANTIATE_TEST_SUITE_P(
    Documented, StatusTable,
    ::testing::Values(
        StatusCase{Op::BaudRate, 0, FT_OK}, StatusCase{Op::Read, 17, FT_OK},
        StatusCase{Op::List, -3, FT_INSUFFICIENT_RESOURCES},
        StatusCase{Op::List, ftdiseam::kNoContext, FT_INSUFFICIENT_RESOURCES},
        StatusCase{Op::Open, -3, FT_DEVICE_NOT_FOUND},
        StatusCase{Op::Open, -4, FT_DEVICE_NOT_OPENED},
        StatusCase{Op::Open, -5, FT_DEVICE_NOT_OPENED},
        StatusCase{Op::Open, -11, FT_DEVICE_NOT_OPENED},
        StatusCase{Op::LatencyTimer, -1, FT_INVALID_PARAMETER},
        StatusCase{Op::LatencyTimer, -3, FT_INVALID_HANDLE},
        StatusCase{Op::BaudRate, -1, FT_INVALID_BAUD_RATE},
        StatusCase{Op::BaudRate, -2, FT_IO_ERROR},
        StatusCase{Op::LineProperty, -2, FT_INVALID_HANDLE}, StatusCase{Op::Purge, -2, FT_IO_ERROR},
        StatusCase{Op::Read, -4, FT_IO_ERROR}, StatusCase{Op::Read, -666, FT_INVALID_HANDLE},
        StatusCase{Op::Write, -11, FT_INSUFFICIENT_RESOURCES},
        StatusCase{Op::BitMode, -1, FT_IO_ERROR}, StatusCase{Op::BitMode, -2, FT_INVALID_HANDLE},
        StatusCase{Op::Chars, -1, FT_IO_ERROR}, StatusCase{Op::Chars, -2, FT_INVALID_HANDLE}));

TEST(StatusSweep, EveryNegativeResultOfEveryCallIsAFailure) {
    // The list is kept by hand: an operation added to the backend is swept only when it is added
    // here too.
    const Op ops[] = {Op::List,     Op::Open,         Op::Close, Op::LatencyTimer,
                      Op::BaudRate, Op::LineProperty, Op::Purge, Op::Read,
                      Op::Write,    Op::BitMode,      Op::Chars};
    for (Op op : ops) {
        // The range runs past kNoContext (-1000) and kNotBuilt (-1001), so the seam's own statuses
        // are swept along with libftdi's.
        for (int result = -1100; result < 0; ++result) {
            // ASSERT stops at the first bad pair; with EXPECT one wrong default could print over a
            // thousand failures for a single operation.
            ASSERT_NE(ftdilinux::statusOf(op, result), FT_OK)
                << "op " << static_cast<int>(op) << " result " << result;
        }
    }
}

// A libftdi failure of each configuration call reaches the caller as the
// mapped status.
struct CallFailure {
    // One configuration or transfer call that is made to fail. `scriptKey` names the fake's
    // operation whose next result is replaced by `result`.
    const char* name;
    const char* scriptKey;
    int result;
    FT_STATUS status;
    // A plain function pointer, so the lambdas in the table cannot capture anything; all they get
    // is the handle.
    FT_STATUS (*call)(FT_HANDLE);
};

class CallFailureTable : public Backend, public ::testing::WithParamInterface<CallFailure> {};

TEST_P(CallFailureTable, ReturnsTheMappedStatus) {
    FT_HANDLE h = openOne();
    const CallFailure& c = GetParam();
    // Scripted after openOne, so that no call made during opening can use up the result.
    usb.script(*device, c.scriptKey, c.result);
    EXPECT_EQ(c.call(h), c.status);
    EXPECT_EQ(c.call(h), FT_OK);  // the failure was the scripted one alone
}

// The arguments in each row are valid ones, so the failure can come only from the scripted result
// and the second call can succeed.
INSTANTIATE_TEST_SUITE_P(
    Calls, CallFailureTable,
    ::testing::Values(
        CallFailure{"Latency", "latency", -2, FT_IO_ERROR,
                    [](FT_HANDLE h) { return FT_SetLatencyTimer(h, 2); }},
        CallFailure{"BaudRate", "baud", -1, FT_INVALID_BAUD_RATE,
                    [](FT_HANDLE h) { return FT_SetBaudRate(h, 115200); }},
        CallFailure{"Framing", "line", -1, FT_IO_ERROR,
                    [](FT_HANDLE h) { return FT_SetDataCharacteristics(h, 8, 0, 2); }},
        CallFailure{"Purge", "purge", -1, FT_IO_ERROR,
                    [](FT_HANDLE h) { return FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX); }},
        CallFailure{"BitMode", "bitmode", -1, FT_IO_ERROR,
                    [](FT_HANDLE h) { return FT_SetBitMode(h, 0x69, 4); }},
        CallFailure{"Chars", "chars", -2, FT_INVALID_HANDLE,
                    [](FT_HANDLE h) { return FT_SetChars(h, 0x79, 1, 0, 0); }},
        CallFailure{"Write", "write", -4, FT_IO_ERROR,
                    [](FT_HANDLE h) {
                        std::uint8_t b = 0x41;
                        FT_DWORD n = 99;
                        FT_STATUS s = FT_Write(h, &b, 1, &n);
                        // The second, unscripted call has to report its one byte as well: a
                        // success with another count is turned into an error, which the test then
                        // notices.
                        return s == FT_OK && n != 1 ? FT_OTHER_ERROR : s;
                    }},
        CallFailure{"Read", "read", -4, FT_IO_ERROR,
                    [](FT_HANDLE h) {
                        std::uint8_t b = 0;
                        FT_DWORD n = 0;
                        // The second call finds no data. With a limit of 5 ms it ends as FT_OK
                        // with a count of 0; with a limit of 0 it would wait for ever.
                        FT_SetTimeouts(h, 5, 1000);
                        return FT_Read(h, &b, 1, &n);
                    }}),
    [](const ::testing::TestParamInfo<CallFailure>& info) { return std::string(info.param.name); });

TEST_F(Backend, OpenFailureOfTheMatchedDeviceIsReported) {
    // The only match fails to open, and the caller gets that error, not FT_DEVICE_NOT_FOUND, which
    // would hide that the converter is there.
    usb.attach(0x0403, 0x6001, "Terix USB UART", "S1").openStatus = -5;
    FT_HANDLE h = nullptr;
    EXPECT_EQ(open("S1", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_DEVICE_NOT_OPENED);
}

TEST_F(Backend, ListFailureIsAFailureAndOtherProductsAreStillSearched) {
    usb.attach(0x0403, 0x6015, "Terix USB UART", "S1");
    // Product 0x6001 is listed before 0x6015, so the search has to go on past this error to find
    // the device.
    usb.failList(0x6001, -5);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(open("S1", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
    // Scripted again because a list failure is used up by one search. Now nothing matches, and the
    // list error is reported in place of FT_DEVICE_NOT_FOUND, since the wanted converter may be
    // among those that could not be listed.
    usb.failList(0x6001, ftdiseam::kNoContext);
    EXPECT_EQ(open("S9", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_INSUFFICIENT_RESOURCES);
}

TEST_F(Backend, WriteReportsAShortCount) {
    FT_HANDLE h = openOne();
    // A scripted result above zero is the number of bytes that went out, as when the write
    // time-out ends a transfer early. FT_Write still returns FT_OK, so a caller has to compare the
    // count with what it asked for.
    usb.script(*device, "write", 2);
    std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    FT_DWORD n = 0;
    EXPECT_EQ(FT_Write(h, bytes, 5, &n), FT_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(device->written, (std::vector<std::uint8_t>{1, 2}));
}

// ------------------------------------------------------- modes and framing

struct ModeCase {
    std::uint8_t mask;
    std::uint8_t mode;
    FT_STATUS status;
    std::string libftdiCall;  // empty: libftdi not called
};

class BitModeTable : public Backend, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BitModeTable, PassesLibftdisModeNumber) {
    FT_HANDLE h = openOne();
    // Forgets what opening the device logged, so that the comparison sees this one call alone.
    device->calls.clear();
    EXPECT_EQ(FT_SetBitMode(h, GetParam().mask, GetParam().mode), GetParam().status);
    // A mode that is refused must be refused before the seam: an empty log shows that the chip's
    // pins were left as they were.
    if (GetParam().libftdiCall.empty()) {
        EXPECT_TRUE(device->calls.empty());
    } else {
        EXPECT_EQ(device->calls, std::vector<std::string>{GetParam().libftdiCall});
    }
}

// Builds the text that the fake logs for one call, with decimal numbers: mask 0x69 and mode 4 give
// "bitmode 105 4".
std::string bitmode(int mask, int mode) {
    return "bitmode " + std::to_string(mask) + " " + std::to_string(mode);
}

// The left side uses the vendor's mode numbers and the right side libftdi's, so the table also
// checks that the two agree. The valid modes are single bits; 0x03 and 0x05 each set two.
INSTANTIATE_TEST_SUITE_P(
    Modes, BitModeTable,
    ::testing::Values(ModeCase{0x69, FT_BITMODE_SYNC_BITBANG, FT_OK, bitmode(0x69, BITMODE_SYNCBB)},
                      ModeCase{0x29, FT_BITMODE_SYNC_BITBANG, FT_OK, bitmode(0x29, BITMODE_SYNCBB)},
                      ModeCase{0x00, FT_BITMODE_RESET, FT_OK, bitmode(0, BITMODE_RESET)},
                      ModeCase{0xFF, 0x01, FT_OK, bitmode(0xFF, BITMODE_BITBANG)},
                      ModeCase{0x69, 0x03, FT_INVALID_PARAMETER, ""},
                      ModeCase{0x69, 0x05, FT_INVALID_PARAMETER, ""},
                      ModeCase{0x69, 0x80, FT_INVALID_PARAMETER, ""}));

struct FramingCase {
    // The vendor's codes, not counts: stop 0 is one stop bit and 2 is two; parity 0 is none, 1 odd
    // and 2 even.
    std::uint8_t bits, stop, parity;
    FT_STATUS status;
    std::string libftdiCall;  // empty: libftdi not called
};

class FramingTable : public Backend, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(FramingTable, PassesLibftdisLineProperty) {
    FT_HANDLE h = openOne();
    device->calls.clear();
    const FramingCase& c = GetParam();
    EXPECT_EQ(FT_SetDataCharacteristics(h, c.bits, c.stop, c.parity), c.status);
    if (c.libftdiCall.empty()) {
        // The arguments are checked before libftdi is called, so a refused framing leaves the line
        // as it was.
        EXPECT_TRUE(device->calls.empty());
    } else {
        EXPECT_EQ(device->calls, std::vector<std::string>{c.libftdiCall});
    }
}

std::string line(int bits, int stop, int parity) {
    return "line " + std::to_string(bits) + " " + std::to_string(stop) + " " +
           std::to_string(parity);
}

// Each refused row changes one argument of the valid 8, 0, 0: the data bits to 9, the stop code to
// 3 or the parity to 5. So each check is tested by itself.
INSTANTIATE_TEST_SUITE_P(
    Framing, FramingTable,
    ::testing::Values(FramingCase{8, 0, 0, FT_OK, line(BITS_8, STOP_BIT_1, NONE)},
                      FramingCase{8, 0, 2, FT_OK, line(BITS_8, STOP_BIT_1, EVEN)},
                      FramingCase{7, 2, 1, FT_OK, line(BITS_7, STOP_BIT_2, ODD)},
                      FramingCase{9, 0, 0, FT_INVALID_PARAMETER, ""},
                      FramingCase{8, 3, 0, FT_INVALID_PARAMETER, ""},
                      FramingCase{8, 0, 5, FT_INVALID_PARAMETER, ""}));

// A mask and the exact calls it may cause. Both bits together make one combined purge, not two,
// and an empty mask succeeds without any call.
struct PurgeCase {
    FT_DWORD mask;
    std::vector<std::string> calls;
};

class PurgeTable : public Backend, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(PurgeTable, EmptiesTheBuffersOfTheMask) {
    FT_HANDLE h = openOne();
    device->calls.clear();
    EXPECT_EQ(FT_Purge(h, GetParam().mask), FT_OK);
    EXPECT_EQ(device->calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(Masks, PurgeTable,
                         ::testing::Values(PurgeCase{FT_PURGE_RX | FT_PURGE_TX, {"purge rx+tx"}},
                                           PurgeCase{FT_PURGE_RX, {"purge rx"}},
                                           PurgeCase{FT_PURGE_TX, {"purge tx"}}, PurgeCase{0, {}}));

TEST_F(Backend, ConfigurationReachesLibftdi) {
    FT_HANDLE h = openOne();
    device->calls.clear();
    EXPECT_EQ(FT_SetLatencyTimer(h, 2), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(h, 115200), FT_OK);
    // Only the write limit of 1000 ms goes to libftdi. The read limit of 200 ms is missing from
    // the log below, because the backend itself keeps time for reads.
    EXPECT_EQ(FT_SetTimeouts(h, 200, 1000), FT_OK);
    // The seam takes the rate as an int, in which this value does not fit. It is refused before
    // the seam, so the log holds only one baud entry.
    EXPECT_EQ(FT_SetBaudRate(h, 0x80000000u), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(device->calls,
              (std::vector<std::string>{"latency 2", "baud 115200", "write-timeout 1000"}));
}

TEST_F(Backend, SpecialCharactersReachLibftdi) {
    FT_HANDLE h = openOne();
    device->calls.clear();
    // Characters are logged in decimal: 0x79 is 121 and 0x3F is 63. A character is passed on even
    // when its switch is off, so that it gets turned off in the chip.
    EXPECT_EQ(FT_SetChars(h, 0x79, 1, 0x3F, 0), FT_OK);
    // Any switch value other than zero means on: the 2 reaches libftdi as 1.
    EXPECT_EQ(FT_SetChars(h, 0x79, 0, 0x3F, 2), FT_OK);
    EXPECT_EQ(device->calls, (std::vector<std::string>{"eventchar 121 1", "errorchar 63 0",
                                                       "eventchar 121 0", "errorchar 63 1"}));
    // The error character is not set when the event character failed.
    usb.script(*device, "chars", -1);
    device->calls.clear();
    EXPECT_EQ(FT_SetChars(h, 0x79, 1, 0, 0), FT_IO_ERROR);
    EXPECT_EQ(device->calls, std::vector<std::string>{"eventchar 121 1"});
}

// --------------------------------------------------------------- device list

struct ListEntry {
    FT_DWORD flags;
    FT_DWORD type;
    FT_DWORD id;
    std::string serial;
    std::string description;
    // The open handle of this interface, or null when it is not open.
    FT_HANDLE handle;
};

// Takes a new snapshot of the list and reads it entry by entry. Flags and handles are those of the
// moment of the call, so a test calls it again after opening a device.
std::vector<ListEntry> deviceList() {
    FT_DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<ListEntry> all;
    for (FT_DWORD i = 0; i < count; ++i) {
        ListEntry e{};
        // Sized as the vendor's header gives them and left uninitialised, so a text that was not
        // terminated, even an empty one, would show in the strings built from them.
        char serial[FT_SERIAL_NUMBER_SIZE], description[FT_DESCRIPTION_SIZE];
        FT_DWORD location = 0;
        EXPECT_EQ(FT_GetDeviceInfoDetail(i, &e.flags, &e.type, &e.id, &location, serial,
                                         description, &e.handle),
                  FT_OK);
        e.serial = serial;
        e.description = description;
        all.push_back(e);
    }
    // The count is the first index past the end, also for an empty list, and it is refused even
    // when no output is asked for.
    EXPECT_EQ(FT_GetDeviceInfoDetail(count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              FT_DEVICE_NOT_FOUND);
    return all;
}

TEST_F(Backend, DeviceListNamesEveryInterfaceAndWhatCannotBeOpened) {
    usb.attach(0x0403, 0x6001, "Terix USB UART", "TX01");
    usb.attach(0x0403, 0x6010, "Dual RS232", "FT9");
    usb.attach(0x0403, 0x6015, "", "", -4);  // this user may not open it
    std::vector<ListEntry> free = deviceList();
    // One entry for the single converter, two for the dual chip and one for the device that may
    // not be opened.
    ASSERT_EQ(free.size(), 4u);
    EXPECT_EQ(free[0].serial, "TX01");
    EXPECT_EQ(free[0].description, "Terix USB UART");
    EXPECT_EQ(free[0].type, 5u);
    EXPECT_EQ(free[0].id, 0x04036001u);
    EXPECT_EQ(free[0].flags, 0u);
    EXPECT_EQ(free[1].serial, "FT9A");
    EXPECT_EQ(free[2].description, "Dual RS232 B");
    EXPECT_EQ(free[2].flags, FT_FLAGS_HISPEED);
    // Such a device stays in the list, so that a user can see that it is there: its ids are known,
    // its texts are empty.
    EXPECT_EQ(free[3].flags, FT_FLAGS_NO_ACCESS);
    EXPECT_EQ(free[3].serial, "");
    EXPECT_EQ(free[3].id, 0x04036015u);

    FT_HANDLE h = nullptr;
    ASSERT_EQ(open("FT9B", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
    std::vector<ListEntry> busy = deviceList();
    ASSERT_EQ(busy.size(), 4u);
    // The state belongs to the interface, not the device: B is marked open and carries the handle,
    // while A of the same chip stays free.
    EXPECT_EQ(busy[2].flags, FT_FLAGS_OPENED | FT_FLAGS_HISPEED);
    EXPECT_EQ(busy[2].handle, h);
    EXPECT_EQ(busy[1].flags, FT_FLAGS_HISPEED);
    EXPECT_EQ(busy[1].handle, nullptr);
}

TEST_F(Backend, DeviceListFailsOnlyWhenNothingCouldBeListed) {
    // Every product has to fail for the whole call to fail; a single failed one still leaves the
    // others to be listed, as it does for a search.
    for (std::uint16_t product : ftdilinux::kUsualProducts) usb.failList(product, -5);
    FT_DWORD count = 7;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_IO_ERROR);
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);  // the failures were once each
    // No device at all is a success with a count of 0. The 7 put in at the start makes sure that
    // the 0 was really written.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(FT_CreateDeviceInfoList(nullptr), FT_INVALID_PARAMETER);
}

// --------------------------------------------------------------- device info

TEST_F(Backend, DeviceInfoGivesTypeIdAndZeroTerminatedTexts) {
    // Both texts are longer than the vendor's limits: 80 characters against 64 bytes, and 28
    // against 16.
    fakeftdi::Device& d =
        usb.attach(0x0403, 0x6001, std::string(80, 'D'), "SERIAL-NUMBER-LONGER-THAN-16");
    d.chipType = TYPE_R;
    FT_HANDLE h = nullptr;
    // The search compares the full 28 characters. Shortening applies only to what FT_GetDeviceInfo
    // reports, here "SERIAL-NUMBER-L".
    ASSERT_EQ(open("SERIAL-NUMBER-LONGER-THAN-16", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
    FT_DWORD type = 99, id = 0;
    char serial[256], description[256];
    // Filled with 'x', so that a missing terminator would make the string longer than expected.
    std::memset(serial, 'x', sizeof serial);
    std::memset(description, 'x', sizeof description);
    ASSERT_EQ(FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_OK);
    EXPECT_EQ(type, 5u);  // the vendor's number for an FT232R
    EXPECT_EQ(id, 0x04036001u);
    // The vendor's driver fills at most 16 and 64 bytes, zero included.
    EXPECT_EQ(std::string(serial), std::string("SERIAL-NUMBER-LONGER-THAN-16").substr(0, 15));
    EXPECT_EQ(std::string(description), std::string(63, 'D'));
}

struct ChipCase {
    int chip;
    FT_DWORD type;
};

class ChipTable : public Backend, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(ChipTable, ReportsTheVendorsDeviceType) {
    usb.attach(0x0403, 0x6001, "Terix USB UART", "S1").chipType = GetParam().chip;
    FT_HANDLE h = nullptr;
    ASSERT_EQ(open("S1", FT_OPEN_BY_SERIAL_NUMBER, &h), FT_OK);
    FT_DWORD type = 99;
    // Each output pointer is optional: only the type is asked for here, and the others are null.
    ASSERT_EQ(FT_GetDeviceInfo(h, &type, nullptr, nullptr, nullptr, nullptr), FT_OK);
    EXPECT_EQ(type, GetParam().type);
}

// The vendor and libftdi number the chips differently, AM and BM even the other way round, so the
// types go through a mapping and not straight across. A chip that libftdi has no name for, here
// 42, is reported as the vendor's unknown device, 3.
INSTANTIATE_TEST_SUITE_P(Chips, ChipTable,
                         ::testing::Values(ChipCase{TYPE_BM, 0}, ChipCase{TYPE_AM, 1},
                                           ChipCase{TYPE_2232C, 4}, ChipCase{TYPE_R, 5},
                                           ChipCase{TYPE_2232H, 6}, ChipCase{TYPE_4232H, 7},
                                           ChipCase{TYPE_232H, 8}, ChipCase{TYPE_230X, 9},
                                           ChipCase{42, 3}));

// -------------------------------------------------------------- the read

struct ReadCase {
    // One read against data that arrives at given times on the virtual clock, counted from 0 in
    // each test.
    const char* name;
    FT_DWORD timeoutMs;
    FT_DWORD toRead;
    std::vector<fakeftdi::Arrival> arrivals;
    // The most data bytes that one transfer brings; 1 << 20 is more than any row sends, so it sets
    // no limit.
    int readChunk;
    FT_DWORD count;       // bytes FT_Read returns
    std::uint64_t endMs;  // virtual time when it returns
};

class ReadTable : public Backend, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTable, ReturnsOnCountOrTimeout) {
    const ReadCase& c = GetParam();
    FT_HANDLE h = openOne();
    ASSERT_EQ(FT_SetTimeouts(h, c.timeoutMs, 1000), FT_OK);
    for (const fakeftdi::Arrival& a : c.arrivals) usb.arrive(*device, a);
    device->readChunk = c.readChunk;
    std::vector<std::uint8_t> all;
    for (const fakeftdi::Arrival& a : c.arrivals)
        all.insert(all.end(), a.bytes.begin(), a.bytes.end());

    // One byte more than is asked for, as a guard: it must still be 0xEE afterwards. It also keeps
    // the buffer from being empty when toRead is 0.
    std::vector<std::uint8_t> buffer(c.toRead + 1, 0xEE);
    FT_DWORD count = 12345;
    ASSERT_EQ(FT_Read(h, buffer.data(), c.toRead, &count), FT_OK);
    EXPECT_EQ(count, c.count);
    // Time moves only on the fake's clock, so the end can be compared exactly: a read that waits
    // too long or returns early by 1 ms fails.
    EXPECT_EQ(usb.now(), c.endMs);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + count),
              std::vector<std::uint8_t>(all.begin(), all.begin() + count));
    EXPECT_EQ(buffer[c.toRead], 0xEE);  // nothing past the requested count
}

// A read ends at the full count or at the limit, whichever is first, and both are FT_OK. With 2
// bytes at 3 ms and 2 at 7 ms, a read of 4 returns at 7; with only 2 bytes at 10 ms, a read of 8
// returns them at 50. A limit of 0 means no limit, so that row waits until 5000. A count of 0
// returns at once.
INSTANTIATE_TEST_SUITE_P(
    Contract, ReadTable,
    ::testing::Values(
        ReadCase{"AlreadyThere", 100, 4, {{0, {1, 2, 3, 4, 5}}}, 1 << 20, 4, 0},
        ReadCase{"CountArrivesBeforeTimeout", 100, 4, {{3, {1, 2}}, {7, {3, 4}}}, 1 << 20, 4, 7},
        ReadCase{"ByteAtATimeKeepsOrder", 100, 6, {{0, {1, 2, 3}}, {2, {4, 5, 6}}}, 1, 6, 2},
        ReadCase{"PartialAtTimeout", 50, 8, {{10, {9, 8}}}, 1 << 20, 2, 50},
        ReadCase{"NothingAtTimeout", 5, 1, {}, 1 << 20, 0, 5},
        ReadCase{"LateByteStaysForNextRead", 50, 1, {{60, {7}}}, 1 << 20, 0, 50},
        ReadCase{"ZeroTimeoutWaitsForCount", 0, 2, {{5000, {1, 2}}}, 1 << 20, 2, 5000},
        ReadCase{"ZeroCount", 100, 0, {{0, {1}}}, 1 << 20, 0, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(Backend, ReadTreatsAUsbTimeoutAsNothingYet) {
    FT_HANDLE h = openOne();
    FT_SetTimeouts(h, 100, 1000);
    // libusb's time-out result: the transfer ended without data, which is normal on a quiet line.
    // Two in a row must neither fail the read nor lose the byte that follows.
    usb.script(*device, "read", -7);
    usb.script(*device, "read", -7);
    usb.arrive(*device, {0, {0x42}});
    std::uint8_t b = 0;
    FT_DWORD n = 0;
    EXPECT_EQ(FT_Read(h, &b, 1, &n), FT_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(b, 0x42);
}

TEST_F(Backend, ReadErrorKeepsTheCountSoFar) {
    FT_HANDLE h = openOne();
    FT_SetTimeouts(h, 100, 1000);
    device->readChunk = 2;
    usb.arrive(*device, {0, {1, 2}});
    // The error is scripted only once the read waits, when it already holds the first 2 of its 4
    // bytes. Scripted earlier, it could strike before any byte came in.
    usb.onSleep = [&] { usb.script(*device, "read", -4); };
    std::uint8_t b[4] = {};
    FT_DWORD n = 0;
    EXPECT_EQ(FT_Read(h, b, 4, &n), FT_IO_ERROR);
    EXPECT_EQ(n, 2u);
}

TEST_F(Backend, ReadLetsGoOfTheDeviceBetweenPolls) {
    FT_HANDLE h = openOne();
    FT_SetTimeouts(h, 20, 1000);
    int lockedDuringSleep = 0;
    usb.onSleep = [&] { lockedDuringSleep += lockedForOthers(h) ? 1 : 0; };
    std::uint8_t b = 0;
    FT_DWORD n = 0;
    EXPECT_EQ(FT_Read(h, &b, 1, &n), FT_OK);
    // Makes sure that the hook did run; without a wait, the zero below would prove nothing.
    EXPECT_GT(usb.sleeps(), 0);
    EXPECT_EQ(lockedDuringSleep, 0);
}

TEST_F(Backend, WritesAndReconfigurationGetInWhileAReadWaits) {
    FT_HANDLE h = openOne();
    FT_SetTimeouts(h, 50, 1000);
    int step = 0;
    usb.onSleep = [&] {
        // Acts on the fourth wait only, when the read is surely under way, and lets the others
        // pass.
        if (step++ != 3)
            return;
        // Were the device's lock held here, these calls would never return.
        ASSERT_FALSE(lockedForOthers(h));
        std::uint8_t cr = '\r';
        FT_DWORD n = 0;
        EXPECT_EQ(FT_SetBaudRate(h, 115200), FT_OK);
        EXPECT_EQ(FT_Write(h, &cr, 1, &n), FT_OK);
        // Arrives at the current time, so the waiting read can finish with it at once.
        usb.arrive(*device, {usb.now(), {0x55}});
    };
    std::uint8_t b = 0;
    FT_DWORD n = 0;
    EXPECT_EQ(FT_Read(h, &b, 1, &n), FT_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(device->written, std::vector<std::uint8_t>{'\r'});
    EXPECT_LT(usb.now(), 50u);  // the read ended on its byte, not on the time-out
}

TEST_F(Backend, CloseDuringAReadEndsIt) {
    FT_HANDLE h = openOne();
    FT_SetTimeouts(h, 0, 1000);  // no limit: only the close can end it
    usb.onSleep = [&] {
        // The fifth wait is well inside the read. The close has to go through while the read is
        // waiting, and the read has to notice on waking that its handle is gone.
        if (usb.sleeps() == 5) {
            EXPECT_EQ(FT_Close(h), FT_OK);
        }
    };
    // The hook does the closing, so the handle must not be left for TearDown.
    opened.clear();
    std::uint8_t b = 0;
    // Starts at 7 so that the test sees a 0 being written, even though the read fails.
    FT_DWORD n = 7;
    EXPECT_EQ(FT_Read(h, &b, 1, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(device->closes, 1);
}

// The chip's overrun bit: the bytes before the loss first, then one failed
// read at its place, then the stream goes on.
TEST_F(Backend, AnOverrunFailsOneReadWhereTheBytesWentMissing) {
    FT_HANDLE h = openOne();
    FT_SetTimeouts(h, 10, 1000);
    usb.arrive(*device, {0, {1, 2, 3}});
    // The third field marks a packet that reports an overrun: bytes were lost before the 4 and 5.
    usb.arrive(*device, {1, {4, 5}, true});
    std::uint8_t b[8] = {};
    FT_DWORD n = 0;
    // Eight bytes are asked for and three come back: a read does not run across a loss, or the
    // caller could not tell where the gap is.
    ASSERT_EQ(FT_Read(h, b, sizeof b, &n), FT_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(b, b + n), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(FT_Read(h, b, sizeof b, &n), FT_OTHER_ERROR);
    EXPECT_EQ(n, 0u);
    // The failed read used up the mark but no data, so the bytes that came after the loss are
    // still here.
    ASSERT_EQ(FT_Read(h, b, sizeof b, &n), FT_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(b, b + n), (std::vector<std::uint8_t>{4, 5}));
    EXPECT_EQ(ftdilinux::overrunCount(h), 1u);
}

// A loss and then a failed transfer at one place in the stream: the loss
// is reported first, as it came first.
TEST_F(Backend, AnOverrunBeforeAFailedTransferIsReportedFirst) {
    FT_HANDLE h = openOne();
    FT_SetTimeouts(h, 10, 1000);
    device->readChunk = 3;  // {1, 2, 3} alone, then a packet with the loss and no data
    usb.arrive(*device, {0, {1, 2, 3}});
    usb.arrive(*device, {0, {}, true});
    usb.sleepMs(1);  // the reader has taken both
    usb.script(*device, "read", -4);
    // The reader waits once its transfer has failed: no transfer follows.
    for (int last = -1, still = 0; still < 5;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const int now = device->transfers.load();
        still = now == last ? still + 1 : 0;
        last = now;
    }
    std::uint8_t b[8] = {};
    FT_DWORD n = 0;
    ASSERT_EQ(FT_Read(h, b, sizeof b, &n), FT_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(b, b + n), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(FT_Read(h, b, sizeof b, &n), FT_OTHER_ERROR);
    EXPECT_EQ(n, 0u);
    // The three outcomes come one per read, in stream order: the bytes, the loss, the failed
    // transfer.
    EXPECT_EQ(FT_Read(h, b, sizeof b, &n), FT_IO_ERROR);
    EXPECT_EQ(n, 0u);
}

// ------------------------------------------------------------------ close

TEST_F(Backend, ClosedHandleIsRefusedEverywhere) {
    FT_HANDLE h = openOne();
    opened.clear();
    EXPECT_EQ(FT_Close(h), FT_OK);
    // Counted here and again at the end, to show that none of the refused calls released the
    // device a second time.
    EXPECT_EQ(device->closes, 1);
    EXPECT_EQ(device->openedInterface, 0);
    std::uint8_t b = 0;
    FT_DWORD n = 0;
    EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Read(h, &b, 1, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Write(h, &b, 1, &n), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetBaudRate(h, 9600), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetBitMode(h, 0, 0), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_GetDeviceInfo(h, nullptr, nullptr, nullptr, nullptr, nullptr), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetBaudRate(nullptr, 9600), FT_INVALID_HANDLE);
    EXPECT_EQ(device->closes, 1);
}

TEST_F(Backend, ReopenedDeviceGetsANewHandle) {
    FT_HANDLE first = openOne();
    opened.clear();
    FT_Close(first);
    FT_HANDLE second = nullptr;
    ASSERT_EQ(open("TX000001", FT_OPEN_BY_SERIAL_NUMBER, &second), FT_OK);
    // The new session must not get the old value back, or a stale handle kept somewhere would
    // quietly act on the reopened device.
    EXPECT_NE(first, second);
    EXPECT_EQ(FT_SetBaudRate(first, 9600), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetBaudRate(second, 9600), FT_OK);
}

// ------------------------------------------------------------ two threads

TEST_F(Backend, ReaderAndWriterNeverShareTheContext) {
    FT_HANDLE h = openOne();
    FT_SetTimeouts(h, 5, 1000);
    constexpr int kBytes = 300;
    std::vector<std::uint8_t> sent;
    // Taken modulo 256, steps of 7 run through all 256 byte values before they repeat, so a lost,
    // doubled or swapped byte changes the sequence.
    for (int i = 0; i < kBytes; ++i) sent.push_back(static_cast<std::uint8_t>(i * 7));
    // Three bytes at a time spread the 300 bytes over at least 100 transfers, which gives the two
    // threads many chances to meet.
    device->readChunk = 3;
    usb.arrive(*device, {0, sent});
    usb.yieldInside = true;

    std::atomic<bool> writerDone{false};
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
        std::uint8_t buffer[64];
        // Goes on until the writer is done and all bytes are in, so there are reads during every
        // round. A failed read leaves the loop, and the comparison at the end then fails instead
        // of the test hanging.
        while (!writerDone.load() || static_cast<int>(received.size()) < kBytes) {
            FT_DWORD n = 0;
            if (FT_Read(h, buffer, sizeof buffer, &n) != FT_OK)
                break;
            received.insert(received.end(), buffer, buffer + n);
        }
    });
    constexpr int kRounds = 200;
    for (int i = 0; i < kRounds; ++i) {
        std::uint8_t b = static_cast<std::uint8_t>(i);
        FT_DWORD n = 0;
        EXPECT_EQ(FT_Write(h, &b, 1, &n), FT_OK);
        EXPECT_EQ(FT_SetBaudRate(h, i % 2 == 0 ? 115200 : 9600), FT_OK);
        EXPECT_EQ(FT_SetBitMode(h, 0x29, i % 2 == 0 ? 4 : 0), FT_OK);
    }
    writerDone = true;
    // `received` belongs to the reader thread until this join; only after it may the main thread
    // look at it.
    reader.join();

    EXPECT_FALSE(device->overlapped.load());
    // Compared inside EXPECT_TRUE, so that a failure does not print both 300-byte sequences.
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(device->written.size(), static_cast<std::size_t>(kRounds));
}

// ------------------------------------------------------------ udev rule

// The installed rule opens exactly the products that the search looks for.
TEST(UdevRule, GrantsPlugdevEveryProductSearched) {
    std::ifstream rules(UDEV_RULES);
    ASSERT_TRUE(rules.is_open()) << UDEV_RULES;
    // The pattern covers the whole line, mode and group included, with ids as four lower-case
    // hexadecimal digits.
    const std::regex rule(
        R"re(^SUBSYSTEM=="usb", ENV\{DEVTYPE\}=="usb_device", ATTR\{idVendor\}=="([0-9a-f]{4})", )re"
        R"re(ATTR\{idProduct\}=="([0-9a-f]{4})", MODE="0660", GROUP="plugdev"$)re");
    std::set<std::uint16_t> products;
    std::string text;
    while (std::getline(rules, text)) {
        if (text.empty() || text[0] == '#')
            continue;
        std::smatch m;
        // Any line that is neither empty nor a comment must have this form, so a wider or
        // differently written rule fails the test instead of being skipped.
        ASSERT_TRUE(std::regex_match(text, m, rule)) << text;
        EXPECT_EQ(std::stoi(m[1].str(), nullptr, 16), ftdilinux::kFtdiVendor);
        products.insert(static_cast<std::uint16_t>(std::stoi(m[2].str(), nullptr, 16)));
    }
    // Compared as sets, so order and repeats do not matter, but the test fails both for a searched
    // product without a rule and for a rule whose product is not searched.
    EXPECT_EQ(products, std::set<std::uint16_t>(std::begin(ftdilinux::kUsualProducts),
                                                std::end(ftdilinux::kUsualProducts)));
}

}  // namespace
