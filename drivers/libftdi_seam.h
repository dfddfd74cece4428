// The few libftdi1 operations that the Linux driver backend uses, behind an
// interface, so that the backend's own logic (device matching, the receive
// buffer and its reader, status mapping, locking) can be exercised without a
// converter. Every int result is libftdi1's own return value, passed through
// unchanged: the backend decides what it means.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ft232r_eeprom.h"

namespace ftdiseam {

// One attached USB device of a vendor and product id, with the strings read
// from its descriptors. stringsStatus is the result of reading them (0 when
// both are there).
struct UsbDevice {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    // The hub ports from the root to the device: where it is plugged in,
    // which stays when it comes back at a new address.
    std::vector<std::uint8_t> ports;
    int stringsStatus = 0;
    std::string description;
    std::string serial;
};

// One open interface of a device: one libftdi context.
class Link {
  public:
    virtual ~Link() = default;
    virtual int setLatencyTimer(std::uint8_t ms) = 0;
    virtual int setBaudRate(int baud) = 0;
    virtual int setLineProperty(int bits, int stopBits, int parity) = 0;
    virtual void setWriteTimeout(int ms) = 0;
    // One bulk IN transfer as the chip sends it: packets of packetSize()
    // bytes at most, each led by the modem and line status bytes, up to size
    // bytes; a short packet ends it. Waits at most timeoutMs. Returns
    // libusb's result (0, a time-out with what came before it in
    // *transferred, or an error). It touches the USB handle only, never the
    // libftdi context's state, so the backend's reader thread calls it while
    // the other thread makes the calls above and below.
    virtual int readPackets(std::uint8_t* buffer, int size, int timeoutMs, int* transferred) = 0;
    virtual int packetSize() = 0;
    // The bytes that went out: fewer than size when the write time-out ran
    // out first.
    virtual int write(const std::uint8_t* buffer, int size) = 0;
    virtual int purgeRx() = 0;
    virtual int purgeTx() = 0;
    virtual int purgeBoth() = 0;
    virtual int setBitMode(std::uint8_t mask, std::uint8_t mode) = 0;
    virtual int setEventChar(std::uint8_t eventChar, bool enable) = 0;
    virtual int setErrorChar(std::uint8_t errorChar, bool enable) = 0;
    // libftdi's chip type of the open device.
    virtual int chipType() = 0;
    // Releases the device; the kernel's serial driver gets it back.
    virtual int close() = 0;

    // ---- The FT232R's EEPROM and the USB port ----
    // One word at a word address (ftdi_read_eeprom_location).
    virtual int readEepromWord(int address, std::uint16_t* value) = 0;
    // One word, with the vendor request that ftdi_write_eeprom sends for
    // each (libftdi writes single words only above the FT232R's EEPROM).
    virtual int writeEepromWord(int address, std::uint16_t value) = 0;
    // ftdi_read_eeprom: the EEPROM into libftdi's buffer, and its first 64
    // words into *image.
    virtual int readEeprom(ft232r::Image* image) = 0;
    // ftdi_eeprom_decode of what readEeprom read, and the values and strings
    // that libftdi found in it.
    virtual int decodeEeprom(ft232r::Settings* settings) = 0;
    // ftdi_eeprom_initdefaults, ftdi_set_eeprom_value for every setting,
    // ftdi_eeprom_build, then ftdi_write_eeprom's result; kNotBuilt when
    // libftdi refused the settings.
    virtual int programEeprom(const ft232r::Settings& settings) = 0;
    // libusb_reset_device: a device whose descriptors changed comes back as
    // a new one (LIBUSB_ERROR_NOT_FOUND), and this link is dead.
    virtual int resetPort() = 0;
};

// The USB side: enumeration, opening, and the clock of the read loop.
class Usb {
  public:
    virtual ~Usb() = default;
    // Appends the attached devices of one vendor and product id. Returns the
    // number found or a negative libftdi error.
    virtual int list(std::uint16_t vendor, std::uint16_t product,
                     std::vector<UsbDevice>* devices) = 0;
    // Opens one interface (1 = A, 2 = B, ...) of a listed device, detaching
    // the kernel's serial driver for the session. On failure returns null
    // and stores libftdi's error in *status.
    virtual std::unique_ptr<Link> open(const UsbDevice& device, int interfaceNumber,
                                       int* status) = 0;
    virtual std::uint64_t nowMs() = 0;
    virtual void sleepMs(std::uint32_t ms) = 0;
    // A read waiting for the reader thread: returns when `arrived` is
    // notified or ms have passed, `held` locked again either way (it may
    // return early, as a condition variable may).
    virtual void waitForArrival(std::condition_variable& arrived,
                                std::unique_lock<std::mutex>& held, std::uint32_t ms) = 0;
};

// A status that no libftdi call returns: the library could not make a
// context (no memory, or libusb could not start).
constexpr int kNoContext = -1000;
// A status that no libftdi call returns: libftdi would not build an EEPROM
// image of the settings.
constexpr int kNotBuilt = -1001;

// The implementation over libftdi1 that the program uses.
Usb& systemUsb();

// Replaces the implementation the backend uses (tests); null restores
// systemUsb(). Call it while no device is open.
void useUsb(Usb* usb);

}  // namespace ftdiseam
