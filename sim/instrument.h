// The simulated instrument: an FTDI converter, the 4180/4190 board behind it
// and its STM32 (ROM bootloader, flash and the instrument's firmware), for
// running and testing the program without hardware.
//
// An Instrument is one converter with its board. Its converter methods are
// the D2XX front's (d2xx_front.h), which keeps the contract of
// d2xx/d2xx.h (the sim4180_driver library maps the FT_ functions onto
// the bench's instruments); a chip model at the USB level talks to the
// converter's serial engine (converter()) instead. The rest lets tests look
// inside and let time pass. Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "d2xx.h"

namespace sim {

enum class CpuState {
    Reset,       // held in reset by the converter's pins
    Bootloader,  // ROM bootloader running
    Program,     // running from flash: the firmware talks once it has started
    Halted,      // started but there is no program to run (blank flash, bad jump)
};

// One bootloader command as the processor saw it, for tests to inspect.
struct BootloaderEvent {
    std::uint8_t cmd = 0;
    bool acked = false;                // the command completed with ACK
    std::uint32_t address = 0;         // Read Memory, Go, Write Memory
    std::uint32_t length = 0;          // bytes read or written
    bool global = false;               // mass erase
    std::vector<std::uint32_t> pages;  // pages erased, or sectors protected
};

class Converter;
class ConverterEeprom;
class D2xxFront;

class Instrument {
  public:
    // Builds an instrument; returns null with the reason in *error when the
    // product is unknown or the flash file cannot be used.
    static std::unique_ptr<Instrument> create(const Config& config, std::string* error);
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

    // The converter's serial engine, for a front of its own (its methods
    // want the unit's lock: Converter::lock), and the D2XX front, whose
    // calls the methods below pass on.
    Converter& converter();
    D2xxFront& d2xx();

    // The converter, with the D2XX semantics. open() matches flag 1 against
    // the serial number and flag 2 against the description "Terix USB UART".
    FT_STATUS open(const char* text, FT_DWORD flags);
    // The same, giving the number of the session it opened: sessions are
    // counted over the instrument's life, so that a handle of an earlier
    // one can be told from the present one (session()).
    FT_STATUS open(const char* text, FT_DWORD flags, std::uint64_t* session);
    std::uint64_t session();  // the open session's number, 0 when none is open
    FT_STATUS close();
    FT_STATUS setLatencyTimer(std::uint8_t ms);
    FT_STATUS setBaudRate(FT_DWORD baud);
    FT_STATUS setDataCharacteristics(std::uint8_t bits, std::uint8_t stop, std::uint8_t parity);
    FT_STATUS setTimeouts(FT_DWORD readMs, FT_DWORD writeMs);
    FT_STATUS purge(FT_DWORD mask);
    FT_STATUS read(void* buffer, FT_DWORD toRead, FT_DWORD* received);
    FT_STATUS write(const void* buffer, FT_DWORD toWrite, FT_DWORD* written);
    FT_STATUS setBitMode(std::uint8_t mask, std::uint8_t mode);
    FT_STATUS getDeviceInfo(FT_DWORD* type, FT_DWORD* id, char* serial, char* description);
    FT_STATUS setChars(std::uint8_t eventChar, bool eventOn, std::uint8_t errorChar, bool errorOn);
    bool isOpen();
    // What a serial client of the converter gets: waits, at most the read
    // time-out, until something is readable, then returns all that is (up
    // to size) at once, as a serial driver passes on each USB transfer.
    FT_STATUS readArrived(void* buffer, FT_DWORD size, FT_DWORD* received);

    // What the list of attached devices shows of the converter: whether it is
    // there at all (a vanished one is not), its FT_FLAGS_ bits, and its type,
    // id and description.
    bool attached();
    FT_DWORD listFlags();
    // Plugging: the converter leaves the bus now (an open session then fails
    // as after the gone fault), or comes back with a power-up (the processor
    // starts from its flash, the chip enumerates from its EEPROM, faults
    // count afresh, a session of before stays dead). plugAtMs does either at
    // a simulated time since the instrument was made; plugs() counts the
    // times it came back.
    void unplug();
    void plug();
    void plugAtMs(std::uint64_t ms, bool in);
    std::uint64_t plugs();
    void deviceIdentity(FT_DWORD* type, FT_DWORD* id, std::string* description) const;

    // The converter's pins as they read now (the outputs in bit-bang mode,
    // the board's levels elsewhere), and the bytes written that have not yet
    // left for the line.
    std::uint8_t pins();
    std::size_t transmitPending();
    // Bytes from the line lost so far because the receive buffer was full
    // (the host buffer of the D2XX front, the chip's behind a chip model).
    std::uint64_t receiveOverruns();

    // Simulated time.
    std::uint64_t nowUs();
    void advanceMs(std::uint32_t ms);  // lets this much simulated time pass
    void advanceToNs(std::uint64_t ns);  // ... until that simulated time

    // Looking inside.
    const Config& config() const;
    const ProductInfo& product() const;
    CpuState cpuState();
    std::uint32_t bootloaderBaud();  // rate locked at synchronisation, 0 before
    std::uint32_t firmwareBaud();    // the firmware's UART rate, 0 when not running
    std::vector<std::uint8_t> flash();
    void loadFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes);
    std::vector<BootloaderEvent> bootloaderLog();
    bool readoutProtected();

    // The converter's EEPROM (converter_eeprom.h): the chip's storage and
    // the strings it enumerated with. cyclePort() is the converter leaving
    // the bus and coming back: the session ends and the strings are read
    // from the EEPROM again.
    ConverterEeprom& eeprom();
    void cyclePort();
    // The processor's unique ID.
    const UniqueId& uniqueId() const;

    struct Impl;

  private:
    explicit Instrument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<ConverterEeprom> eeprom_;
};

// The process-wide bench behind the FT_ functions (library sim4180_driver):
// one instrument per unit. Made from the SIM4180 environment variable on
// first use; after a bad setting (reported once on stderr) it is empty and
// every open fails.
Instrument* driverInstrument(int unit = 0);  // by index from 0; null past the end
int driverUnits();
// The bench itself (bench.h), for plugging units in and out; null when empty.
class Bench;
Bench* driverBench();
// Replaces it (tests). A null config removes it: opens then fail. No
// instrument of the old bench may be open.
bool configureDriver(const Config* config, std::string* error);

}  // namespace sim
