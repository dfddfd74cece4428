// The driver functions of d2xx/d2xx.h over libftdi1, the open library for
// FTDI converters, for the Linux build.
//
// A device is found among the attached FTDI converters by its serial number
// or its description, named per interface as the vendor's driver names it.
// Opening detaches the kernel's serial driver for the session; closing hands
// the device back to it.
//
// Receiving works as the vendor's driver does: from open to close a reader
// thread of the device's own keeps a bulk read pending and moves what the
// chip sends into a host buffer, so nothing is lost while the program is
// between reads (the chip itself holds 256 bytes, a quarter of a 60 ms poll
// at 115200). FT_Read takes from that buffer. The two status bytes of each
// packet are stripped; an overrun that the chip reports in them, or that a
// full host buffer causes, makes one read fail (FT_OTHER_ERROR) at the place
// in the stream where the bytes went missing.
//
// libftdi contexts are not safe for use from two threads, and the program
// reads on one thread while it writes and reconfigures on another. Each open
// device has one lock, held for one libftdi call at a time; the reader's bulk
// transfers touch the USB handle only and take the host buffer's own lock.
// Handles are numbers looked up in a table, so a handle that has been closed,
// even while another thread is inside a call with it, is refused instead of
// touching freed memory.
#include "d2xx-libftdi.h"

#include <ftdi.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libftdi_seam.h"
#include "program_data.h"

namespace ftdiseam {
namespace {
std::atomic<Usb*> installedUsb{nullptr};
}  // namespace

void useUsb(Usb* usb) {
    installedUsb = usb;
}

static Usb& current() {
    Usb* usb = installedUsb.load();
    return usb != nullptr ? *usb : systemUsb();
}

}  // namespace ftdiseam

namespace ftdilinux {
namespace {

// libusb's time-out result: a poll that brought nothing.
constexpr int kUsbTimeout = -7;
// libftdi's result for a call on a context without an open device.
constexpr int kUsbUnavailable = -666;
// ftdi_usb_get_strings: the device could not be opened to read them, and the
// serial number could not be read (the description was read before it).
constexpr int kStringsNoAccess = -4;
constexpr int kStringsNoSerial = -9;

// A read without a time-out looks again at least this often, in case a
// wake-up went astray.
constexpr std::uint32_t kWaitSliceMs = 100;

// The host buffer: the vendor's driver sizes its read buffer from its
// largest USB transfer, 64 KiB.
constexpr std::size_t kHostBufferBytes = 64 * 1024;
// The reader's USB request, the vendor driver's default transfer size; less
// when the host buffer has less room.
constexpr int kTransferBytes = 4096;
// A pending transfer ends at the latest after this, so that closing never
// waits longer for the reader (the chip ends one sooner: with the latency
// timer, at most 255 ms).
constexpr int kTransferTimeoutMs = 100;
// Line status byte: the chip's receive buffer overflowed.
constexpr std::uint8_t kLineOverrun = 0x02;

constexpr std::size_t kSerialSize = FT_SERIAL_NUMBER_SIZE;
constexpr std::size_t kDescriptionSize = FT_DESCRIPTION_SIZE;

ftdiseam::Usb& usb() {
    return ftdiseam::current();
}

struct Mapping {
    int result;
    FT_STATUS status;
};

// What each libftdi call's documented error results mean, a row per
// operation; any other negative result is an I/O error.
struct OpResults {
    Op op;
    std::vector<Mapping> results;
};
// Reads and writes alike.
const std::vector<Mapping> kTransferResults = {{-4, FT_IO_ERROR},  // the device is gone
                                               {-11, FT_INSUFFICIENT_RESOURCES},
                                               {kUsbUnavailable, FT_INVALID_HANDLE}};
const OpResults kResultsByOp[] = {
    {Op::List,
     {{-3, FT_INSUFFICIENT_RESOURCES},
      {-5, FT_IO_ERROR},
      {-6, FT_IO_ERROR},
      {ftdiseam::kNoContext, FT_INSUFFICIENT_RESOURCES}}},
    {Op::Open,
     {{-1, FT_IO_ERROR},
      {-2, FT_IO_ERROR},
      {-3, FT_DEVICE_NOT_FOUND},
      {-4, FT_DEVICE_NOT_OPENED},
      {-5, FT_DEVICE_NOT_OPENED},
      {-6, FT_IO_ERROR},
      {-7, FT_IO_ERROR},
      {-11, FT_DEVICE_NOT_OPENED},
      {ftdiseam::kNoContext, FT_INSUFFICIENT_RESOURCES}}},
    {Op::Close, {{-1, FT_IO_ERROR}, {-3, FT_INVALID_HANDLE}}},
    {Op::LatencyTimer, {{-1, FT_INVALID_PARAMETER}, {-2, FT_IO_ERROR}, {-3, FT_INVALID_HANDLE}}},
    {Op::BaudRate, {{-1, FT_INVALID_BAUD_RATE}, {-2, FT_IO_ERROR}, {-3, FT_INVALID_HANDLE}}},
    {Op::LineProperty, {{-1, FT_IO_ERROR}, {-2, FT_INVALID_HANDLE}}},
    {Op::Purge, {{-1, FT_IO_ERROR}, {-2, FT_IO_ERROR}, {-3, FT_INVALID_HANDLE}}},
    {Op::Read, kTransferResults},
    {Op::Write, kTransferResults},
    {Op::BitMode, {{-1, FT_IO_ERROR}, {-2, FT_INVALID_HANDLE}}},
    {Op::Chars, {{-1, FT_IO_ERROR}, {-2, FT_INVALID_HANDLE}}},
};

// libftdi chip types as the vendor's driver numbers its device types.
struct ChipType {
    int chip;
    FT_DWORD deviceType;
};
const ChipType kChipTypes[] = {{TYPE_BM, 0},    {TYPE_AM, 1},    {TYPE_2232C, 4}, {TYPE_R, 5},
                               {TYPE_2232H, 6}, {TYPE_4232H, 7}, {TYPE_232H, 8},  {TYPE_230X, 9}};
constexpr FT_DWORD kDeviceUnknown = 3;

// The device type a product id stands for before the device is open (the
// dual chip's id is shared by the 2232C and the 2232H: the later one).
struct ProductType {
    std::uint16_t product;
    FT_DWORD deviceType;
};
const ProductType kProductTypes[] = {
    {0x6001, 5}, {0x6010, 6}, {0x6011, 7}, {0x6014, 8}, {0x6015, 9}};

// Bit modes of the driver interface and libftdi's names for them.
struct BitMode {
    std::uint8_t d2xx;
    std::uint8_t libftdi;
};
const BitMode kBitModes[] = {
    {0x00, BITMODE_RESET}, {0x01, BITMODE_BITBANG}, {0x02, BITMODE_MPSSE}, {0x04, BITMODE_SYNCBB},
    {0x08, BITMODE_MCU},   {0x10, BITMODE_OPTO},    {0x20, BITMODE_CBUS},  {0x40, BITMODE_SYNCFF},
};

// What the reader thread has brought and not yet been read. The stream
// position of every byte is counted from the open, so that an overrun is
// reported where it happened, after the bytes that came before it.
struct HostBuffer {
    std::mutex lock;
    std::condition_variable room;     // the reader waits here while it is full
    std::condition_variable arrived;  // reads wait here for bytes, a failure or the stop
    std::deque<std::uint8_t> bytes;
    std::uint64_t taken = 0;             // stream position of bytes.front()
    std::deque<std::uint64_t> overruns;  // stream positions where bytes were lost
    std::uint64_t overrunCount = 0;
    bool held = false;        // a purge waits for the transfer under way
    bool inTransfer = false;  // the reader is inside a transfer
    std::condition_variable idle;
    bool stop = false;
    FT_STATUS failure = FT_OK;  // a failed transfer, for the next read
};

struct Device {
    std::mutex lock;       // held for one libftdi call at a time
    std::uint8_t bus = 0;  // where it is attached, for the device list
    std::uint8_t address = 0;
    int interfaceIndex = 0;
    std::unique_ptr<ftdiseam::Link> link;  // null once closed
    std::atomic<FT_DWORD> readTimeoutMs{0};  // 0: a read waits for its full count
    FT_DWORD deviceType = kDeviceUnknown;
    FT_DWORD deviceId = 0;
    std::string serial;
    std::string description;
    HostBuffer rx;
    std::thread reader;
};

// The reader thread: one bulk read pending at all times, each packet's
// payload into the host buffer, until close or a device failure.
void receive(Device* device, ftdiseam::Link* link) {
    pthread_setname_np(pthread_self(), "reader");
    HostBuffer& rx = device->rx;
    const int packet = std::max(link->packetSize(), 3);
    const int payloadPerPacket = packet - 2;
    std::vector<std::uint8_t> transfer(kTransferBytes);
    for (;;) {
        int size = 0;
        {
            std::unique_lock<std::mutex> guard(rx.lock);
            // As the vendor's driver: no request while the buffer has no room
            // for a packet. The chip then fills and loses what comes next,
            // and says so in its line status.
            rx.room.wait(guard, [&] {
                return rx.stop || (!rx.held && kHostBufferBytes - rx.bytes.size() >=
                                                   static_cast<std::size_t>(payloadPerPacket));
            });
            if (rx.stop)
                break;
            const std::size_t packets =
                (kHostBufferBytes - rx.bytes.size()) / static_cast<std::size_t>(payloadPerPacket);
            size = static_cast<int>(std::min<std::size_t>(
                packets * static_cast<std::size_t>(packet), transfer.size()));
            size -= size % packet;
            rx.inTransfer = true;
        }
        int got = 0;
        int result = link->readPackets(transfer.data(), size, kTransferTimeoutMs, &got);
        std::unique_lock<std::mutex> guard(rx.lock);
        rx.inTransfer = false;
        rx.idle.notify_all();
        if (result < 0 && result != kUsbTimeout) {
            // The next read fails with it; only then is the device tried
            // again, so a vanished one fails every read as it comes.
            rx.failure = statusOf(Op::Read, result);
            rx.arrived.notify_all();
            rx.room.wait(guard, [&] { return rx.stop || rx.failure == FT_OK; });
            continue;
        }
        for (int at = 0; at + 2 <= got; at += packet) {
            const int end = std::min(at + packet, got);
            if ((transfer[static_cast<std::size_t>(at) + 1] & kLineOverrun) != 0) {
                rx.overruns.push_back(rx.taken + rx.bytes.size());
                ++rx.overrunCount;
            }
            rx.bytes.insert(rx.bytes.end(), transfer.begin() + at + 2, transfer.begin() + end);
        }
        if (got > 0)
            rx.arrived.notify_all();
    }
}

// Ends the reader before the device it reads is released.
void stopReader(Device& device) {
    {
        std::lock_guard<std::mutex> guard(device.rx.lock);
        device.rx.stop = true;
    }
    device.rx.room.notify_all();
    device.rx.arrived.notify_all();
    if (device.reader.joinable())
        device.reader.join();
}

std::mutex tableLock;
// Never destroyed: a program that exits with a device open leaves its reader
// running to the end, on a device that is still there.
std::map<std::uintptr_t, std::shared_ptr<Device>>& openDevices =
    *new std::map<std::uintptr_t, std::shared_ptr<Device>>;
std::uintptr_t lastHandle = 0;

std::shared_ptr<Device> find(FT_HANDLE handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = openDevices.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == openDevices.end() ? nullptr : it->second;
}

FT_HANDLE enter(std::shared_ptr<Device> device) {
    std::lock_guard<std::mutex> guard(tableLock);
    std::uintptr_t number = ++lastHandle;
    openDevices.emplace(number, std::move(device));
    return reinterpret_cast<FT_HANDLE>(number);
}

std::shared_ptr<Device> remove(FT_HANDLE handle) {
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = openDevices.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == openDevices.end())
        return nullptr;
    std::shared_ptr<Device> device = std::move(it->second);
    openDevices.erase(it);
    return device;
}

// Runs call on the open device under its lock, while it has a link; an
// unknown handle or a closed link is FT_INVALID_HANDLE.
template <typename Call>
FT_STATUS withDevice(FT_HANDLE handle, Call call) {
    std::shared_ptr<Device> device = find(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(device->lock);
    if (!device->link)
        return FT_INVALID_HANDLE;
    return call(*device);
}

// Runs one libftdi call on the device's link under its lock.
template <typename Call>
FT_STATUS withLink(FT_HANDLE handle, Op op, Call call) {
    return withDevice(handle, [&](Device& device) { return statusOf(op, call(*device.link)); });
}

// Said once a process: a converter is attached that this user may not open.
void noteNoAccess(const ftdiseam::UsbDevice& device) {
    static std::atomic<bool> said{false};
    if (said.exchange(true))
        return;
    std::fprintf(stderr,
                 "*** No access to the FTDI converter on USB bus %03u device %03u: install the "
                 "4180term udev rule ***\n",
                 device.bus, device.address);
}

FT_DWORD deviceTypeOf(int chip) {
    for (const ChipType& c : kChipTypes) {
        if (c.chip == chip)
            return c.deviceType;
    }
    return kDeviceUnknown;
}

void copyText(char* to, const std::string& text, std::size_t size) {
    if (to == nullptr)
        return;
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

// D2XX framing codes and libftdi's.
bool lineProperty(std::uint8_t wordLength, std::uint8_t stopBits, std::uint8_t parity, int* bits,
                  int* stop, int* par) {
    switch (wordLength) {
        case 7:
            *bits = BITS_7;
            break;
        case 8:
            *bits = BITS_8;
            break;
        default:
            return false;
    }
    switch (stopBits) {
        case 0:
            *stop = STOP_BIT_1;
            break;
        case 1:
            *stop = STOP_BIT_15;
            break;
        case 2:
            *stop = STOP_BIT_2;
            break;
        default:
            return false;
    }
    static const int kParities[] = {NONE, ODD, EVEN, MARK, SPACE};
    if (parity >= sizeof kParities / sizeof kParities[0])
        return false;
    *par = kParities[parity];
    return true;
}

// One serial interface of an attached converter, named as the vendor's
// driver names it.
struct Interface {
    ftdiseam::UsbDevice usb;
    int index = 0;          // 0 = A
    bool noAccess = false;  // the user may not open the device: no names
    bool named = false;     // its strings were read (the serial may be missing)
    std::string serial;
    std::string description;
};

// Every interface of the attached converters of the usual products, in
// search order. *listFailure gets the first failure to list a product.
std::vector<Interface> attachedInterfaces(FT_STATUS* listFailure) {
    ftdiseam::Usb& u = usb();
    std::vector<ftdiseam::UsbDevice> devices;
    *listFailure = FT_OK;
    for (std::uint16_t product : kUsualProducts) {
        int found = u.list(kFtdiVendor, product, &devices);
        if (found < 0 && *listFailure == FT_OK)
            *listFailure = statusOf(Op::List, found);
    }
    std::vector<Interface> all;
    for (const ftdiseam::UsbDevice& d : devices) {
        if (d.vendor != kFtdiVendor)
            continue;
        for (int i = 0; i < interfaceCount(d.product); ++i) {
            Interface one;
            one.usb = d;
            one.index = i;
            one.noAccess = d.stringsStatus == kStringsNoAccess;
            one.named = d.stringsStatus == 0 || d.stringsStatus == kStringsNoSerial;
            if (one.named) {
                if (d.stringsStatus == 0)
                    one.serial = interfaceSerial(d.serial, d.product, i);
                one.description = interfaceDescription(d.description, d.product, i);
            }
            all.push_back(one);
        }
    }
    return all;
}

// The location id, as the vendor's driver numbers it: one hexadecimal digit
// for the bus, one for each hub port on the way to the device (0x12: bus 1,
// port 2), and on a chip of several interfaces one more for the interface
// (1 = A). It does not change when the device comes back at a new address,
// as after its EEPROM was written. Without a port path (a libusb that does
// not give one) the address stands in.
FT_DWORD locationOf(const Interface& one) {
    FT_DWORD id = one.usb.bus & 0x0F;
    if (one.usb.ports.empty()) {
        id = id << 8 | one.usb.address;
    } else {
        for (std::uint8_t port : one.usb.ports) id = id << 4 | (port & 0x0F);
    }
    if (interfaceCount(one.usb.product) > 1)
        id = id << 4 | static_cast<FT_DWORD>(one.index + 1);
    return id;
}

// Opens the first attached interface whose serial number, description or
// location (wantedLocation, for FT_OPEN_BY_LOCATION) is the one wanted.
FT_STATUS openMatching(const std::string& wanted, FT_DWORD wantedLocation, FT_DWORD by,
                       FT_HANDLE* handle) {
    const bool bySerial = by == FT_OPEN_BY_SERIAL_NUMBER;
    FT_STATUS listFailure = FT_OK;
    const std::vector<Interface> interfaces = attachedInterfaces(&listFailure);
    FT_STATUS openFailure = FT_OK;
    const ftdiseam::UsbDevice* unreadable = nullptr;
    for (const Interface& one : interfaces) {
        if (one.noAccess && unreadable == nullptr)
            unreadable = &one.usb;
        if (by == FT_OPEN_BY_LOCATION ? locationOf(one) != wantedLocation
                                      : !one.named ||
                                            (bySerial ? one.serial : one.description) != wanted)
            continue;
        int result = 0;
        std::unique_ptr<ftdiseam::Link> link =
            usb().open(one.usb, INTERFACE_A + one.index, &result);
        if (!link) {
            if (openFailure == FT_OK)
                openFailure = result < 0 ? statusOf(Op::Open, result) : FT_DEVICE_NOT_OPENED;
            continue;
        }
        auto device = std::make_shared<Device>();
        device->bus = one.usb.bus;
        device->address = one.usb.address;
        device->interfaceIndex = one.index;
        device->deviceType = deviceTypeOf(link->chipType());
        device->deviceId = (static_cast<FT_DWORD>(one.usb.vendor) << 16) | one.usb.product;
        device->serial = one.serial;
        device->description = one.description;
        device->link = std::move(link);
        device->reader = std::thread(receive, device.get(), device->link.get());
        *handle = enter(std::move(device));
        return FT_OK;
    }
    if (unreadable != nullptr)
        noteNoAccess(*unreadable);
    if (openFailure != FT_OK)
        return openFailure;
    if (listFailure != FT_OK)
        return listFailure;
    return FT_DEVICE_NOT_FOUND;
}

// The snapshot that FT_CreateDeviceInfoList takes and FT_GetDeviceInfoDetail
// reads.
std::mutex listLock;
std::vector<Interface> listed;

// The handle under which this process has the interface open, or null.
FT_HANDLE openHandleOf(const Interface& one) {
    std::lock_guard<std::mutex> guard(tableLock);
    for (const auto& entry : openDevices) {
        const Device& d = *entry.second;
        if (d.bus == one.usb.bus && d.address == one.usb.address && d.interfaceIndex == one.index)
            return reinterpret_cast<FT_HANDLE>(entry.first);
    }
    return nullptr;
}

FT_DWORD productTypeOf(std::uint16_t product) {
    for (const ProductType& p : kProductTypes) {
        if (p.product == product)
            return p.deviceType;
    }
    return kDeviceUnknown;
}

}  // namespace

FT_STATUS statusOf(Op op, int result) {
    if (result >= 0)
        return FT_OK;
    for (const OpResults& row : kResultsByOp) {
        if (row.op != op)
            continue;
        for (const Mapping& m : row.results) {
            if (m.result == result)
                return m.status;
        }
    }
    return FT_IO_ERROR;
}

int interfaceCount(std::uint16_t product) {
    switch (product) {
        case 0x6010:
            return 2;
        case 0x6011:
            return 4;
        default:
            return 1;
    }
}

std::string interfaceDescription(const std::string& description, std::uint16_t product,
                                 int interfaceIndex) {
    if (interfaceCount(product) == 1)
        return description;
    return description + ' ' + static_cast<char>('A' + interfaceIndex);
}

std::string interfaceSerial(const std::string& serial, std::uint16_t product, int interfaceIndex) {
    if (interfaceCount(product) == 1)
        return serial;
    return serial + static_cast<char>('A' + interfaceIndex);
}

std::uint64_t overrunCount(FT_HANDLE handle) {
    std::shared_ptr<Device> device = find(handle);
    if (!device)
        return 0;
    std::lock_guard<std::mutex> guard(device->rx.lock);
    return device->rx.overrunCount;
}

bool deviceLocked(FT_HANDLE handle) {
    std::shared_ptr<Device> device = find(handle);
    if (!device)
        return false;
    if (!device->lock.try_lock())
        return true;
    device->lock.unlock();
    return false;
}

}  // namespace ftdilinux

using ftdilinux::Op;

extern "C" {

FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    if (handle == nullptr || (arg == nullptr && flags != FT_OPEN_BY_LOCATION))
        return FT_INVALID_PARAMETER;
    if (flags == FT_OPEN_BY_LOCATION) {
        // The location is the argument's value, not a text.
        const auto location = static_cast<FT_DWORD>(reinterpret_cast<std::uintptr_t>(arg));
        return ftdilinux::openMatching("", location, flags, handle);
    }
    if (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION) {
        return FT_INVALID_PARAMETER;
    }
    const std::string wanted(static_cast<const char*>(arg));
    if (wanted.empty())
        return FT_DEVICE_NOT_FOUND;
    return ftdilinux::openMatching(wanted, 0, flags, handle);
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    std::shared_ptr<ftdilinux::Device> device = ftdilinux::remove(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(device->lock);
    ftdilinux::stopReader(*device);
    if (!device->link)
        return FT_INVALID_HANDLE;
    int result = device->link->close();
    device->link.reset();
    return ftdilinux::statusOf(Op::Close, result);
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms) {
    return ftdilinux::withLink(handle, Op::LatencyTimer,
                               [ms](ftdiseam::Link& link) { return link.setLatencyTimer(ms); });
}

FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baud) {
    if (baud > static_cast<FT_DWORD>(INT_MAX))
        return FT_INVALID_BAUD_RATE;
    return ftdilinux::withLink(handle, Op::BaudRate, [baud](ftdiseam::Link& link) {
        return link.setBaudRate(static_cast<int>(baud));
    });
}

FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                           std::uint8_t stopBits, std::uint8_t parity) {
    int bits = 0, stop = 0, par = 0;
    if (!ftdilinux::lineProperty(wordLength, stopBits, parity, &bits, &stop, &par)) {
        return FT_INVALID_PARAMETER;
    }
    return ftdilinux::withLink(handle, Op::LineProperty, [=](ftdiseam::Link& link) {
        return link.setLineProperty(bits, stop, par);
    });
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, FT_DWORD readMs, FT_DWORD writeMs) {
    return ftdilinux::withDevice(handle, [=](ftdilinux::Device& device) {
        device.readTimeoutMs = readMs;
        device.link->setWriteTimeout(static_cast<int>(std::min<FT_DWORD>(writeMs, INT_MAX)));
        return FT_OK;
    });
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, FT_DWORD mask) {
    const bool rx = (mask & FT_PURGE_RX) != 0;
    const bool tx = (mask & FT_PURGE_TX) != 0;
    std::shared_ptr<ftdilinux::Device> device = ftdilinux::find(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    ftdilinux::HostBuffer& buffer = device->rx;
    if (rx) {
        // Between two transfers, so that none brings bytes from before the
        // purge after it, nor drops bytes from after it.
        std::unique_lock<std::mutex> guard(buffer.lock);
        buffer.held = true;
        buffer.idle.wait(guard, [&] { return buffer.stop || !buffer.inTransfer; });
    }
    FT_STATUS status = ftdilinux::withLink(handle, Op::Purge, [=](ftdiseam::Link& link) {
        if (rx && tx)
            return link.purgeBoth();
        if (rx)
            return link.purgeRx();
        if (tx)
            return link.purgeTx();
        return 0;
    });
    if (rx) {
        {
            std::lock_guard<std::mutex> guard(buffer.lock);
            if (status == FT_OK) {
                buffer.taken += buffer.bytes.size();
                buffer.bytes.clear();
                buffer.overruns.clear();
            }
            buffer.held = false;
        }
        buffer.room.notify_all();
    }
    return status;
}

// Returns when the requested count has arrived or the read time-out has
// passed, with what came, taken from the host buffer that the reader thread
// fills. Bytes that came before an overrun are handed over first; the read
// after them fails once.
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD toRead, FT_DWORD* received) {
    if (received == nullptr || (buffer == nullptr && toRead > 0))
        return FT_INVALID_PARAMETER;
    *received = 0;
    std::shared_ptr<ftdilinux::Device> device = ftdilinux::find(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    ftdiseam::Usb& usb = ftdilinux::usb();
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    ftdilinux::HostBuffer& rx = device->rx;

    // The device's lock is not taken: a write holds it while its bytes go
    // out, and the buffer must be emptied meanwhile.
    const FT_DWORD timeoutMs = device->readTimeoutMs.load();
    const std::uint64_t deadline = usb.nowMs() + timeoutMs;

    FT_DWORD got = 0;
    bool timedOut = false;
    std::unique_lock<std::mutex> guard(rx.lock);
    for (;;) {
        if (rx.stop) {
            *received = got;
            return FT_INVALID_HANDLE;  // closed while this read waited
        }
        if (!rx.overruns.empty() && rx.overruns.front() == rx.taken) {
            if (got > 0)
                break;  // what came before the loss first
            while (!rx.overruns.empty() && rx.overruns.front() == rx.taken)
                rx.overruns.pop_front();
            return FT_OTHER_ERROR;
        }
        std::size_t n = std::min<std::size_t>(toRead - got, rx.bytes.size());
        if (!rx.overruns.empty())
            n = std::min<std::size_t>(n, rx.overruns.front() - rx.taken);
        std::copy(rx.bytes.begin(), rx.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                  bytes + got);
        rx.bytes.erase(rx.bytes.begin(), rx.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        rx.taken += n;
        got += static_cast<FT_DWORD>(n);
        if (n > 0)
            rx.room.notify_all();
        // A loss before the failure in the stream is reported first.
        const bool lossHere = !rx.overruns.empty() && rx.overruns.front() == rx.taken;
        if (got < toRead && rx.bytes.empty() && rx.failure != FT_OK && !lossHere) {
            // The device failed under the reader, which tries again now.
            *received = got;
            const FT_STATUS failure = rx.failure;
            rx.failure = FT_OK;
            rx.room.notify_all();
            return failure;
        }
        if (got == toRead || timedOut || (!rx.overruns.empty() && rx.overruns.front() == rx.taken))
            break;
        // The clock is read with the buffer let go: the reader may be
        // bringing bytes meanwhile.
        guard.unlock();
        const std::uint64_t now = usb.nowMs();
        guard.lock();
        if (timeoutMs != 0 && now >= deadline) {
            timedOut = true;  // one last look at what came meanwhile
            continue;
        }
        if (rx.bytes.empty() && !rx.stop && rx.failure == FT_OK)
            usb.waitForArrival(rx.arrived, guard,
                               timeoutMs == 0 ? ftdilinux::kWaitSliceMs
                                              : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                                    ftdilinux::kWaitSliceMs, deadline - now)));
    }
    *received = got;
    return FT_OK;
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    if (written == nullptr || (buffer == nullptr && toWrite > 0))
        return FT_INVALID_PARAMETER;
    *written = 0;
    const int size = static_cast<int>(std::min<FT_DWORD>(toWrite, INT_MAX));
    int result = 0;
    FT_STATUS status = ftdilinux::withLink(handle, Op::Write, [&](ftdiseam::Link& link) {
        result = size == 0 ? 0 : link.write(static_cast<const std::uint8_t*>(buffer), size);
        return result;
    });
    if (status == FT_OK)
        *written = static_cast<FT_DWORD>(std::min(result, size));
    return status;
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    const ftdilinux::BitMode* found = nullptr;
    for (const ftdilinux::BitMode& m : ftdilinux::kBitModes) {
        if (m.d2xx == mode)
            found = &m;
    }
    if (found == nullptr)
        return FT_INVALID_PARAMETER;
    const std::uint8_t libftdiMode = found->libftdi;
    return ftdilinux::withLink(handle, Op::BitMode, [=](ftdiseam::Link& link) {
        return link.setBitMode(mask, libftdiMode);
    });
}

FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id,
                                  char* serialNumber, char* description, void* /*reserved*/) {
    std::shared_ptr<ftdilinux::Device> device = ftdilinux::find(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(device->lock);
    if (!device->link)
        return FT_INVALID_HANDLE;
    if (type != nullptr)
        *type = device->deviceType;
    if (id != nullptr)
        *id = device->deviceId;
    ftdilinux::copyText(serialNumber, device->serial, ftdilinux::kSerialSize);
    ftdilinux::copyText(description, device->description, ftdilinux::kDescriptionSize);
    return FT_OK;
}

FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, std::uint8_t eventChar,
                             std::uint8_t eventCharEnabled, std::uint8_t errorChar,
                             std::uint8_t errorCharEnabled) {
    return ftdilinux::withLink(handle, Op::Chars, [=](ftdiseam::Link& link) {
        int result = link.setEventChar(eventChar, eventCharEnabled != 0);
        return result < 0 ? result : link.setErrorChar(errorChar, errorCharEnabled != 0);
    });
}

// Lists every interface, even one this user may not open (flagged
// FT_FLAGS_NO_ACCESS, without names). A device that another program holds
// shows as free: telling would mean claiming it, and so taking it from
// its kernel driver while someone uses it.
FT_STATUS FT_API FT_CreateDeviceInfoList(FT_DWORD* count) {
    if (count == nullptr)
        return FT_INVALID_PARAMETER;
    FT_STATUS listFailure = FT_OK;
    std::vector<ftdilinux::Interface> all = ftdilinux::attachedInterfaces(&listFailure);
    if (all.empty() && listFailure != FT_OK)
        return listFailure;
    std::lock_guard<std::mutex> guard(ftdilinux::listLock);
    ftdilinux::listed = std::move(all);
    *count = static_cast<FT_DWORD>(ftdilinux::listed.size());
    return FT_OK;
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type,
                                        FT_DWORD* id, FT_DWORD* locationId, void* serialNumber,
                                        void* description, FT_HANDLE* handle) {
    ftdilinux::Interface one;
    {
        std::lock_guard<std::mutex> guard(ftdilinux::listLock);
        if (index >= ftdilinux::listed.size())
            return FT_DEVICE_NOT_FOUND;
        one = ftdilinux::listed[index];
    }
    const FT_HANDLE open = ftdilinux::openHandleOf(one);
    if (flags != nullptr) {
        *flags =
            (open != nullptr ? FT_FLAGS_OPENED : 0) | (one.noAccess ? FT_FLAGS_NO_ACCESS : 0) |
            (one.usb.product == 0x6010 || one.usb.product == 0x6011 || one.usb.product == 0x6014
                 ? FT_FLAGS_HISPEED
                 : 0);
    }
    if (type != nullptr)
        *type = ftdilinux::productTypeOf(one.usb.product);
    if (id != nullptr)
        *id = (static_cast<FT_DWORD>(one.usb.vendor) << 16) | one.usb.product;
    if (locationId != nullptr)
        *locationId = ftdilinux::locationOf(one);
    ftdilinux::copyText(static_cast<char*>(serialNumber), one.serial, ftdilinux::kSerialSize);
    ftdilinux::copyText(static_cast<char*>(description), one.description,
                        ftdilinux::kDescriptionSize);
    if (handle != nullptr)
        *handle = open;
    return FT_OK;
}

}  // extern "C"

// ---- The converter's EEPROM and the port cycle ----
//
// The FT232R's alone: its 128-byte internal EEPROM through libftdi's EEPROM
// calls. FT_CyclePort is a USB port reset, after which Linux enumerates a
// converter with new strings afresh; the handle is then good only for
// FT_Close.

namespace ftdilinux {
namespace {

// libftdi's "USB device unavailable" for the EEPROM calls, and a device that
// is gone (libusb's no-device, as the seam passes it through).
constexpr int kEepromNoDevice = -2;
constexpr int kDeviceGone = -4;

FT_STATUS eepromStatus(int result, FT_STATUS failure) {
    if (result >= 0)
        return FT_OK;
    if (result == kEepromNoDevice || result == kUsbUnavailable)
        return FT_INVALID_HANDLE;
    if (result == kDeviceGone)
        return FT_IO_ERROR;
    return failure;
}

// What stands in for a link whose device left the bus in a port cycle:
// every call finds the device gone, and closing it releases nothing.
class CycledLink : public ftdiseam::Link {
  public:
    explicit CycledLink(int chip) : chip_(chip) {}
    int setLatencyTimer(std::uint8_t) override { return kDeviceGone; }
    int setBaudRate(int) override { return kDeviceGone; }
    int setLineProperty(int, int, int) override { return kDeviceGone; }
    void setWriteTimeout(int) override {}
    int readPackets(std::uint8_t*, int, int, int* transferred) override {
        *transferred = 0;
        return kDeviceGone;
    }
    int packetSize() override { return 64; }
    int write(const std::uint8_t*, int) override { return kDeviceGone; }
    int purgeRx() override { return kDeviceGone; }
    int purgeTx() override { return kDeviceGone; }
    int purgeBoth() override { return kDeviceGone; }
    int setBitMode(std::uint8_t, std::uint8_t) override { return kDeviceGone; }
    int setEventChar(std::uint8_t, bool) override { return kDeviceGone; }
    int setErrorChar(std::uint8_t, bool) override { return kDeviceGone; }
    int chipType() override { return chip_; }
    int close() override { return 0; }
    int readEepromWord(int, std::uint16_t*) override { return kDeviceGone; }
    int writeEepromWord(int, std::uint16_t) override { return kDeviceGone; }
    int readEeprom(ft232r::Image*) override { return kDeviceGone; }
    int decodeEeprom(ft232r::Settings*) override { return kDeviceGone; }
    int programEeprom(const ft232r::Settings&) override { return kDeviceGone; }
    int resetPort() override { return kDeviceGone; }

  private:
    int chip_;
};

// Runs call on the open device's link under its lock, for an FT232R only.
template <typename Call>
FT_STATUS withFt232r(FT_HANDLE handle, Call call) {
    return withDevice(handle, [&](Device& device) -> FT_STATUS {
        if (device.link->chipType() != TYPE_R)
            return FT_NOT_SUPPORTED;
        return call(device);
    });
}

}  // namespace
}  // namespace ftdilinux

extern "C" {

FT_STATUS FT_API FT_ReadEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD* value) {
    if (value == nullptr || wordOffset > 0xFFFF)
        return FT_INVALID_PARAMETER;
    return ftdilinux::withFt232r(handle, [&](ftdilinux::Device& d) {
        return ftdilinux::eepromStatus(d.link->readEepromWord(static_cast<int>(wordOffset), value),
                                       FT_EEPROM_READ_FAILED);
    });
}

FT_STATUS FT_API FT_WriteEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD value) {
    if (wordOffset > 0xFFFF)
        return FT_INVALID_PARAMETER;
    return ftdilinux::withFt232r(handle, [&](ftdilinux::Device& d) {
        return ftdilinux::eepromStatus(d.link->writeEepromWord(static_cast<int>(wordOffset), value),
                                       FT_EEPROM_WRITE_FAILED);
    });
}

// The FT232R's internal EEPROM cannot be erased.
FT_STATUS FT_API FT_EraseEE(FT_HANDLE handle) {
    FT_STATUS status =
        ftdilinux::withFt232r(handle, [](ftdilinux::Device&) -> FT_STATUS { return FT_OK; });
    return status == FT_OK ? FT_NOT_SUPPORTED : status;
}

// A blank or corrupt image is refused before libftdi decodes it (which would
// also print its own checksum complaint).
FT_STATUS FT_API FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    if (ft232r::checkProgramData(data) != FT_OK)
        return FT_INVALID_PARAMETER;
    return ftdilinux::withFt232r(handle, [&](ftdilinux::Device& d) -> FT_STATUS {
        ft232r::Image image{};
        FT_STATUS status =
            ftdilinux::eepromStatus(d.link->readEeprom(&image), FT_EEPROM_READ_FAILED);
        if (status != FT_OK)
            return status;
        const ft232r::Decoded ours = ft232r::decode(image);
        if (ours.blank)
            return FT_EEPROM_NOT_PROGRAMMED;
        if (!ours.checksumGood)
            return FT_EEPROM_READ_FAILED;
        ft232r::Settings settings;
        status = ftdilinux::eepromStatus(d.link->decodeEeprom(&settings), FT_EEPROM_READ_FAILED);
        if (status == FT_OK)
            ft232r::fillProgramData(settings, data);
        return status;
    });
}

FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    if (ft232r::checkProgramData(data) != FT_OK)
        return FT_INVALID_PARAMETER;
    const ft232r::Settings settings = ft232r::settingsOf(*data);
    // The limits of the chip's image: libftdi checks only part of them.
    ft232r::Image image{};
    std::string error;
    if (!ft232r::encode(settings, &image, &error))
        return FT_INVALID_PARAMETER;
    return ftdilinux::withFt232r(handle, [&](ftdilinux::Device& d) -> FT_STATUS {
        const int result = d.link->programEeprom(settings);
        if (result == ftdiseam::kNotBuilt)
            return FT_INVALID_PARAMETER;
        return ftdilinux::eepromStatus(result, FT_EEPROM_WRITE_FAILED);
    });
}

FT_STATUS FT_API FT_CyclePort(FT_HANDLE handle) {
    std::shared_ptr<ftdilinux::Device> device = ftdilinux::find(handle);
    if (!device)
        return FT_INVALID_HANDLE;
    std::lock_guard<std::mutex> guard(device->lock);
    if (!device->link)
        return FT_INVALID_HANDLE;
    const int chip = device->link->chipType();
    // The reader reads the link that the reset ends.
    ftdilinux::stopReader(*device);
    const int result = device->link->resetPort();
    // Came back as it was (0) or as a new device (LIBUSB_ERROR_NOT_FOUND):
    // either way this session is over.
    constexpr int kReenumerated = -5;
    if (result < 0 && result != kReenumerated)
        return FT_IO_ERROR;
    device->link->close();
    device->link = std::make_unique<ftdilinux::CycledLink>(chip);
    return FT_OK;
}

// libftdi1's version in the vendor's form, each part in two decimal digits
// read as hexadecimal (1.5.0 is 0x00010500). Under libftdi the driver is
// libusb, which driverLibraries() names: no per-device driver version.
FT_STATUS FT_API FT_GetLibraryVersion(FT_DWORD* version) {
    if (version == nullptr)
        return FT_INVALID_PARAMETER;
    const ftdi_version_info info = ftdi_get_library_version();
    auto bcd = [](int n) { return static_cast<FT_DWORD>((n / 10 % 10) << 4 | n % 10); };
    *version = bcd(info.major) << 16 | bcd(info.minor) << 8 | bcd(info.micro);
    return FT_OK;
}

FT_STATUS FT_API FT_GetDriverVersion(FT_HANDLE handle, FT_DWORD* version) {
    if (version == nullptr)
        return FT_INVALID_PARAMETER;
    if (!ftdilinux::find(handle))
        return FT_INVALID_HANDLE;
    return FT_NOT_SUPPORTED;
}

}  // extern "C"
