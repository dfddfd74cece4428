// The simulated instrument: an FTDI converter, the 4180/4190 board behind it
// and its STM32 (ROM bootloader, flash and the instrument's firmware), for
// running and testing the program without hardware.
//
// An Instrument is one converter with its board. Its converter methods keep
// the D2XX contract of drivers/api/d2xx.h (the sim4180_driver library maps the
// FT_ functions onto one process-wide Instrument); the rest lets tests look
// inside and let time pass. Every method may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "d2xx.h"

namespace sim {

// What the processor starts when its reset is released while BOOT0 is not
// driven by the converter (a pseudo-terminal has no pins to drive it).
enum class Boot { Program, Loader };

// Faults that tests can inject. Counts are 1-based; an occurrence of 0 means
// every time.
struct Faults {
    bool silent = false;  // the bootloader never answers anything
    struct Nack {
        int cmd;         // command code answered with NACK instead of ACK
        int occurrence;  // the n-th time the command is received, 0 = always
    };
    std::vector<Nack> nacks;
    std::vector<std::uint64_t> corruptRx;  // n-th byte that reaches the host's receive buffer
    std::vector<std::uint64_t> corruptTx;  // n-th byte the host writes that reaches the processor
    struct Refuse {
        std::string call;  // driver function without the FT_ prefix, e.g. "SetBitMode"
        int occurrence;    // n-th call of it, 0 = every call
    };
    std::vector<Refuse> refusals;  // the call returns FT_IO_ERROR and does nothing
    std::vector<int> shortWrites;  // n-th FT_Write reports and sends one byte less
    std::uint64_t goneAfter = 0;   // after this many bytes written the device is gone (0: never)
    bool busy = false;             // another program holds the converter: opens fail
    bool noAccess = false;         // the user may not open the converter: opens fail
    bool eepromStuck = false;      // EEPROM writes are acknowledged but do not take
    // Not a fault but a state the chip starts in, kept here so that it can
    // be given per unit like one: readout protection set (rdp=on).
    bool readoutProtected = false;
};

// What the converter's EEPROM holds when the simulation makes it (an EEPROM
// file beside the flash file, once there, is used as it is).
enum class EepromStart {
    Programmed,  // the unit's serial number and "Terix USB UART"
    Factory,     // as FTDI ships the chip: "FT232R USB UART", a serial like A50285BI
    Blank,       // never programmed: every word 0xFFFF
    Corrupt,     // programmed, then a word changed: the checksum is wrong
};

// The STM32's 96-bit unique ID, in the order of its bytes in memory.
using UniqueId = std::array<std::uint8_t, 12>;
constexpr std::uint32_t kUniqueIdBytes = 12;

struct Config {
    std::uint32_t product = 0x420;
    std::string flashPath;            // empty: flash in memory only, starts erased
    std::string serial = "TX4180S1";  // the converter's serial number
    double speed = 1.0;               // divides every simulated time
    bool virtualTime = false;         // time passes only when someone waits (see README)
    Boot boot = Boot::Program;
    bool checkParity = true;  // false on a pseudo-terminal
    // Set by a chip model at the USB level in front of the converter
    // (sim/usb): received bytes are readable at once, since the model runs the
    // latency timer itself, and the buffers are the FT232R's own (128 bytes
    // towards the line, 256 from it; a byte beyond that is lost).
    bool usbChip = false;
    Faults faults;
    // A bench of several converters: unit k (from 1) gets a serial number and
    // a flash file derived from the ones above (benchUnits), the faults above
    // and those of unitFaults[k].
    int units = 1;
    std::map<int, Faults> unitFaults;
    // The converter's EEPROM at first start, for the bench and by unit.
    EepromStart eeprom = EepromStart::Programmed;
    std::map<int, EepromStart> unitEeprom;
    // The processor's unique ID: set (uid=) for the bench, unit k getting
    // it plus k - 1, or by unit; otherwise one made from the serial number
    // that SIM4180 gives the unit, so that it is the same in every run.
    bool uidSet = false;
    UniqueId uid{};
    std::map<int, UniqueId> unitUid;
    // Plugging (plug=K@MS, unplug=K@MS): when a unit enters and leaves the
    // device list, in simulated milliseconds since the bench was made. A
    // unit whose earliest event is a plug starts unplugged.
    struct PlugEvent {
        int unit;  // from 1
        std::uint64_t ms;
        bool in;  // plug, else unplug
    };
    std::vector<PlugEvent> plugSchedule;
    // control=PATH: a text file the bench polls for appended lines
    // "plug K", "unplug K" and "replug K" (bench.h).
    std::string controlPath;
};

// Parses the SIM4180 text (comma-separated key=value pairs) on top of *config.
// Returns false with a one-line explanation in *error for an unknown key or a
// bad value.
bool parseSettings(const std::string& text, Config* config, std::string* error);

// The configuration of each unit of a bench, in unit order: with one unit,
// the config itself; with more, unit k has the serial number with its
// trailing number raised by k - 1 (a serial without one gets k appended) and
// the flash file with "-<serial>" before its extension. Fails with the reason
// when a derived serial number would be too long.
bool benchUnits(const Config& config, std::vector<Config>* units, std::string* error);

struct ProductInfo {
    std::uint16_t id;
    const char* name;
    std::uint32_t flashSize;
    std::uint32_t pageSize;
    std::uint32_t sramSize;
    std::uint32_t bootloaderRam;  // bytes at the start of SRAM that the ROM bootloader keeps
    std::uint8_t eraseCmd;        // 0x43 Erase or 0x44 Extended Erase
    std::uint8_t bootloaderVersion;
    std::uint32_t uniqueIdAddress;  // where Read Memory finds the 96-bit unique ID
};
const ProductInfo* findProduct(std::uint32_t id);
const std::vector<ProductInfo>& products();

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kSramBase = 0x20000000;
constexpr std::uint32_t kSystemMemoryBase = 0x1FFFF000;
constexpr std::uint32_t kSystemMemorySize = 0x800;
constexpr std::uint32_t kOptionBytesBase = 0x1FFFF800;
constexpr std::uint32_t kOptionBytesSize = 16;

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

class ConverterEeprom;

class Instrument {
  public:
    // Builds an instrument; returns null with the reason in *error when the
    // product is unknown or the flash file cannot be used.
    static std::unique_ptr<Instrument> create(const Config& config, std::string* error);
    ~Instrument();
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;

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
    // (the host buffer of the D2XX model, the chip's with usbChip).
    std::uint64_t receiveOverruns();
    // With usbChip: the payload bytes the host's pending bulk IN transfer
    // still has room for. The host controller takes packets into it as they
    // come, so while it is pending the chip's buffer holds that much more.
    void setHostTransferRoom(std::size_t bytes);

    // Simulated time.
    std::uint64_t nowUs();
    void advanceMs(std::uint32_t ms);  // lets this much simulated time pass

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
