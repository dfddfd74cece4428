// Plugging at the USB level: the simulated libusb's device list follows the
// bench's control file, so the Linux driver backend over the real libftdi1
// sees a converter leave and come back as a new device, and a handle open on
// it fail. Real clock: the control file is polled in real time.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "d2xx.h"
#include "ft232r_eeprom.h"

namespace {

std::string controlPath() {
    return "/tmp/usbsim-plug-control-" + std::to_string(getpid()) + ".txt";
}

class UsbPlugging : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::remove(controlPath().c_str());
        const std::string settings = "units=2,speed=20,control=" + controlPath();
        setenv("SIM4180", settings.c_str(), 1);
    }
    static void TearDownTestSuite() { std::remove(controlPath().c_str()); }
};

void append(const std::string& line) {
    std::ofstream(controlPath(), std::ios::app) << line << "\n";
}

std::vector<std::string> listed() {
    FT_DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<std::string> serials;
    for (FT_DWORD i = 0; i < count; ++i) {
        char serial[FT_SERIAL_NUMBER_SIZE] = "";
        EXPECT_EQ(FT_GetDeviceInfoDetail(i, nullptr, nullptr, nullptr, nullptr, serial, nullptr,
                                         nullptr),
                  FT_OK);
        serials.push_back(serial);
    }
    return serials;
}

// The bus addresses libusb lists, in bench order.
std::vector<int> addresses() {
    libusb_context* context = nullptr;
    EXPECT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    std::vector<int> all;
    for (ssize_t i = 0; i < n; ++i) all.push_back(libusb_get_device_address(list[i]));
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return all;
}

// Where libusb says each device is plugged in ("bus-port"), in bench order.
std::vector<std::string> locations() {
    libusb_context* context = nullptr;
    EXPECT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    std::vector<std::string> all;
    for (ssize_t i = 0; i < n; ++i) {
        std::uint8_t ports[7] = {};
        const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
        std::string where = std::to_string(libusb_get_bus_number(list[i]));
        for (int p = 0; p < depth; ++p) where += (p == 0 ? "-" : ".") + std::to_string(ports[p]);
        all.push_back(where);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return all;
}

// The configuration's attributes of the device at this place in the list.
int attributesOf(std::size_t at) {
    libusb_context* context = nullptr;
    EXPECT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    int attributes = -1;
    libusb_config_descriptor* config = nullptr;
    if (static_cast<ssize_t>(at) < n && libusb_get_config_descriptor(list[at], 0, &config) == 0) {
        attributes = config->bmAttributes;
        libusb_free_config_descriptor(config);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return attributes;
}

// Writes an EEPROM image into the device at this place, through its requests.
void writeEeprom(std::size_t at, const ft232r::Settings& settings) {
    ft232r::Image image{};
    std::string error;
    ASSERT_TRUE(ft232r::encode(settings, &image, &error)) << error;
    libusb_context* context = nullptr;
    ASSERT_EQ(libusb_init(&context), 0);
    libusb_device** list = nullptr;
    ASSERT_GT(libusb_get_device_list(context, &list), static_cast<ssize_t>(at));
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(list[at], &handle), 0);
    for (std::uint16_t i = 0; i < ft232r::kWords; ++i)
        EXPECT_EQ(libusb_control_transfer(handle, 0x40, 0x91, image[i], i, nullptr, 0, 100), 0);
    libusb_close(handle);
    libusb_free_device_list(list, 1);
    libusb_exit(context);
}

// Waits in real time until the condition holds, for the bench's poller.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool listBecomes(const std::vector<std::string>& expected) {
    return eventually([&] { return listed() == expected; });
}

FT_STATUS openSerial(const char* serial, FT_HANDLE* h) {
    std::string text = serial;
    return FT_OpenEx(&text[0], FT_OPEN_BY_SERIAL_NUMBER, h);
}

TEST_F(UsbPlugging, TheListChangesAndAnOpenHandleFails) {
    ASSERT_EQ(listed(), (std::vector<std::string>{"TX4180S1", "TX4180S2"}));
    EXPECT_EQ(addresses(), (std::vector<int>{2, 3}));
    EXPECT_EQ(locations(), (std::vector<std::string>{"1-1", "1-2"}));
    FT_HANDLE old = nullptr;
    ASSERT_EQ(openSerial("TX4180S1", &old), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(old, 115200), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(old, 20, 100), FT_OK);
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    FT_DWORD n = 0;
    ASSERT_EQ(FT_Write(old, bytes, 4, &n), FT_OK);

    append("unplug 1");
    ASSERT_TRUE(listBecomes({"TX4180S2"}));
    EXPECT_EQ(addresses(), (std::vector<int>{3}));
    EXPECT_NE(FT_Write(old, bytes, 4, &n), FT_OK);
    EXPECT_NE(FT_Read(old, bytes, 4, &n), FT_OK);
    EXPECT_NE(FT_SetBaudRate(old, 9600), FT_OK);
    FT_HANDLE none = nullptr;
    EXPECT_EQ(openSerial("TX4180S1", &none), FT_DEVICE_NOT_FOUND);

    append("plug 1");
    ASSERT_TRUE(listBecomes({"TX4180S1", "TX4180S2"}));
    EXPECT_EQ(addresses(), (std::vector<int>{4, 3}));  // a new device to the kernel
    EXPECT_NE(FT_Write(old, bytes, 4, &n), FT_OK);
    FT_HANDLE fresh = nullptr;
    ASSERT_EQ(openSerial("TX4180S1", &fresh), FT_OK);
    EXPECT_EQ(FT_SetBaudRate(fresh, 115200), FT_OK);
    EXPECT_EQ(FT_Write(fresh, bytes, 4, &n), FT_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_NE(FT_Write(old, bytes, 4, &n), FT_OK);
    FT_Close(old);  // what it returns is libftdi's; it must not touch the new session
    EXPECT_EQ(FT_Write(fresh, bytes, 4, &n), FT_OK);
    EXPECT_EQ(FT_Close(fresh), FT_OK);

    // A replug: gone for a moment, then back at the next address, with
    // what its EEPROM says now (self powered, no remote wake-up).
    ft232r::Settings selfPowered;
    selfPowered.serial = "TX4180S2";
    selfPowered.description = "Terix USB UART";
    selfPowered.selfPowered = true;
    selfPowered.remoteWakeup = false;
    writeEeprom(1, selfPowered);
    EXPECT_EQ(attributesOf(1), 0xA0);
    append("replug 2");
    EXPECT_TRUE(eventually([] { return addresses() == std::vector<int>{4, 5}; }));
    EXPECT_EQ(listed(), (std::vector<std::string>{"TX4180S1", "TX4180S2"}));
    EXPECT_EQ(attributesOf(1), 0xC0);
    EXPECT_EQ(attributesOf(0), 0xA0);
    // Each stays where it is plugged in, whatever its address.
    EXPECT_EQ(locations(), (std::vector<std::string>{"1-1", "1-2"}));
}

}  // namespace
