// The libftdi1 backend's receiving (drivers/d2xx-libftdi.cc) behind its
// seam: its reader thread gets bulk transfers made of the input (packets
// of 64 bytes, each led by the modem and line status bytes, cut anywhere,
// and failed transfers), and FT_Read hands out what they brought. Every
// payload byte comes out once, in order, and no status byte with them; an
// overrun that a line status reports makes exactly one read fail
// (FT_OTHER_ERROR), after the bytes before it; a failed transfer makes one
// read fail with libftdi's result mapped (statusOf), after the bytes
// before it.
//
// Input: transfers, each a kind byte (low 3 bits: 0-4 a transfer that
// ended, 5 one that timed out with what came, 6 the device gone, 7 another
// error, whose number is the next byte) and, for one that brought data, a
// length byte (times 5, at most the transfer's size) and that many bytes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "d2xx-libftdi.h"
#include "d2xx.h"
#include "fuzz_target.h"
#include "libftdi_seam.h"

namespace {

constexpr int kPacket = 64;
constexpr int kUsbTimeout = -7;
constexpr std::uint8_t kLineOverrun = 0x02;

// One scripted transfer.
struct Transfer {
    int result = 0;
    std::vector<std::uint8_t> bytes;
};

// What the reader's transfers are taken from, and whether it has asked for
// one after the last (then everything before is in the host buffer).
struct Script {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Transfer> transfers;
    std::size_t next = 0;
    bool drained = false;
    bool closing = false;
};

class ScriptedLink : public ftdiseam::Link {
  public:
    explicit ScriptedLink(Script& script) : script_(script) {}
    int setLatencyTimer(std::uint8_t) override { return 0; }
    int setBaudRate(int) override { return 0; }
    int setLineProperty(int, int, int) override { return 0; }
    void setWriteTimeout(int) override {}
    int readPackets(std::uint8_t* buffer, int size, int, int* transferred) override {
        std::unique_lock<std::mutex> guard(script_.lock);
        *transferred = 0;
        if (script_.next == script_.transfers.size()) {
            script_.drained = true;
            script_.changed.notify_all();
            // As a quiet line: the transfer times out (soon, in real time).
            script_.changed.wait_for(guard, std::chrono::milliseconds(20),
                                     [&] { return script_.closing; });
            return kUsbTimeout;
        }
        const Transfer& t = script_.transfers[script_.next++];
        const int n = std::min(size, static_cast<int>(t.bytes.size()));
        if (n > 0)
            std::memcpy(buffer, t.bytes.data(), static_cast<std::size_t>(n));
        *transferred = n;
        return t.result;
    }
    int packetSize() override { return kPacket; }
    int write(const std::uint8_t*, int size) override { return size; }
    int purgeRx() override { return 0; }
    int purgeTx() override { return 0; }
    int purgeBoth() override { return 0; }
    int setBitMode(std::uint8_t, std::uint8_t) override { return 0; }
    int setEventChar(std::uint8_t, bool) override { return 0; }
    int setErrorChar(std::uint8_t, bool) override { return 0; }
    int chipType() override { return 3; }
    int close() override { return 0; }
    int readEepromWord(int, std::uint16_t*) override { return -1; }
    int writeEepromWord(int, std::uint16_t) override { return -1; }
    int readEeprom(ft232r::Image*) override { return -1; }
    int decodeEeprom(ft232r::Settings*) override { return -1; }
    int programEeprom(const ft232r::Settings&) override { return -1; }
    int resetPort() override { return -1; }

  private:
    Script& script_;
};

class OneDeviceUsb : public ftdiseam::Usb {
  public:
    Script* script = nullptr;
    int list(std::uint16_t vendor, std::uint16_t product,
             std::vector<ftdiseam::UsbDevice>* devices) override {
        if (vendor != ftdilinux::kFtdiVendor || product != 0x6001)
            return 0;
        ftdiseam::UsbDevice d;
        d.vendor = vendor;
        d.product = product;
        d.bus = 1;
        d.address = 2;
        d.description = "Terix USB UART";
        d.serial = "FZ000001";
        devices->push_back(d);
        return 1;
    }
    std::unique_ptr<ftdiseam::Link> open(const ftdiseam::UsbDevice&, int, int* status) override {
        *status = 0;
        return std::make_unique<ScriptedLink>(*script);
    }
    std::uint64_t nowMs() override { return now_; }
    void sleepMs(std::uint32_t ms) override { now_ += ms; }
    // The reader runs in real time: a waiting read gives it a moment, and
    // its time-out passes on the virtual clock.
    void waitForArrival(std::condition_variable& arrived, std::unique_lock<std::mutex>& held,
                        std::uint32_t ms) override {
        arrived.wait_for(held, std::chrono::microseconds(200));
        now_ += ms;
    }

  private:
    std::uint64_t now_ = 0;
};

// What the reads must show: the payload, and the failures at their places.
struct Expected {
    std::vector<std::uint8_t> payload;
    // (position in the payload, status of the read that fails there)
    std::vector<std::pair<std::size_t, FT_STATUS>> failures;
};

// Overruns reported at one place in the stream, with no other failure
// between them, count as one: the reader may bring the second before or
// after a read has reported the first.
std::vector<std::pair<std::size_t, FT_STATUS>> oneOverrunAPlace(
    const std::vector<std::pair<std::size_t, FT_STATUS>>& failures) {
    std::vector<std::pair<std::size_t, FT_STATUS>> out;
    for (const auto& f : failures) {
        if (f.second == FT_OTHER_ERROR && !out.empty() && out.back() == f)
            continue;
        out.push_back(f);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static OneDeviceUsb usb;
    static bool installed = false;
    if (!installed) {
        ftdiseam::useUsb(&usb);
        installed = true;
    }
    Script script;
    Expected expected;
    for (std::size_t at = 0; at < size && script.transfers.size() < 64;) {
        const std::uint8_t kind = data[at++] & 7;
        Transfer t;
        if (kind >= 6) {
            t.result = kind == 6 ? -4 : -static_cast<int>(at < size ? data[at++] : 1) - 1;
            if (t.result == kUsbTimeout)
                t.result = -8;
            script.transfers.push_back(t);
            expected.failures.push_back(
                {expected.payload.size(), ftdilinux::statusOf(ftdilinux::Op::Read, t.result)});
            continue;
        }
        t.result = kind == 5 ? kUsbTimeout : 0;
        const std::size_t length = at < size ? data[at++] * 5u : 0;
        const std::size_t n = std::min<std::size_t>(length, size - at);
        t.bytes.assign(data + at, data + at + n);
        at += n;
        // The reader asks for whole packets, at most 4096 bytes.
        t.bytes.resize(std::min<std::size_t>(t.bytes.size(), 4096));
        for (std::size_t p = 0; p + 2 <= t.bytes.size(); p += kPacket) {
            if ((t.bytes[p + 1] & kLineOverrun) != 0)
                expected.failures.push_back({expected.payload.size(), FT_OTHER_ERROR});
            const std::size_t end = std::min<std::size_t>(p + kPacket, t.bytes.size());
            expected.payload.insert(expected.payload.end(), t.bytes.begin() + p + 2,
                                    t.bytes.begin() + end);
        }
        script.transfers.push_back(std::move(t));
    }
    usb.script = &script;

    FT_HANDLE handle = nullptr;
    char serial[] = "FZ000001";
    FUZZ_CHECK(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle) == FT_OK);
    FUZZ_CHECK(FT_SetTimeouts(handle, 10, 10) == FT_OK);

    std::vector<std::uint8_t> received;
    std::vector<std::pair<std::size_t, FT_STATUS>> failures;
    std::uint8_t buffer[300];
    for (std::size_t reads = 0;; ++reads) {
        FUZZ_CHECK(reads < 100000);
        bool drained = false;
        {
            std::lock_guard<std::mutex> guard(script.lock);
            drained = script.drained;
        }
        FT_DWORD got = 0;
        const FT_DWORD want = 1 + static_cast<FT_DWORD>((reads * 37) % sizeof buffer);
        const FT_STATUS status = FT_Read(handle, buffer, want, &got);
        FUZZ_CHECK(got <= want);
        received.insert(received.end(), buffer, buffer + got);
        if (status != FT_OK)
            failures.push_back({received.size(), status});
        // Drained before this read began, and it found nothing: all is out.
        if (drained && status == FT_OK && got == 0)
            break;
    }
    {
        std::lock_guard<std::mutex> guard(script.lock);
        script.closing = true;
        script.changed.notify_all();
    }
    FUZZ_CHECK(FT_Close(handle) == FT_OK);

    FUZZ_CHECK(received == expected.payload);
    FUZZ_CHECK(oneOverrunAPlace(failures) == oneOverrunAPlace(expected.failures));
    return 0;
}
