// A fake of the libftdi seam for the driver backend's tests: attached
// devices with their strings, a virtual clock that only sleeps advance,
// received bytes with arrival times, scripted libftdi results, a record of
// every call, and a check that no two threads are ever inside one device's
// libftdi context at once. The backend's reader thread takes the arrivals
// in packets; a sleep returns once the reader has taken every arrival due.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ft232r_eeprom.h"
#include "libftdi_seam.h"

namespace fakeftdi {

struct Arrival {
    std::uint64_t atMs;
    std::vector<std::uint8_t> bytes;
    bool overrun = false;  // the packet that brings them reports an overrun
};

struct Device {
    ftdiseam::UsbDevice usb;
    int chipType = 3;    // libftdi's TYPE_R
    int openStatus = 0;  // libftdi's result for opening it
    // Bytes the device will have sent, by arrival time on the virtual clock.
    // Guarded by rxLock once the device is open (the reader takes them).
    std::deque<Arrival> rx;
    std::mutex rxLock;
    // Most payload bytes one bulk transfer hands over.
    std::atomic<int> readChunk{1 << 20};
    // Transfers the reader has asked for, and of those the ones that found
    // nothing due (the reader has stored all before).
    std::atomic<int> transfers{0};
    std::atomic<std::uint64_t> idleAt{~0ull};
    // Results to return instead of doing the call, by call name ("read" for
    // the reader's transfers, "write", "baud", "line", "latency", "purge",
    // "bitmode", "chars", "close").
    std::map<std::string, std::deque<int>> scripted;
    std::recursive_mutex scriptLock;
    // Every call made on the device's open interfaces, e.g. "baud 9600".
    std::vector<std::string> calls;
    std::vector<std::uint8_t> written;
    int openedInterface = 0;  // 1 = A, ...; 0 while closed
    // The EEPROM's 64 words; libftdi's image building and decoding stand in
    // as the ft232r module's ("eeprom-read", "eeprom-word", "eeprom-write",
    // "eeprom-decode", "eeprom-program" and "reset" may be scripted).
    ft232r::Image eeprom = ft232r::blankImage();
    int resetResult = 0;  // what a port reset returns when not scripted
    int closes = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

class Usb : public ftdiseam::Usb {
  public:
    Device& attach(std::uint16_t vendor, std::uint16_t product, const std::string& description,
                   const std::string& serial, int stringsStatus = 0);
    // The next list() for this product id fails with result.
    void failList(std::uint16_t product, int result) { listFailures_[product] = result; }

    int list(std::uint16_t vendor, std::uint16_t product,
             std::vector<ftdiseam::UsbDevice>* devices) override;
    std::unique_ptr<ftdiseam::Link> open(const ftdiseam::UsbDevice& device, int interfaceNumber,
                                         int* status) override;
    std::uint64_t nowMs() override {
        settle();
        return now_.load();
    }
    void sleepMs(std::uint32_t ms) override;
    // Nothing can wake a sleep on the virtual clock: a waiting read looks
    // again after each millisecond of it, the lock let go meanwhile.
    void waitForArrival(std::condition_variable& arrived, std::unique_lock<std::mutex>& held,
                        std::uint32_t ms) override;

    std::uint64_t now() const { return now_.load(); }
    // Adds arrivals, or a scripted result, while the device is open.
    void arrive(Device& device, Arrival arrival);
    void script(Device& device, const std::string& call, int result);
    int sleeps() const { return sleeps_.load(); }
    // Called after every sleep, outside the backend's lock.
    std::function<void()> onSleep;
    // Yield inside every libftdi call, so that an unlocked second thread
    // would get in.
    bool yieldInside = false;
    std::vector<std::uint16_t> listedProducts;

  private:
    // Until every open device's reader has taken what is due by now.
    void settle();
    std::deque<Device> devices_;
    std::map<std::uint16_t, int> listFailures_;
    std::atomic<std::uint64_t> now_{0};
    std::atomic<int> sleeps_{0};
};

}  // namespace fakeftdi
