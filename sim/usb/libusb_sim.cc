// A libusb-1.0 whose bus holds the simulated converters of SIM4180, each an
// FT232R (ft232r.h) in front of the simulated instrument. Built as
// libusb-1.0.so.0 and found first through LD_LIBRARY_PATH, it lets the
// unmodified libftdi1 and the programs above it run end to end.
//
// The kernel side is a machine with ftdi_sio bound to every converter: the
// interface must be detached from it (by hand or by auto-detach) before it
// can be claimed, and auto-detach gives it back on release.
//
// Only the calls that libftdi1 imports and our driver backend makes are
// here. The asynchronous transfer API, which libftdi1 imports for its
// *_submit calls, is not simulated: those calls say so on stderr and abort.
#include <algorithm>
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
#include "instrument.h"
#include "settings.h"

namespace usbsim {
namespace {

constexpr std::uint8_t kBus = 1;
constexpr std::uint8_t kFirstAddress = 2;  // address 1 is the root hub's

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
    std::uint8_t port = 0;  // on bus 1's root hub: unit k on port k, whatever its address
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
        unit->port = static_cast<std::uint8_t>(units.size() + 1);
        devices.push_back(std::make_unique<libusb_device>(libusb_device{unit.get()}));
        units.push_back(std::move(unit));
    }
}

// USBSIM_TRACE set: every transfer on stderr, for finding out what a
// program asks of the chip.
bool tracing() {
    static const bool on = std::getenv("USBSIM_TRACE") != nullptr;
    return on;
}

[[noreturn]] void notSimulated(const char* call) {
    std::fprintf(stderr, "usbsim: %s is not simulated\n", call);
    std::abort();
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

// The devices plugged in now.
ssize_t libusb_get_device_list(libusb_context* /*context*/, libusb_device*** list) {
    usbsim::makeBus();
    std::vector<libusb_device*> present;
    {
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
    return device->unit->address;
}

// The port path stays when the device comes back at a new address.
int libusb_get_port_numbers(libusb_device* device, std::uint8_t* ports, int length) {
    if (length < 1)
        return LIBUSB_ERROR_OVERFLOW;
    ports[0] = device->unit->port;
    return 1;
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

int libusb_get_configuration(libusb_device_handle* /*handle*/, int* configuration) {
    *configuration = 1;
    return LIBUSB_SUCCESS;
}

int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    if (configuration != 1)
        return LIBUSB_ERROR_NOT_FOUND;
    std::lock_guard<std::mutex> guard(usbsim::busLock);
    Unit& unit = usbsim::unitOf(handle);
    // The kernel refuses while a driver or another handle holds an interface.
    if (unit.kernelDriverBound || (unit.claimedBy != nullptr && unit.claimedBy != handle))
        return LIBUSB_ERROR_BUSY;
    return LIBUSB_SUCCESS;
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

// Strings in US English, turned to ASCII as libusb does: anything outside it
// becomes '?'.
int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index,
                                       unsigned char* data, int length) {
    if (index == 0 || data == nullptr || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    const std::string text = usbsim::unitOf(handle).chip->stringDescriptor(index);
    if (text.empty())
        return LIBUSB_ERROR_PIPE;  // the device stalls an index it lacks
    int n = 0;
    for (char c : text) {
        if (n >= length - 1)
            break;
        const auto u = static_cast<unsigned char>(c);
        data[n++] = u < 0x80 ? u : '?';
    }
    data[n] = '\0';
    return n;
}

int libusb_control_transfer(libusb_device_handle* handle, std::uint8_t requestType,
                            std::uint8_t request, std::uint16_t value, std::uint16_t index,
                            unsigned char* data, std::uint16_t length, unsigned int /*timeout*/) {
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    int result =
        usbsim::unitOf(handle).chip->control(requestType, request, value, index, data, length);
    if (usbsim::tracing()) {
        std::fprintf(stderr, "usbsim: control %02x %02x value %04x index %04x length %u -> %d\n",
                     requestType, request, value, index, length, result);
    }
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

// A port reset. The chip reads its EEPROM again; when its descriptors came
// out different, the kernel sees a new device, as Linux does: it gets the
// next address and its serial driver, and the old handle is dead.
int libusb_reset_device(libusb_device_handle* handle) {
    if (usbsim::stale(handle))
        return LIBUSB_ERROR_NO_DEVICE;
    Unit& unit = usbsim::unitOf(handle);
    const std::vector<std::uint8_t> device = unit.chip->deviceDescriptor();
    std::vector<std::string> strings;
    for (std::uint8_t i = 1; i <= 3; ++i) strings.push_back(unit.chip->stringDescriptor(i));
    bool claimed = false;
    {
        std::lock_guard<std::mutex> guard(usbsim::busLock);
        claimed = unit.claimedBy == handle;
    }
    unit.chip->busReset();  // ends the converter's session
    bool same = unit.chip->deviceDescriptor() == device;
    for (std::uint8_t i = 1; i <= 3; ++i)
        same = same && unit.chip->stringDescriptor(i) == strings[i - 1];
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

// The asynchronous API: declared for libftdi1's imports, not simulated.
libusb_transfer* libusb_alloc_transfer(int /*isoPackets*/) {
    usbsim::notSimulated("libusb_alloc_transfer");
}
void libusb_free_transfer(libusb_transfer* /*transfer*/) {
    usbsim::notSimulated("libusb_free_transfer");
}
int libusb_submit_transfer(libusb_transfer* /*transfer*/) {
    usbsim::notSimulated("libusb_submit_transfer");
}
int libusb_cancel_transfer(libusb_transfer* /*transfer*/) {
    usbsim::notSimulated("libusb_cancel_transfer");
}
int libusb_handle_events_timeout(libusb_context* /*context*/, struct timeval* /*tv*/) {
    usbsim::notSimulated("libusb_handle_events_timeout");
}
int libusb_handle_events_timeout_completed(libusb_context* /*context*/, struct timeval* /*tv*/,
                                           int* /*completed*/) {
    usbsim::notSimulated("libusb_handle_events_timeout_completed");
}

}  // extern "C"
