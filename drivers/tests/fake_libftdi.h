// A fake of the libftdi seam for the driver backend's tests: attached
// devices with their strings, a virtual clock that only sleeps advance,
// received bytes with arrival times, scripted libftdi results, a record of
// every call, and a check that no two threads are ever inside one device's
// libftdi context at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ft232r_eeprom.h"
#include "libftdi_seam.h"

namespace fakeftdi {

struct Arrival {
    std::uint64_t atMs;
    std::vector<std::uint8_t> bytes;
};

struct Device {
    ftdiseam::UsbDevice usb;
    int chipType = 3;    // libftdi's TYPE_R
    int openStatus = 0;  // libftdi's result for opening it
    // Bytes the device will have sent, by arrival time on the virtual clock.
    std::deque<Arrival> rx;
    // Most bytes one libftdi read hands over (a USB transfer's worth).
    int readChunk = 1 << 20;
    // Results to return instead of doing the call, by call name ("read",
    // "write", "baud", "line", "latency", "purge", "bitmode", "chars", "close").
    std::map<std::string, std::deque<int>> scripted;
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
    std::uint64_t nowMs() override { return now_.load(); }
    void sleepMs(std::uint32_t ms) override;

    std::uint64_t now() const { return now_.load(); }
    int sleeps() const { return sleeps_.load(); }
    // Called after every sleep, outside the backend's lock.
    std::function<void()> onSleep;
    // Yield inside every libftdi call, so that an unlocked second thread
    // would get in.
    bool yieldInside = false;
    std::vector<std::uint16_t> listedProducts;

  private:
    std::deque<Device> devices_;
    std::map<std::uint16_t, int> listFailures_;
    std::atomic<std::uint64_t> now_{0};
    std::atomic<int> sleeps_{0};
};

}  // namespace fakeftdi
