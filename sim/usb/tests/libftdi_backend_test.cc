// The Linux driver backend (drivers/d2xx-libftdi.cc) over the unmodified
// libftdi1 over the simulated libusb: this program links the simulated
// libusb-1.0.so.0, so libftdi1 finds it loaded when it starts. Real clock,
// with the instrument's times divided by its speed; nothing here judges
// speed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ftdi.h>
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "d2xx.h"
#include "program_flash.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kGreeting = "Terix Technology, 4180, UB123456\r\n";

std::string makeFlash() {
    const std::string path = processTempPath("usbsim-backend-flash");
    writeProgramFlash(path, "Terix Technology, 4180, UB123456");
    return path;
}

class Backend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Dl_info where{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(&libusb_init), &where), 0);
        ASSERT_NE(std::strstr(where.dli_fname, "usbsim"), nullptr)
            << "libusb comes from " << where.dli_fname
            << ", not the simulated one: run with LD_LIBRARY_PATH=build/<preset>/usbsim";
        // The bus is made from SIM4180 at libusb's first call.
        // A death test runs again in a child process, which takes over the
        // parent's file through the environment.
        const char* inherited = std::getenv("USBSIM_TEST_FLASH");
        ownsFlash = inherited == nullptr;
        flashPath = ownsFlash ? makeFlash() : inherited;
        setenv("USBSIM_TEST_FLASH", flashPath.c_str(), 1);
        const std::string settings = "serial=UB123456,speed=4,flash=" + flashPath;
        setenv("SIM4180", settings.c_str(), 1);
    }
    static void TearDownTestSuite() {
        if (ownsFlash) {
            std::remove(flashPath.c_str());
            std::remove((flashPath + ".eeprom").c_str());
        }
    }
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(FT_Close(handle), FT_OK);
        }
    }
    // Opens as the terminal does: latency 2 ms, 8N1, read time-out 5 ms.
    void openTerminal(FT_DWORD baud = 9600) {
        char serial[] = "UB123456";
        ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
        ASSERT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
        ASSERT_EQ(FT_SetBaudRate(handle, baud), FT_OK);
        ASSERT_EQ(FT_SetDataCharacteristics(handle, 8, 0, 0), FT_OK);
        ASSERT_EQ(FT_SetTimeouts(handle, 5, 1000), FT_OK);
        ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    }
    void write(const std::string& text) {
        FT_DWORD written = 0;
        std::string copy = text;
        ASSERT_EQ(FT_Write(handle, copy.data(), static_cast<FT_DWORD>(copy.size()), &written),
                  FT_OK);
        ASSERT_EQ(written, copy.size());
    }
    // Reads until `count` bytes came or `polls` reads in a row brought none.
    std::string read(std::size_t count, int polls = 200) {
        std::string got;
        for (int idle = 0; got.size() < count && idle < polls;) {
            char buffer[256];
            FT_DWORD n = 0;
            EXPECT_EQ(FT_Read(handle, buffer, sizeof buffer, &n), FT_OK);
            got.append(buffer, n);
            idle = n == 0 ? idle + 1 : 0;
        }
        return got;
    }
    // Resets the processor into its program through the pins, as Ctrl-R.
    void resetToProgram() {
        ASSERT_EQ(FT_SetBitMode(handle, 0x29, FT_BITMODE_SYNC_BITBANG), FT_OK);
        write("\x29");
        std::uint8_t sample = 0;
        FT_DWORD got = 0;
        ASSERT_EQ(FT_SetTimeouts(handle, 200, 1000), FT_OK);
        ASSERT_EQ(FT_Read(handle, &sample, 1, &got), FT_OK);
        ASSERT_EQ(got, 1u);
        EXPECT_EQ(sample, 0x96);  // the pins before: outputs low, the board's levels
        write("\x01");
        ASSERT_EQ(FT_Read(handle, &sample, 1, &got), FT_OK);
        ASSERT_EQ(got, 1u);
        EXPECT_EQ(sample, 0xBF);  // D0, D3 and D5 high: reset held
        ASSERT_EQ(FT_SetBitMode(handle, 0, FT_BITMODE_RESET), FT_OK);
        ASSERT_EQ(FT_SetTimeouts(handle, 5, 1000), FT_OK);
    }

    static std::string flashPath;
    static bool ownsFlash;
    FT_HANDLE handle = nullptr;
};

std::string Backend::flashPath;
bool Backend::ownsFlash = false;

TEST_F(Backend, OpensByDescriptionAndSerialAndReportsTheChip) {
    char description[] = "Terix USB UART";
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &handle), FT_OK);
    FT_DWORD type = 0, id = 0;
    char serial[16] = "", text[64] = "";
    ASSERT_EQ(FT_GetDeviceInfo(handle, &type, &id, serial, text, nullptr), FT_OK);
    EXPECT_EQ(type, 5u);  // FT232R, from bcdDevice 0x0600
    EXPECT_EQ(id, 0x04036001u);
    EXPECT_STREQ(serial, "UB123456");
    EXPECT_STREQ(text, "Terix USB UART");
    // Open once at a time.
    FT_HANDLE second = nullptr;
    char bySerial[] = "UB123456";
    EXPECT_NE(FT_OpenEx(bySerial, FT_OPEN_BY_SERIAL_NUMBER, &second), FT_OK);
    char other[] = "FT232R USB UART";
    EXPECT_EQ(FT_OpenEx(other, FT_OPEN_BY_DESCRIPTION, &second), FT_DEVICE_NOT_FOUND);
}

// The simulated bus seen through libusb directly: the converter opened by
// handles of the test's own, closed at the end.
class Bus {
  public:
    Bus() {
        EXPECT_EQ(libusb_init(&context_), 0);
        EXPECT_EQ(libusb_get_device_list(context_, &list_), 1);
    }
    ~Bus() {
        for (libusb_device_handle* h : handles_) libusb_close(h);
        libusb_free_device_list(list_, 1);
        libusb_exit(context_);
    }
    libusb_device_handle* open() {
        libusb_device_handle* h = nullptr;
        EXPECT_EQ(libusb_open(list_[0], &h), 0);
        handles_.push_back(h);
        return h;
    }

  private:
    libusb_context* context_ = nullptr;
    libusb_device** list_ = nullptr;
    std::vector<libusb_device_handle*> handles_;
};

// The serial driver is bound before, detached while the program has the
// converter, and bound again after FT_Close.
TEST_F(Backend, KernelDriverDetachedForTheSessionAndGivenBack) {
    Bus bus;
    libusb_device_handle* probe = bus.open();
    EXPECT_EQ(libusb_kernel_driver_active(probe, 0), 1);
    EXPECT_EQ(libusb_claim_interface(probe, 0), LIBUSB_ERROR_BUSY);  // ftdi_sio has it
    openTerminal();
    EXPECT_EQ(libusb_kernel_driver_active(probe, 0), 0);
    EXPECT_EQ(FT_Close(handle), FT_OK);
    handle = nullptr;
    EXPECT_EQ(libusb_kernel_driver_active(probe, 0), 1);
}

// The kernel calls by hand, as a machine with ftdi_sio bound answers them.
TEST_F(Backend, KernelDriverCallsByHand) {
    Bus bus;
    libusb_device_handle* first = bus.open();
    libusb_device_handle* second = bus.open();
    EXPECT_EQ(libusb_attach_kernel_driver(first, 0), LIBUSB_ERROR_BUSY);  // bound already
    EXPECT_EQ(libusb_detach_kernel_driver(first, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(first, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_kernel_driver_active(second, 0), 0);
    EXPECT_EQ(libusb_claim_interface(first, 0), 0);
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_attach_kernel_driver(second, 0), LIBUSB_ERROR_BUSY);  // claimed
    EXPECT_EQ(libusb_release_interface(first, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(first, 0), 0);  // detached by hand: stays so
    EXPECT_EQ(libusb_attach_kernel_driver(second, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(first, 0), 1);
    EXPECT_EQ(libusb_claim_interface(first, 1), LIBUSB_ERROR_NOT_FOUND);  // one interface
}

// libftdi1's asynchronous calls: a write and the read of its echo, each
// submitted and then waited for.
TEST_F(Backend, AsynchronousWriteAndReadThroughLibftdi) {
    // The program started and greeted, through the backend.
    openTerminal();
    resetToProgram();
    ASSERT_EQ(read(kGreeting.size()), kGreeting);
    ASSERT_EQ(FT_Close(handle), FT_OK);
    handle = nullptr;
    ftdi_context* ftdi = ftdi_new();
    ASSERT_EQ(ftdi_usb_open_desc(ftdi, 0x0403, 0x6001, "Terix USB UART", nullptr), 0)
        << ftdi_get_error_string(ftdi);
    unsigned char hello[] = {'h', 'e', 'l', 'l', 'o', '\r'};
    ftdi_transfer_control* write = ftdi_write_data_submit(ftdi, hello, sizeof hello);
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(write), static_cast<int>(sizeof hello));
    unsigned char echo[sizeof hello] = {};
    ftdi_transfer_control* read = ftdi_read_data_submit(ftdi, echo, sizeof echo);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(read), static_cast<int>(sizeof echo));
    EXPECT_EQ(std::string(echo, echo + sizeof echo), "hello\r");
    ftdi_usb_close(ftdi);
    ftdi_free(ftdi);
}

TEST_F(Backend, ConverterWithoutAccessIsNamedOnce) {
    setenv("USBSIM_NO_ACCESS", "1", 1);
    ::testing::internal::CaptureStderr();
    char serial[] = "UB123456";
    EXPECT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    const std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("USBSIM_NO_ACCESS");
    handle = nullptr;
    const std::string said =
        "*** No access to the FTDI converter on USB bus 001 device 002: install the 4180term "
        "udev rule ***\n";
    EXPECT_EQ(err, said);
}

TEST_F(Backend, GreetingAndEchoThroughTheRealLibrary) {
    openTerminal();
    resetToProgram();
    EXPECT_EQ(read(kGreeting.size()), kGreeting);
    write("hello\r");
    EXPECT_EQ(read(6), "hello\r");
    // A read with nothing coming ends with FT_OK and no bytes.
    char buffer[16];
    FT_DWORD n = 1;
    EXPECT_EQ(FT_Read(handle, buffer, sizeof buffer, &n), FT_OK);
    EXPECT_EQ(n, 0u);
}

// The firmware switches its UART to a rate; the host asks libftdi1 for the
// same rate. 1500000 is a whole divisor (2); 1450000 becomes 1411765, 2.6 %
// off, which libftdi1 accepts (it allows 5 %) and the line does not.
TEST_F(Backend, ARateTheDivisorMissesIsGarbage) {
    struct Case {
        FT_DWORD baud;
        bool clean;
    };
    for (Case c : {Case{1500000, true}, Case{1450000, false}, Case{115200, true}}) {
        openTerminal();
        resetToProgram();
        ASSERT_EQ(read(kGreeting.size()), kGreeting);
        const std::string command = "BAUD " + std::to_string(c.baud) + "\r";
        write(command);
        ASSERT_EQ(read(command.size()), command);
        ASSERT_EQ(FT_SetBaudRate(handle, c.baud), FT_OK) << c.baud;
        const std::string probe = "0123456789abcdef";
        write(probe);
        const std::string echoed = read(probe.size(), 50);
        if (c.clean) {
            EXPECT_EQ(echoed, probe) << c.baud;
        } else {
            EXPECT_EQ(echoed.find("0123"), std::string::npos) << c.baud;
        }
        ASSERT_EQ(FT_Close(handle), FT_OK);
        handle = nullptr;
    }
}

// The chip takes 128 bytes into its buffer and then the line's pace: at
// 9600 baud a 10 ms write time-out ends a 300-byte write early. The driver
// contract reports that as FT_OK with the count that went out (libftdi1's
// own write call gives -1 and loses the count).
TEST_F(Backend, WriteTimeOutReportsTheBytesThatWentOut) {
    openTerminal();
    ASSERT_EQ(FT_SetTimeouts(handle, 5, 10), FT_OK);
    std::string block(300, 'w');
    FT_DWORD written = 0;
    EXPECT_EQ(FT_Write(handle, block.data(), static_cast<FT_DWORD>(block.size()), &written), FT_OK);
    EXPECT_GE(written, 128u);
    EXPECT_LT(written, 300u);
}

TEST_F(Backend, PurgeEmptiesWhatCameAndWhatWaits) {
    openTerminal();
    resetToProgram();
    ASSERT_EQ(read(kGreeting.size()), kGreeting);
    write("abc\r");
    read(4);
    write(std::string(100, 'q'));
    ASSERT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    // Of the 100 bytes at most a few went out before the purge.
    EXPECT_LT(read(100, 50).size(), 10u);
}

}  // namespace
