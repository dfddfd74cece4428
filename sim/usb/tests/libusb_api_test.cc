// The simulated libusb through libusb's own header (the real ABI: any
// layout this library declares differently breaks here), for the calls
// beyond what libftdi1 makes: the library's version, names, options and
// capabilities; the device's place, speed and descriptors; configuration,
// halts and settings; a port reset that changes the descriptors; and the
// asynchronous, event, hotplug and stream calls, which the simulation does
// not carry, failing or waiting as its notes say. Run with LD_LIBRARY_PATH
// naming the simulated library, as ctest does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ft232r_eeprom.h"
#include "program_flash.h"

namespace {

class LibusbApi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Dl_info where{};
        ASSERT_NE(dladdr(reinterpret_cast<void*>(&libusb_init), &where), 0);
        ASSERT_NE(std::strstr(where.dli_fname, "usbsim"), nullptr)
            << "libusb comes from " << where.dli_fname << ", not the simulated one";
        flash = processTempPath("usbsim-api-flash");
        std::remove(flash.c_str());
        std::remove((flash + ".eeprom").c_str());
        setenv("SIM4180", ("flash=" + flash).c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::remove(flash.c_str());
        std::remove((flash + ".eeprom").c_str());
    }
    void SetUp() override {
        ASSERT_EQ(libusb_init(&context), 0);
        handle = libusb_open_device_with_vid_pid(context, 0x0403, 0x6001);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        if (handle != nullptr)
            libusb_close(handle);
        libusb_exit(context);
    }
    static std::string flash;
    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};
std::string LibusbApi::flash;

TEST_F(LibusbApi, TheLibraryItself) {
    const libusb_version* version = libusb_get_version();
    EXPECT_EQ(version->major * 10000 + version->minor * 100 + version->micro, 10026);
    EXPECT_NE(std::strstr(version->describe, "usbsim"), nullptr);
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_PIPE), "LIBUSB_ERROR_PIPE");
    EXPECT_STREQ(libusb_error_name(LIBUSB_TRANSFER_STALL), "LIBUSB_TRANSFER_STALL");
    EXPECT_STREQ(libusb_error_name(-1234), "**UNKNOWN**");
    EXPECT_NE(std::string(libusb_strerror(LIBUSB_ERROR_NOT_SUPPORTED)), "");
    EXPECT_EQ(libusb_setlocale("en_GB.UTF-8"), 0);
    EXPECT_EQ(libusb_setlocale("de"), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_CAPABILITY), 1);
    EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER), 1);
    EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HID_ACCESS), 0);
    EXPECT_EQ(libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING), 0);
    EXPECT_EQ(libusb_set_option(context, LIBUSB_OPTION_USE_USBDK), LIBUSB_ERROR_NOT_SUPPORTED);
    // pyusb still calls the deprecated libusb_set_debug; it is there (sim_usb_exports).
}

TEST_F(LibusbApi, WhereTheDeviceIsAndWhatItIs) {
    libusb_device* device = libusb_get_device(handle);
    EXPECT_EQ(libusb_get_bus_number(device), 1);
    EXPECT_EQ(libusb_get_port_number(device), 1);
    std::uint8_t ports[7] = {};
    EXPECT_EQ(libusb_get_port_numbers(device, ports, sizeof ports), 1);
    EXPECT_EQ(ports[0], 1);
    EXPECT_EQ(libusb_get_port_numbers(device, ports, 0), LIBUSB_ERROR_OVERFLOW);
    EXPECT_EQ(libusb_get_parent(device), nullptr);
    EXPECT_EQ(libusb_get_device_speed(device), LIBUSB_SPEED_FULL);
    EXPECT_EQ(libusb_get_max_packet_size(device, 0x81), 64);
    EXPECT_EQ(libusb_get_max_iso_packet_size(device, 0x02), 64);
    EXPECT_EQ(libusb_get_max_packet_size(device, 0x83), LIBUSB_ERROR_NOT_FOUND);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(device, &config), 0);
    EXPECT_EQ(config->bConfigurationValue, 1);
    EXPECT_EQ(config->interface[0].altsetting[0].endpoint[1].bEndpointAddress, 0x02);
    libusb_ss_endpoint_companion_descriptor* companion = nullptr;
    EXPECT_EQ(libusb_get_ss_endpoint_companion_descriptor(
                  context, &config->interface[0].altsetting[0].endpoint[0], &companion),
              LIBUSB_ERROR_NOT_FOUND);
    libusb_free_config_descriptor(config);
    EXPECT_EQ(libusb_get_config_descriptor_by_value(device, 2, &config), LIBUSB_ERROR_NOT_FOUND);
    // No BOS on a USB 2.0 full-speed device: the request stalls.
    libusb_bos_descriptor* bos = nullptr;
    EXPECT_EQ(libusb_get_bos_descriptor(handle, &bos), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(errno, EPIPE);
    // The capability parsers read what they are given.
    const std::uint8_t extension[7] = {7, 0x10, 2, 0x06, 0, 0, 0};
    libusb_usb_2_0_extension_descriptor* parsed = nullptr;
    ASSERT_EQ(libusb_get_usb_2_0_extension_descriptor(
                  context,
                  reinterpret_cast<libusb_bos_dev_capability_descriptor*>(
                      const_cast<std::uint8_t*>(extension)),
                  &parsed),
              0);
    EXPECT_EQ(parsed->bmAttributes, 6u);
    libusb_free_usb_2_0_extension_descriptor(parsed);
    libusb_container_id_descriptor* id = nullptr;
    EXPECT_EQ(libusb_get_container_id_descriptor(
                  context,
                  reinterpret_cast<libusb_bos_dev_capability_descriptor*>(
                      const_cast<std::uint8_t*>(extension)),
                  &id),
              LIBUSB_ERROR_INVALID_PARAM);
}

// The configuration, a halt and the interface's setting, through the calls
// that send the standard requests; the kernel's rules on the way.
TEST_F(LibusbApi, ConfigurationHaltAndSetting) {
    int configuration = 0;
    ASSERT_EQ(libusb_get_configuration(handle, &configuration), 0);
    EXPECT_EQ(configuration, 1);
    EXPECT_EQ(libusb_set_configuration(handle, 1), LIBUSB_ERROR_BUSY);  // ftdi_sio holds it
    ASSERT_EQ(libusb_detach_kernel_driver(handle, 0), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(handle, 0, 0), LIBUSB_ERROR_NOT_FOUND);  // unclaimed
    ASSERT_EQ(libusb_set_configuration(handle, -1), 0);
    ASSERT_EQ(libusb_get_configuration(handle, &configuration), 0);
    EXPECT_EQ(configuration, 0);
    libusb_config_descriptor* config = nullptr;
    EXPECT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle), &config),
              LIBUSB_ERROR_NOT_FOUND);
    ASSERT_EQ(libusb_set_configuration(handle, 1), 0);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(handle, 0, 0), 0);
    EXPECT_EQ(libusb_set_interface_alt_setting(handle, 0, 1), LIBUSB_ERROR_NOT_FOUND);
    // A halt set by request stalls the endpoint until libusb_clear_halt.
    ASSERT_EQ(libusb_control_transfer(handle, 0x02, LIBUSB_REQUEST_SET_FEATURE, 0, 0x81, nullptr,
                                      0, 100),
              0);
    unsigned char packet[64];
    int got = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x81, packet, sizeof packet, &got, 100),
              LIBUSB_ERROR_PIPE);
    EXPECT_EQ(libusb_clear_halt(handle, 0x81), 0);
    EXPECT_EQ(libusb_bulk_transfer(handle, 0x81, packet, sizeof packet, &got, 100), 0);
    EXPECT_GE(got, 2);
    EXPECT_EQ(libusb_interrupt_transfer(handle, 0x81, packet, sizeof packet, &got, 100),
              LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(libusb_release_interface(handle, 0), 0);
    EXPECT_EQ(libusb_attach_kernel_driver(handle, 0), 0);
}

// A port reset after the EEPROM's power fields changed: the kernel sees a
// new device (the old handle is gone) at the next address, in the same place.
TEST_F(LibusbApi, AResetWithNewDescriptorsMakesANewDevice) {
    ft232r::Settings s;
    s.serial = "TX4180S1";
    s.description = "Terix USB UART";
    s.selfPowered = true;
    s.maxPowerMa = 250;
    ft232r::Image image{};
    std::string error;
    ASSERT_TRUE(ft232r::encode(s, &image, &error)) << error;
    for (std::uint16_t i = 0; i < ft232r::kWords; ++i)
        ASSERT_EQ(libusb_control_transfer(handle, 0x40, 0x91, image[i], i, nullptr, 0, 100), 0);
    const std::uint8_t before = libusb_get_device_address(libusb_get_device(handle));
    EXPECT_EQ(libusb_reset_device(handle), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(handle, 0), LIBUSB_ERROR_NO_DEVICE);
    libusb_close(handle);
    handle = libusb_open_device_with_vid_pid(context, 0x0403, 0x6001);
    ASSERT_NE(handle, nullptr);
    libusb_device* device = libusb_get_device(handle);
    EXPECT_GT(libusb_get_device_address(device), before);
    EXPECT_EQ(libusb_get_port_number(device), 1);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
    EXPECT_EQ(config->bmAttributes, 0xE0);
    EXPECT_EQ(config->MaxPower, 125);
    libusb_free_config_descriptor(config);
    unsigned char status[2] = {};
    EXPECT_EQ(libusb_control_transfer(handle, 0x80, LIBUSB_REQUEST_GET_STATUS, 0, 0, status, 2, 100),
              2);
    EXPECT_EQ(status[0], 1);  // self powered
}

struct Done {
    bool called = false;
    int status = -1;
    int length = -1;
};

void noteDone(libusb_transfer* transfer) {
    auto* done = static_cast<Done*>(transfer->user_data);
    done->called = true;
    done->status = transfer->status;
    done->length = transfer->actual_length;
}

// Handles events until the callback has run, at most 5 s of real time.
bool handleUntil(libusb_context* context, const Done& done) {
    for (int i = 0; i < 500 && !done.called; ++i) {
        timeval tv{0, 10000};
        EXPECT_EQ(libusb_handle_events_timeout(context, &tv), 0);
    }
    return done.called;
}

// Asynchronous transfers: submitted, they complete on their own, and their
// callbacks run where events are handled; the event fd shows a completion;
// a cancelled one completes as cancelled.
TEST_F(LibusbApi, AsynchronousTransfers) {
    // A control transfer: the device descriptor.
    unsigned char setup[8 + 18] = {};
    libusb_fill_control_setup(setup, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 18);
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    ASSERT_NE(transfer, nullptr);
    Done done;
    libusb_fill_control_transfer(transfer, handle, setup, noteDone, &done, 1000);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    EXPECT_EQ(libusb_submit_transfer(transfer), LIBUSB_ERROR_BUSY);  // once at a time
    const libusb_pollfd** fds = libusb_get_pollfds(context);
    ASSERT_NE(fds, nullptr);
    ASSERT_NE(fds[0], nullptr);
    EXPECT_EQ(fds[1], nullptr);
    pollfd ready{fds[0]->fd, fds[0]->events, 0};
    EXPECT_EQ(poll(&ready, 1, 5000), 1);  // readable once it completed
    libusb_free_pollfds(fds);
    EXPECT_FALSE(done.called);  // callbacks run in an event handler only
    ASSERT_TRUE(handleUntil(context, done));
    EXPECT_EQ(done.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(done.length, 18);
    EXPECT_EQ(setup[8 + 8] | setup[8 + 9] << 8, 0x0403);
    // A stalled request completes as stalled.
    done = Done();
    libusb_fill_control_setup(setup, 0x80, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0600, 0, 10);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    ASSERT_TRUE(handleUntil(context, done));
    EXPECT_EQ(done.status, LIBUSB_TRANSFER_STALL);
    libusb_free_transfer(transfer);

    // Bulk IN: the status packet; then one cancelled while it waits.
    ASSERT_EQ(libusb_set_auto_detach_kernel_driver(handle, 1), 0);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    unsigned char buffer[4096];
    transfer = libusb_alloc_transfer(0);
    done = Done();
    libusb_fill_bulk_transfer(transfer, handle, 0x81, buffer, 64, noteDone, &done, 1000);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    ASSERT_TRUE(handleUntil(context, done));
    EXPECT_EQ(done.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(done.length, 2);
    done = Done();
    libusb_fill_bulk_transfer(transfer, handle, 0x81, buffer, sizeof buffer, noteDone, &done, 0);
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    EXPECT_EQ(libusb_cancel_transfer(transfer), 0);
    EXPECT_EQ(libusb_cancel_transfer(transfer), LIBUSB_ERROR_NOT_FOUND);
    ASSERT_TRUE(handleUntil(context, done));
    EXPECT_EQ(done.status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(libusb_cancel_transfer(transfer), LIBUSB_ERROR_NOT_FOUND);  // over
    // LIBUSB_TRANSFER_FREE_TRANSFER: freed after its callback (ASan sees a leak otherwise).
    done = Done();
    libusb_fill_bulk_transfer(transfer, handle, 0x81, buffer, 64, noteDone, &done, 1000);
    transfer->flags = LIBUSB_TRANSFER_FREE_TRANSFER;
    ASSERT_EQ(libusb_submit_transfer(transfer), 0);
    ASSERT_TRUE(handleUntil(context, done));
    EXPECT_EQ(libusb_release_interface(handle, 0), 0);

    transfer = libusb_alloc_transfer(1);
    libusb_fill_iso_transfer(transfer, handle, 0x81, buffer, 64, 1, noteDone, &done, 0);
    EXPECT_EQ(libusb_submit_transfer(transfer), LIBUSB_ERROR_NOT_SUPPORTED);
    libusb_free_transfer(transfer);
}

// The event lock, the waits, streams and what the simulation lacks.
TEST_F(LibusbApi, EventsHotplugAndStreams) {
    libusb_transfer* transfer = libusb_alloc_transfer(3);
    ASSERT_NE(transfer, nullptr);
    EXPECT_EQ(transfer->num_iso_packets, 3);
    transfer->iso_packet_desc[2].length = 64;  // the packets are the transfer's own
    libusb_transfer_set_stream_id(transfer, 7);
    EXPECT_EQ(libusb_transfer_get_stream_id(transfer), 7u);
    libusb_free_transfer(transfer);
    transfer = libusb_alloc_transfer(0);
    transfer->buffer = static_cast<unsigned char*>(std::malloc(16));
    transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;
    libusb_free_transfer(transfer);  // the buffer with it (ASan would see a leak)

    timeval zero{0, 0};
    int completed = 1;
    EXPECT_EQ(libusb_handle_events_timeout_completed(context, &zero, &completed), 0);
    EXPECT_EQ(libusb_get_next_timeout(context, &zero), 0);
    EXPECT_EQ(libusb_pollfds_handle_timeouts(context), 1);
    ASSERT_EQ(libusb_try_lock_events(context), 0);
    EXPECT_EQ(libusb_event_handler_active(context), 1);
    EXPECT_EQ(libusb_event_handling_ok(context), 1);
    libusb_unlock_events(context);
    EXPECT_EQ(libusb_event_handler_active(context), 0);
    libusb_lock_event_waiters(context);
    timeval short_wait{0, 1000};
    EXPECT_EQ(libusb_wait_for_event(context, &short_wait), 1);  // nothing happened
    libusb_unlock_event_waiters(context);
    // An interruption ends the handler it finds, or the next one, at once
    // (a liveness bound: without it the wait lasts its 60 s).
    libusb_interrupt_event_handler(context);
    timeval long_wait{60, 0};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_handle_events_timeout(context, &long_wait), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    libusb_hotplug_callback_handle callback = 0;
    EXPECT_EQ(libusb_hotplug_register_callback(context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, nullptr, nullptr,
                                               &callback),
              LIBUSB_ERROR_NOT_SUPPORTED);
    unsigned char endpoints[1] = {0x81};
    EXPECT_EQ(libusb_alloc_streams(handle, 2, endpoints, 1), LIBUSB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(libusb_free_streams(handle, endpoints, 1), LIBUSB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(libusb_dev_mem_alloc(handle, 64), nullptr);
    libusb_device_handle* wrapped = nullptr;
    EXPECT_EQ(libusb_wrap_sys_device(context, 3, &wrapped), LIBUSB_ERROR_NOT_SUPPORTED);
}

// Without device discovery (set before any other call in a real program)
// the list is empty. Defined last: it stays off for the process.
TEST_F(LibusbApi, NoDeviceDiscoveryListsNothing) {
    ASSERT_EQ(libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY), 0);
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(context, &list), 0);
    libusb_free_device_list(list, 1);
}

}  // namespace
