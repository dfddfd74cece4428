// A libusb-1.0 whose bus holds the simulated converters of SIM4180, each an
// FT232R (ft232r.h) in front of the simulated instrument. Built as
// libusb-1.0.so.0 and found first through LD_LIBRARY_PATH, it lets the
// unmodified libftdi1 and the programs above it run end to end.
//
// The kernel side is a machine with ftdi_sio bound to every converter: the
// interface must be detached from it (by hand or by auto-detach) before it
// can be claimed, and auto-detach gives it back on release.
//
// This file holds the bus, its devices and the synchronous calls; the
// library's own calls (version, errors, options, logging) are in
// libusb_library.cc, the asynchronous transfers and event handling, and
// what the simulation does not carry (hotplug, streams), in
// libusb_async.cc. Together they export every function of libusb-1.0.26's
// public interface.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <string>
#include <vector>

#include "bench.h"
#include "ft232r.h"
#include "libusb_abi.h"
#include "libusb_library.h"
#include "instrument.h"
#include "settings.h"
#include "usb_location.h"

namespace usbsim {
namespace {

constexpr std::uint8_t kBus = sim::kUsbBus;
constexpr std::uint8_t kFirstAddress = 2;  // address 1 is the root hub's
// Each unit straight on a port of the root hub (usb_location.h).
constexpr int kPortPathDepth = 1;

// The device's side of one bulk endpoint, with USBSIM_DEVICE_THREADS set:
// the simulated chip and instrument do a transfer's work on this thread,
// while the host's thread waits for the transfer as it would for the
// hardware. So the host's threads show their own CPU (bench/receive.sh),
// and the simulation's shows under the name "usbsim-in" or "usbsim-out".
// Off by default: the hand-over costs each transfer two thread switches.
class Endpoint {
  public:
    explicit Endpoint(const char* name) : name_(name) {}
    int transfer(std::function<int()> work) {
        std::unique_lock<std::mutex> lock(m_);
        if (!thread_.joinable())
            thread_ = std::thread([this] { serve(); });
        idle_.wait(lock, [this] { return !job_; });
        job_ = std::move(work);
        done_ = false;
        posted_.notify_all();
        finished_.wait(lock, [this] { return done_; });
        job_ = nullptr;
        idle_.notify_all();
        return result_;
    }

  private:
    void serve() {
        pthread_setname_np(pthread_self(), name_);
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            posted_.wait(lock, [this] { return job_ && !done_; });
            std::function<int()> work = job_;
            lock.unlock();
            const int result = work();
            lock.lock();
            result_ = result;
            done_ = true;
            finished_.notify_all();
        }
    }
    const char* name_;
    std::mutex m_;
    std::condition_variable posted_, finished_, idle_;
    std::function<int()> job_;
    bool done_ = true;
    int result_ = 0;
    std::thread thread_;  // never joined: the library lives as long as the process
};

// One simulated converter on the bus.
struct Unit {
    sim::Instrument* instrument = nullptr;  // the bench's
    std::unique_ptr<Ft232r> chip;
    std::uint8_t address = 0;
    std::uint8_t port = 0;  // on the root hub
    bool kernelDriverBound = true;  // ftdi_sio owns interface 0
    libusb_device_handle* claimedBy = nullptr;
    unsigned enumeration = 0;  // counts the times it came back as a new device
    std::uint64_t plugsSeen = 0;  // the instrument's plugs() when the bus last looked
    Endpoint in{"usbsim-in"};
    Endpoint out{"usbsim-out"};
};

}  // namespace
}  // namespace usbsim

// libusb's opaque types, as this library fills them.
struct libusb_context {
    int unused = 0;
};
struct libusb_device {
    usbsim::Unit* unit;
};
struct libusb_device_handle {
    libusb_device* device;
    bool autoDetach = false;
    bool detachedOnClaim = false;  // reattach the kernel driver on release
    unsigned enumeration = 0;      // of the device it was opened on
};

namespace usbsim {
namespace {

std::mutex busLock;  // guards the units' kernel-driver and claim state
// Never destroyed: a host's reader thread may be inside a transfer when the
// program exits.
std::vector<std::unique_ptr<Unit>>& units = *new std::vector<std::unique_ptr<Unit>>;
std::vector<std::unique_ptr<libusb_device>>& devices =
    *new std::vector<std::unique_ptr<libusb_device>>;
std::unique_ptr<sim::Bench>& bench = *new std::unique_ptr<sim::Bench>;
bool busMade = false;

void makeBus() {
    std::lock_guard<std::mutex> guard(busLock);
    if (busMade)
        return;
    busMade = true;
    sim::Config settings;
    std::string error;
    const char* text = std::getenv("SIM4180");
    if (!sim::parseSettings(text != nullptr ? text : "", &settings, &error)) {
        std::fprintf(stderr, "SIM4180: %s; no simulated converter is attached\n", error.c_str());
        return;
    }
    bench = sim::Bench::create(settings, &error);
    if (bench == nullptr) {
        std::fprintf(stderr, "SIM4180: %s; no simulated converter is attached\n", error.c_str());
        return;
    }
    // Each converter of the bench (SIM4180 units=N) is a device of its own.
    for (int i = 0; i < bench->size(); ++i) {
        auto unit = std::make_unique<Unit>();
        unit->instrument = bench->instrument(i);
        unit->chip = std::make_unique<Ft232r>(*unit->instrument);
        unit->address = static_cast<std::uint8_t>(kFirstAddress + units.size());
        unit->port = sim::usbPortOf(static_cast<int>(units.size()) + 1);
        devices.push_back(std::make_unique<libusb_device>(libusb_device{unit.get()}));
        units.push_back(std::move(unit));
    }
}

// A failed transfer leaves errno as the kernel's ioctl would have left it
// under libusb: programs such as lsusb tell a stall (EPIPE) from other
// failures by it.
void leaveErrno(int result) {
    switch (result) {
        case LIBUSB_ERROR_PIPE: errno = EPIPE; break;
        case LIBUSB_ERROR_TIMEOUT: errno = ETIMEDOUT; break;
        case LIBUSB_ERROR_NO_DEVICE: errno = ENODEV; break;
        case LIBUSB_ERROR_INVALID_PARAM: errno = EINVAL; break;
        case LIBUSB_ERROR_OVERFLOW: errno = EOVERFLOW; break;
        case LIBUSB_ERROR_IO: errno = EIO; break;
        default: break;
    }
}

// USBSIM_TRACE set: every transfer on stderr, for finding out what a
// program asks of the chip.
bool tracing() {
    static const bool on = std::getenv("USBSIM_TRACE") != nullptr;
    return on;
}

Unit& unitOf(libusb_device_handle* handle) {
    return *handle->device->unit;
}

// A device that was plugged in again since the bus last looked is a new
// device to the kernel: the next free address, ftdi_sio bound, the chip at
// its power-on settings. Called with busLock held.
void notePlugging(Unit& unit) {
    const std::uint64_t plugs = unit.instrument->plugs();
    if (plugs == unit.plugsSeen)
        return;
    unit.plugsSeen = plugs;
    std::uint8_t highest = 0;
    for (const auto& u : units) highest = std::max(highest, u->address);
    unit.address = static_cast<std::uint8_t>(highest + 1);
    ++unit.enumeration;
    unit.claimedBy = nullptr;
    unit.kernelDriverBound = true;
    unit.chip->powerUp();
}

// A handle to a device that has left the bus or has since enumerated anew:
// the kernel has dropped it, and every call but close fails.
bool stale(libusb_device_handle* handle) {
    std::lock_guard<std::mutex> guard(busLock);
    Unit& unit = unitOf(handle);
    notePlugging(unit);
    return handle->enumeration != unit.enumeration || !unit.instrument->attached();
}

}  // namespace
}  // namespace usbsim

using usbsim::Unit;

extern "C" {

int libusb_init(libusb_context** context) {
    usbsim::makeBus();
    if (context != nullptr)
        *context = new libusb_context();
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* context) {
    delete context;
}

// The devices plugged in now; none once device discovery is off
// (LIBUSB_OPTION_NO_DEVICE_DISCOVERY).
ssize_t libusb_get_device_list(libusb_context* /*context*/, libusb_device*** list) {
    usbsim::makeBus();
    std::vector<libusb_device*> present;
    if (usbsim::deviceDiscovery()) {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        for (const auto& device : usbsim::devices) {
            usbsim::notePlugging(*device->unit);
            if (device->unit->instrument->attached())
                present.push_back(device.get());
        }
    }
    auto** out =
        static_cast<libusb_device**>(std::calloc(present.size() + 1, sizeof(libusb_device*)));
    if (out == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    for (std::size_t i = 0; i < present.size(); ++i) out[i] = present[i];
    *list = out;
    return static_cast<ssize_t>(present.size());
}

// The devices live as long as the process: references are not counted.
void libusb_free_device_list(libusb_device** list, int /*unrefDevices*/) {
    std::free(list);
}

libusb_device* libusb_ref_device(libusb_device* device) {
    return device;
}

void libusb_unref_device(libusb_device* /*device*/) {}

std::uint8_t libusb_get_bus_number(libusb_device* /*device*/) {
    return usbsim::kBus;
}

std::uint8_t libusb_get_device_address(libusb_device* device) {
    std::lock_guard<std::mutex> guard(usbsim::busLock);
    return device->unit->address;
}

std::uint8_t libusb_get_port_number(libusb_device* device) {
    return device->unit->port;
}

int libusb_get_port_numbers(libusb_device* device, std::uint8_t* ports, int length) {
    if (length < usbsim::kPortPathDepth)
        return LIBUSB_ERROR_OVERFLOW;
    ports[0] = device->unit->port;
    return usbsim::kPortPathDepth;
}

int libusb_get_port_path(libusb_context* /*context*/, libusb_device* device, std::uint8_t* path,
                         std::uint8_t length) {
    return libusb_get_port_numbers(device, path, length);
}

// The root hub is not a device on the simulated bus.
libusb_device* libusb_get_parent(libusb_device* /*device*/) {
    return nullptr;
}

int libusb_get_device_speed(libusb_device* /*device*/) {
    return LIBUSB_SPEED_FULL;
}

// Both bulk endpoints take 64-byte packets; the control endpoint is not
// one that these calls look up.
int libusb_get_max_packet_size(libusb_device* /*device*/, unsigned char endpoint) {
    if (endpoint != usbsim::kBulkInEndpoint && endpoint != usbsim::kBulkOutEndpoint)
        return LIBUSB_ERROR_NOT_FOUND;
    return usbsim::kPacketBytes;
}

int libusb_get_max_iso_packet_size(libusb_device* device, unsigned char endpoint) {
    return libusb_get_max_packet_size(device, endpoint);
}

int libusb_get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) {
    const std::vector<std::uint8_t> d = device->unit->chip->deviceDescriptor();
    auto word = [&d](std::size_t at) {
        return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
    };
    descriptor->bLength = d[0];
    descriptor->bDescriptorType = d[1];
    descriptor->bcdUSB = word(2);
    descriptor->bDeviceClass = d[4];
    descriptor->bDeviceSubClass = d[5];
    descriptor->bDeviceProtocol = d[6];
    descriptor->bMaxPacketSize0 = d[7];
    descriptor->idVendor = word(8);
    descriptor->idProduct = word(10);
    descriptor->bcdDevice = word(12);
    descriptor->iManufacturer = d[14];
    descriptor->iProduct = d[15];
    descriptor->iSerialNumber = d[16];
    descriptor->bNumConfigurations = d[17];
    return LIBUSB_SUCCESS;
}

// The configuration descriptor parsed into libusb's structures, in one block
// that libusb_free_config_descriptor releases.
int libusb_get_config_descriptor(libusb_device* device, std::uint8_t index,
                                 libusb_config_descriptor** config) {
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    const std::vector<std::uint8_t> d = device->unit->chip->configurationDescriptor();
    struct Block {
        libusb_config_descriptor config;
        libusb_interface interface;
        libusb_interface_descriptor setting;
        libusb_endpoint_descriptor endpoints[2];
    };
    auto* block = static_cast<Block*>(std::calloc(1, sizeof(Block)));
    if (block == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    block->config = {d[0],    d[1], static_cast<std::uint16_t>(d[2] | (d[3] << 8)),
                     d[4],    d[5], d[6],
                     d[7],    d[8], &block->interface,
                     nullptr, 0};
    block->interface = {&block->setting, 1};
    block->setting = {
        d[9], d[10], d[11], d[12], d[13], d[14], d[15], d[16], d[17], block->endpoints, nullptr, 0};
    for (int e = 0; e < 2; ++e) {
        const std::size_t at = 18 + 7 * static_cast<std::size_t>(e);
        block->endpoints[e] = {d[at],
                               d[at + 1],
                               d[at + 2],
                               d[at + 3],
                               static_cast<std::uint16_t>(d[at + 4] | (d[at + 5] << 8)),
                               d[at + 6],
                               0,
                               0,
                               nullptr,
                               0};
    }
    *config = &block->config;
    return LIBUSB_SUCCESS;
}

void libusb_free_config_descriptor(libusb_config_descriptor* config) {
    std::free(config);  // the block's first member
}

// The descriptors of USB 3 and of the BOS. A USB 2.0 full-speed device has
// no BOS descriptor and stalls the request for it; the capability parsers
// read what a caller hands them, as libusb's do.
int libusb_control_transfer(libusb_device_handle* handle, std::uint8_t requestType,
                            std::uint8_t request, std::uint16_t value, std::uint16_t index,
                            unsigned char* data, std::uint16_t length, unsigned int timeout);

int libusb_get_bos_descriptor(libusb_device_handle* handle, libusb_bos_descriptor** bos) {
    constexpr std::uint8_t kGetDescriptor = 0x06;
    constexpr std::uint16_t kBos = 0x0F00;
    unsigned char header[5] = {};
    *bos = nullptr;
    const int n = libusb_control_transfer(handle, 0x80, kGetDescriptor, kBos, 0, header, 5, 1000);
    return n < 0 ? n : LIBUSB_ERROR_IO;  // never a BOS from this chip
}

void libusb_free_bos_descriptor(libusb_bos_descriptor* bos) {
    std::free(bos);
}

int libusb_get_ss_endpoint_companion_descriptor(
    libusb_context* /*context*/, const libusb_endpoint_descriptor* endpoint,
    libusb_ss_endpoint_companion_descriptor** companion) {
    constexpr std::uint8_t kCompanion = 0x30;
    const unsigned char* extra = endpoint->extra;
    for (int at = 0; extra != nullptr && at + 1 < endpoint->extra_length && extra[at] >= 2;
         at += extra[at]) {
        if (extra[at + 1] != kCompanion)
            continue;
        if (extra[at] < 6 || at + 6 > endpoint->extra_length)
            return LIBUSB_ERROR_IO;
        auto* c = static_cast<libusb_ss_endpoint_companion_descriptor*>(std::malloc(sizeof **companion));
        if (c == nullptr)
            return LIBUSB_ERROR_NO_MEM;
        *c = {extra[at], extra[at + 1], extra[at + 2], extra[at + 3],
              static_cast<std::uint16_t>(extra[at + 4] | extra[at + 5] << 8)};
        *companion = c;
        return LIBUSB_SUCCESS;
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

void libusb_free_ss_endpoint_companion_descriptor(libusb_ss_endpoint_companion_descriptor* c) {
    std::free(c);
}

extern "C++" {
namespace {

// A device capability of the expected type and at least `size` bytes, copied
// out, or the error libusb gives.
template <typename T>
int capability(const libusb_bos_dev_capability_descriptor* cap, std::uint8_t type,
               std::uint8_t size, T** out, const unsigned char** data) {
    if (cap->bDevCapabilityType != type)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (cap->bLength < size)
        return LIBUSB_ERROR_IO;
    *out = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (*out == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    *data = cap->dev_capability_data;
    return LIBUSB_SUCCESS;
}

}  // namespace
}  // extern "C++"

int libusb_get_usb_2_0_extension_descriptor(libusb_context* /*context*/,
                                            libusb_bos_dev_capability_descriptor* cap,
                                            libusb_usb_2_0_extension_descriptor** out) {
    const unsigned char* d = nullptr;
    const int status = capability(cap, 2, 7, out, &d);
    if (status == LIBUSB_SUCCESS) {
        **out = {cap->bLength, cap->bDescriptorType, cap->bDevCapabilityType,
                 static_cast<std::uint32_t>(d[0] | d[1] << 8 | d[2] << 16 |
                                            static_cast<std::uint32_t>(d[3]) << 24)};
    }
    return status;
}

void libusb_free_usb_2_0_extension_descriptor(libusb_usb_2_0_extension_descriptor* d) {
    std::free(d);
}

int libusb_get_ss_usb_device_capability_descriptor(
    libusb_context* /*context*/, libusb_bos_dev_capability_descriptor* cap,
    libusb_ss_usb_device_capability_descriptor** out) {
    const unsigned char* d = nullptr;
    const int status = capability(cap, 3, 10, out, &d);
    if (status == LIBUSB_SUCCESS) {
        **out = {cap->bLength,
                 cap->bDescriptorType,
                 cap->bDevCapabilityType,
                 d[0],
                 static_cast<std::uint16_t>(d[1] | d[2] << 8),
                 d[3],
                 d[4],
                 static_cast<std::uint16_t>(d[5] | d[6] << 8)};
    }
    return status;
}

void libusb_free_ss_usb_device_capability_descriptor(libusb_ss_usb_device_capability_descriptor* d) {
    std::free(d);
}

int libusb_get_container_id_descriptor(libusb_context* /*context*/,
                                       libusb_bos_dev_capability_descriptor* cap,
                                       libusb_container_id_descriptor** out) {
    const unsigned char* d = nullptr;
    const int status = capability(cap, 4, 20, out, &d);
    if (status == LIBUSB_SUCCESS) {
        (*out)->bLength = cap->bLength;
        (*out)->bDescriptorType = cap->bDescriptorType;
        (*out)->bDevCapabilityType = cap->bDevCapabilityType;
        (*out)->bReserved = d[0];
        std::memcpy((*out)->ContainerID, d + 1, sizeof (*out)->ContainerID);
    }
    return status;
}

void libusb_free_container_id_descriptor(libusb_container_id_descriptor* d) {
    std::free(d);
}

// The configuration the kernel has set; none after SET_CONFIGURATION 0.
int libusb_get_active_config_descriptor(libusb_device* device, libusb_config_descriptor** config) {
    if (device->unit->chip->configuration() == 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_config_descriptor(device, 0, config);
}

int libusb_get_config_descriptor_by_value(libusb_device* device, std::uint8_t value,
                                          libusb_config_descriptor** config) {
    if (value != 1)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_config_descriptor(device, 0, config);
}

// USBSIM_NO_ACCESS set: the device files belong to root, as on a machine
// without the udev rule.
int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    if (std::getenv("USBSIM_NO_ACCESS") != nullptr)
        return LIBUSB_ERROR_ACCESS;
    std::lock_guard<std::mutex> guard(usbsim::busLock);
    usbsim::notePlugging(*device->unit);
    if (!device->unit->instrument->attached())
        return LIBUSB_ERROR_NO_DEVICE;
    *handle = new libusb_device_handle{device};
    (*handle)->enumeration = device->unit->enumeration;
    return LIBUSB_SUCCESS;
}

int libusb_release_interface(libusb_device_handle* handle, int interfaceNumber);

// Closing drops a claim as the kernel does when the device file closes; the
// serial driver comes back only through a release.
void libusb_close(libusb_device_handle* handle) {
    if (handle == nullptr)
        return;
    Unit& unit = usbsim::unitOf(handle);
    bool claimed = false;
    {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        usbsim::notePlugging(unit);
        if (unit.claimedBy == handle) {
            unit.claimedBy = nullptr;
            claimed = true;
        }
    }
    if (claimed)
        unit.chip->release();
    delete handle;
}

libusb_device* libusb_get_device(libusb_device_handle* handle) {
    return handle->device;
}

// The first device with these IDs that opens, or null.
libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* context,
                                                      std::uint16_t vendor, std::uint16_t product) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < n && handle == nullptr; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == vendor && d.idProduct == product && libusb_open(list[i], &handle) != 0)
            handle = nullptr;
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return handle;
}

int libusb_get_configuration(libusb_device_handle* handle, int* configuration) {
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    *configuration = usbsim::unitOf(handle).chip->configuration();
    return LIBUSB_SUCCESS;
}

// -1 leaves the device unconfigured (configuration 0), as in libusb.
int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    if (configuration != 1 && configuration != 0 && configuration != -1)
        return LIBUSB_ERROR_NOT_FOUND;
    Unit& unit = usbsim::unitOf(handle);
    {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        // The kernel refuses while a driver or another handle holds an interface.
        if (unit.kernelDriverBound || (unit.claimedBy != nullptr && unit.claimedBy != handle))
            return LIBUSB_ERROR_BUSY;
    }
    return unit.chip->setConfiguration(configuration == 1 ? 1 : 0);
}

int libusb_kernel_driver_active(libusb_device_handle* handle, int interfaceNumber) {
    if (interfaceNumber != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> guard(usbsim::busLock);
    return usbsim::unitOf(handle).kernelDriverBound ? 1 : 0;
}

int libusb_detach_kernel_driver(libusb_device_handle* handle, int interfaceNumber) {
    if (interfaceNumber != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> guard(usbsim::busLock);
    Unit& unit = usbsim::unitOf(handle);
    if (!unit.kernelDriverBound)
        return LIBUSB_ERROR_NOT_FOUND;
    unit.kernelDriverBound = false;
    return LIBUSB_SUCCESS;
}

int libusb_attach_kernel_driver(libusb_device_handle* handle, int interfaceNumber) {
    if (interfaceNumber != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> guard(usbsim::busLock);
    Unit& unit = usbsim::unitOf(handle);
    if (unit.kernelDriverBound || unit.claimedBy != nullptr)
        return LIBUSB_ERROR_BUSY;
    unit.kernelDriverBound = true;
    return LIBUSB_SUCCESS;
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    handle->autoDetach = enable != 0;
    return LIBUSB_SUCCESS;
}

int libusb_claim_interface(libusb_device_handle* handle, int interfaceNumber) {
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interfaceNumber != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    Unit& unit = usbsim::unitOf(handle);
    {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        if (unit.claimedBy == handle)
            return LIBUSB_SUCCESS;
        if (unit.claimedBy != nullptr)
            return LIBUSB_ERROR_BUSY;
        if (unit.kernelDriverBound) {
            if (!handle->autoDetach)
                return LIBUSB_ERROR_BUSY;
            unit.kernelDriverBound = false;
            handle->detachedOnClaim = true;
        }
        unit.claimedBy = handle;
    }
    int status = unit.chip->claim();
    if (status < 0) {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        unit.claimedBy = nullptr;
        if (handle->detachedOnClaim)
            unit.kernelDriverBound = true;
        handle->detachedOnClaim = false;
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return LIBUSB_SUCCESS;
}

int libusb_release_interface(libusb_device_handle* handle, int interfaceNumber) {
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interfaceNumber != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    Unit& unit = usbsim::unitOf(handle);
    {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        if (unit.claimedBy != handle)
            return LIBUSB_ERROR_NOT_FOUND;
        unit.claimedBy = nullptr;
        if (handle->detachedOnClaim)
            unit.kernelDriverBound = true;
        handle->detachedOnClaim = false;
    }
    unit.chip->release();
    return LIBUSB_SUCCESS;
}

// As libusb does it: the device's first language from string 0, then the
// string in that language by GET_DESCRIPTOR, turned to ASCII (anything
// outside it becomes '?').
int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index,
                                       unsigned char* data, int length) {
    if (index == 0 || data == nullptr || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    constexpr std::uint8_t kGetDescriptor = 0x06;
    constexpr std::uint16_t kString = 0x0300;
    unsigned char buffer[255];
    int n = libusb_control_transfer(handle, 0x80, kGetDescriptor, kString, 0, buffer, 4, 1000);
    if (n < 0)
        return n;
    if (n < 4)
        return LIBUSB_ERROR_IO;
    const auto language = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
    n = libusb_control_transfer(handle, 0x80, kGetDescriptor, kString | index, language, buffer,
                                sizeof buffer, 1000);
    if (n < 0)
        return n;
    if (n < 2 || buffer[1] != 0x03 || buffer[0] > n)
        return LIBUSB_ERROR_IO;
    int out = 0;
    for (int at = 2; at + 1 < buffer[0] && out < length - 1; at += 2)
        data[out++] = buffer[at + 1] == 0 && buffer[at] < 0x80 ? buffer[at] : '?';
    data[out] = '\0';
    return out;
}

int libusb_control_transfer(libusb_device_handle* handle, std::uint8_t requestType,
                            std::uint8_t request, std::uint16_t value, std::uint16_t index,
                            unsigned char* data, std::uint16_t length, unsigned int /*timeout*/) {
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    if (requestType == 0x00 && request == 0x09) {
        // SET_CONFIGURATION goes through the kernel's checks, as
        // libusb_set_configuration's ioctl does.
        return libusb_set_configuration(handle, value);
    }
    int result =
        usbsim::unitOf(handle).chip->control(requestType, request, value, index, data, length);
    if (usbsim::tracing()) {
        std::fprintf(stderr, "usbsim: control %02x %02x value %04x index %04x length %u -> %d\n",
                     requestType, request, value, index, length, result);
    }
    usbsim::leaveErrno(result);
    return result;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
    int done = 0;
    int* count = transferred != nullptr ? transferred : &done;
    *count = 0;
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    Unit& unit = usbsim::unitOf(handle);
    {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        if (unit.claimedBy != handle)
            return LIBUSB_ERROR_NOT_FOUND;  // the kernel refuses an unclaimed interface
    }
    int result = LIBUSB_ERROR_NOT_FOUND;
    usbsim::Ft232r& chip = *unit.chip;
    static const bool deviceThreads = std::getenv("USBSIM_DEVICE_THREADS") != nullptr;
    auto work = [&]() -> int {
        if (endpoint == usbsim::kBulkOutEndpoint)
            return chip.bulkOut(data, length, count, timeout);
        if (endpoint == usbsim::kBulkInEndpoint)
            return chip.bulkIn(data, length, count, timeout);
        return LIBUSB_ERROR_NOT_FOUND;
    };
    if (!deviceThreads)
        result = work();
    else
        result = (endpoint == usbsim::kBulkInEndpoint ? unit.in : unit.out).transfer(work);
    if (result < 0 && usbsim::stale(handle))
        result = LIBUSB_ERROR_NO_DEVICE;  // it left the bus during the transfer
    if (usbsim::tracing() && (endpoint != usbsim::kBulkInEndpoint || *count > 2)) {
        std::fprintf(stderr, "usbsim: bulk %02x length %d timeout %u -> %d, %d bytes:", endpoint,
                     length, timeout, result, *count);
        for (int i = 0; i < *count && i < 24; ++i) std::fprintf(stderr, " %02x", data[i]);
        std::fprintf(stderr, "\n");
    }
    return result;
}

// The FT232R has no interrupt endpoints; the kernel refuses an interrupt
// transfer on a bulk one.
int libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char /*endpoint*/,
                              unsigned char* /*data*/, int /*length*/, int* transferred,
                              unsigned int /*timeout*/) {
    if (transferred != nullptr)
        *transferred = 0;
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    return LIBUSB_ERROR_INVALID_PARAM;
}

int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    constexpr std::uint8_t kClearFeature = 0x01;
    const int result = libusb_control_transfer(handle, 0x02, kClearFeature, 0, endpoint, nullptr, 0, 1000);
    return result == LIBUSB_ERROR_PIPE ? LIBUSB_ERROR_NOT_FOUND : result;
}

// Interface 0 has only setting 0; the interface must be claimed.
int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interfaceNumber,
                                     int setting) {
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        if (interfaceNumber != 0 || usbsim::unitOf(handle).claimedBy != handle)
            return LIBUSB_ERROR_NOT_FOUND;
    }
    if (setting != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    constexpr std::uint8_t kSetInterface = 0x0B;
    return libusb_control_transfer(handle, 0x01, kSetInterface, 0, 0, nullptr, 0, 1000);
}

// A port reset. The chip reads its EEPROM again; when its descriptors came
// out different, the kernel sees a new device, as Linux does: it gets the
// next address and its serial driver, and the old handle is dead.
int libusb_reset_device(libusb_device_handle* handle) {
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    Unit& unit = usbsim::unitOf(handle);
    const std::vector<std::uint8_t> device = unit.chip->deviceDescriptor();
    const std::vector<std::uint8_t> configuration = unit.chip->configurationDescriptor();
    std::vector<std::string> strings;
    for (std::uint8_t i = 1; i <= 3; ++i) strings.push_back(unit.chip->stringDescriptor(i));
    bool claimed = false;
    {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        claimed = unit.claimedBy == handle;
    }
    unit.chip->busReset();  // ends the converter's session
    bool same = unit.chip->deviceDescriptor() == device &&
                unit.chip->configurationDescriptor() == configuration;
    for (std::uint8_t i = 1; i <= 3; ++i)
        same = same && unit.chip->stringDescriptor(i) == strings[i - 1];
    if (usbsim::tracing()) {
        std::fprintf(stderr, "usbsim: port reset of the device at %03u: %s\n", unit.address,
                     same ? "the same descriptors" : "new descriptors, enumerated anew");
    }
    if (same) {
        // The kernel keeps the claim across the reset.
        return claimed ? unit.chip->claim() : LIBUSB_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(usbsim::busLock);
    std::uint8_t highest = 0;
    for (const auto& u : usbsim::units) highest = std::max(highest, u->address);
    unit.address = static_cast<std::uint8_t>(highest + 1);
    ++unit.enumeration;
    unit.claimedBy = nullptr;
    unit.kernelDriverBound = true;
    return LIBUSB_ERROR_NOT_FOUND;
}

}  // extern "C"
