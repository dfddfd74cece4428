/*
 * Stands in for a USB bus of serial converters, so that driver code can run without hardware. Usb
 * owns the attached Device records, and open() hands out a Link that refers back to both; its
 * call() records an operation as text and answers from the scripted results or with a default.
 * Received data goes another way: arrive() queues it with a due time, and readPackets() takes it
 * once the virtual clock has got there. sleepMs() moves that clock and then waits in settle() for
 * the reader to catch up.
 */
#include "fake_libftdi.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace fakeftdi {
namespace {

// Counts a call in for as long as the object lives. fetch_add returns the count before the
// increment, so a second thread entering while the first is inside gets 1 instead of 0 and sets
// overlapped, which nothing here clears again.
class Inside {
  public:
    Inside(Device& device, bool yield) : device_(device) {
        if (device_.inside.fetch_add(1) != 0)
            device_.overlapped = true;
        if (yield)
            std::this_thread::yield();
    }
    ~Inside() { device_.inside.fetch_sub(1); }

  private:
    Device& device_;
};

class Link : public ftdiseam::Link {
  public:
    Link(Usb& usb, Device& device) : usb_(usb), device_(device) {}

    int setLatencyTimer(std::uint8_t ms) override {
        return call("latency", "latency " + std::to_string(ms), 0);
    }
    int setBaudRate(int baud) override { return call("baud", "baud " + std::to_string(baud), 0); }
    int setLineProperty(int bits, int stopBits, int parity) override {
        return call("line",
                    "line " + std::to_string(bits) + " " + std::to_string(stopBits) + " " +
                        std::to_string(parity),
                    0);
    }
    void setWriteTimeout(int ms) override { call("", "write-timeout " + std::to_string(ms), 0); }
    // The reader's transfer: what is due by now, in 64-byte packets of 62
    // bytes each behind the modem and line status; a short one ends it. A
    // bulk transfer is no libftdi context call: it is not counted as inside.
    int readPackets(std::uint8_t* buffer, int size, int timeoutMs, int* transferred) override {
        *transferred = 0;
        ++device_.transfers;
        int result = 0;
        if (scripted("read", &result) && result < 0)
            return result;
        int out = 0;
        bool empty = true;
        {
            std::lock_guard<std::mutex> guard(device_.rxLock);
            int payload = 0;
            // Room is needed for the two status bytes and at least one more. With a large buffer,
            // 150 bytes due come out as packets of 64, 64 and 28 bytes, so *transferred is 156.
            while (out + 2 < size && payload < device_.readChunk) {
                int n = 0;
                bool overrun = false;
                std::uint8_t* status = buffer + out;
                // Arrivals are taken strictly from the front, so one with a later time holds back
                // those queued behind it.
                while (n < 62 && out + 2 + n < size && payload < device_.readChunk &&
                       !device_.rx.empty() && device_.rx.front().atMs <= usb_.now()) {
                    Arrival& a = device_.rx.front();
                    // Cleared at the first packet that takes from this arrival, so one split over
                    // several packets reports its overrun once.
                    overrun = overrun || a.overrun;
                    a.overrun = false;
                    int take = std::min({62 - n, size - out - 2 - n, device_.readChunk.load() - payload,
                                         static_cast<int>(a.bytes.size())});
                    std::copy(a.bytes.begin(), a.bytes.begin() + take, buffer + out + 2 + n);
                    a.bytes.erase(a.bytes.begin(), a.bytes.begin() + take);
                    n += take;
                    payload += take;
                    if (a.bytes.empty())
                        device_.rx.pop_front();
                }
                // After exactly 62 bytes the next round finds nothing and stops before it writes a
                // bare status; only a transfer without data carries one, as its first packet.
                if (n == 0 && !empty)
                    break;
                status[0] = 0x01;
                status[1] = static_cast<std::uint8_t>(0x60 | (overrun ? 0x02 : 0));
                out += 2 + n;
                empty = empty && n == 0;
                if (n < 62)
                    break;
            }
            // Stamped under rxLock with the time at which nothing was due; settle() compares it
            // with the clock to see that the reader has caught up.
            if (empty)
                device_.idleAt = usb_.now();
        }
        *transferred = out;
        if (empty) {
            // Nothing due: the chip would answer with its status after the
            // latency timer; here a moment of real time.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            (void)timeoutMs;
        }
        return 0;
    }
    int packetSize() override { return 64; }
    int write(const std::uint8_t* buffer, int size) override {
        Inside inside(device_, usb_.yieldInside);
        device_.calls.push_back("write " + std::to_string(size));
        int result = 0;
        // A scripted count plays a short write: 3 for a buffer of 10 keeps the first 3 bytes and
        // returns 3. It must not exceed size, since the bytes come from the caller's buffer. Zero
        // or a negative result stores nothing.
        if (scripted("write", &result)) {
            if (result > 0)
                device_.written.insert(device_.written.end(), buffer, buffer + result);
            return result;
        }
        device_.written.insert(device_.written.end(), buffer, buffer + size);
        return size;
    }
    int purgeRx() override { return call("purge", "purge rx", 0); }
    int purgeTx() override { return call("purge", "purge tx", 0); }
    int purgeBoth() override { return call("purge", "purge rx+tx", 0); }
    int setBitMode(std::uint8_t mask, std::uint8_t mode) override {
        return call("bitmode", "bitmode " + std::to_string(mask) + " " + std::to_string(mode), 0);
    }
    int setEventChar(std::uint8_t eventChar, bool enable) override {
        return call("chars", "eventchar " + std::to_string(eventChar) + " " + (enable ? "1" : "0"),
                    0);
    }
    int setErrorChar(std::uint8_t errorChar, bool enable) override {
        return call("chars", "errorchar " + std::to_string(errorChar) + " " + (enable ? "1" : "0"),
                    0);
    }
    int chipType() override { return device_.chipType; }
    int close() override {
        int result = call("close", "close", 0);
        // The device counts as closed even when a scripted result reports failure, and settle() no
        // longer waits for its reader.
        device_.openedInterface = 0;
        ++device_.closes;
        return result;
    }
    int readEepromWord(int address, std::uint16_t* value) override {
        int result = call("eeprom-word", "eeprom word " + std::to_string(address), 0);
        if (result == 0)
            *value = device_.eeprom[static_cast<std::size_t>(address) % ft232r::kWords];
        return result;
    }
    int writeEepromWord(int address, std::uint16_t value) override {
        int result =
            call("eeprom-write",
                 "eeprom write " + std::to_string(address) + " " + std::to_string(value), 0);
        if (result == 0 && static_cast<std::size_t>(address) < ft232r::kWords)
            device_.eeprom[static_cast<std::size_t>(address)] = value;
        return result;
    }
    int readEeprom(ft232r::Image* image) override {
        int result = call("eeprom-read", "eeprom read", 0);
        if (result == 0)
            *image = device_.eeprom;
        return result;
    }
    int decodeEeprom(ft232r::Settings* settings) override {
        const ft232r::Decoded d = ft232r::decode(device_.eeprom);
        int result = call("eeprom-decode", "eeprom decode", d.valid() ? 0 : -1);
        if (result == 0)
            *settings = d.settings;
        return result;
    }
    int programEeprom(const ft232r::Settings& settings) override {
        int result = call("eeprom-program", "eeprom program " + settings.serial, 0);
        std::string error;
        // A scripted failure skips the encoding, so the image stays as it was; settings that
        // cannot be encoded turn a success into kNotBuilt.
        if (result == 0 && !ft232r::encode(settings, &device_.eeprom, &error))
            result = ftdiseam::kNotBuilt;
        return result;
    }
    int resetPort() override { return call("reset", "reset", device_.resetResult); }

  private:
    // The reader's thread takes its results too: under the arrivals' lock.
    bool scripted(const std::string& name, int* result) {
        std::lock_guard<std::recursive_mutex> guard(device_.scriptLock);
        auto it = device_.scripted.find(name);
        // A queue that has run empty counts as no script, so after its last result the call falls
        // back to its default.
        if (it == device_.scripted.end() || it->second.empty())
            return false;
        *result = it->second.front();
        it->second.pop_front();
        return true;
    }
    // The record is made before the result is known, so scripted failures show in calls too. ok
    // stays the answer when nothing is scripted.
    int call(const std::string& name, const std::string& record, int ok) {
        Inside inside(device_, usb_.yieldInside);
        device_.calls.push_back(record);
        int result = ok;
        scripted(name, &result);
        return result;
    }

    Usb& usb_;
    Device& device_;
};

}  // namespace

Device& Usb::attach(std::uint16_t vendor, std::uint16_t product, const std::string& description,
                    const std::string& serial, int stringsStatus) {
    // A deque does not move its elements when it grows at the end, so the returned reference and
    // those held by open Links stay valid while more devices are attached.
    Device& d = devices_.emplace_back();
    d.usb.vendor = vendor;
    d.usb.product = product;
    d.usb.bus = 1;
    d.usb.address = static_cast<std::uint8_t>(devices_.size() + 1);
    d.usb.description = description;
    d.usb.serial = serial;
    d.usb.stringsStatus = stringsStatus;
    return d;
}

int Usb::list(std::uint16_t vendor, std::uint16_t product,
              std::vector<ftdiseam::UsbDevice>* devices) {
    listedProducts.push_back(product);
    auto failure = listFailures_.find(product);
    if (failure != listFailures_.end()) {
        int result = failure->second;
        listFailures_.erase(failure);
        return result;
    }
    int n = 0;
    for (const Device& d : devices_) {
        if (d.usb.vendor == vendor && d.usb.product == product) {
            devices->push_back(d.usb);
            ++n;
        }
    }
    return n;
}

std::unique_ptr<ftdiseam::Link> Usb::open(const ftdiseam::UsbDevice& device, int interfaceNumber,
                                          int* status) {
    for (Device& d : devices_) {
        if (d.usb.bus != device.bus || d.usb.address != device.address)
            continue;
        if (d.openStatus < 0) {
            *status = d.openStatus;
            return nullptr;
        }
        d.openedInterface = interfaceNumber;
        *status = 0;
        return std::make_unique<Link>(*this, d);
    }
    *status = -3;  // not found on the bus
    return nullptr;
}

void Usb::arrive(Device& device, Arrival arrival) {
    std::lock_guard<std::mutex> guard(device.rxLock);
    device.rx.push_back(std::move(arrival));
}

void Usb::script(Device& device, const std::string& call, int result) {
    std::lock_guard<std::recursive_mutex> guard(device.scriptLock);
    device.scripted[call].push_back(result);
}

void Usb::settle() {
    for (Device& d : devices_) {
        if (d.openedInterface == 0)
            continue;
        // A reader that has ended (a failed transfer) asks for no more: give
        // up after a while of real time.
        const int before = d.transfers.load();
        for (int i = 0; i < 5000; ++i) {
            // idleAt alone could date from before an arrival queued at the same clock time, so a
            // transfer begun since settle() was entered is asked for as well.
            if (d.idleAt.load() == now_.load() && d.transfers.load() > before)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
}

void Usb::waitForArrival(std::condition_variable&, std::unique_lock<std::mutex>& held,
                         std::uint32_t ms) {
    // held must be locked on entry and is locked again on return. At most 1 ms passes however long
    // the wait: one of 50 ms is back after 1, for the caller to look again.
    held.unlock();
    sleepMs(std::min<std::uint32_t>(ms, 1));
    held.lock();
}

void Usb::sleepMs(std::uint32_t ms) {
    // The clock moves first, so that settle() waits for what is due by the new time and onSleep
    // runs after that.
    now_ += ms;
    ++sleeps_;
    settle();
    if (onSleep)
        onSleep();
}

}  // namespace fakeftdi
