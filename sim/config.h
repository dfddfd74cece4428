// What a simulated bench is made of: the settings of the instrument and its
// faults (Config), and the products' facts. Filled by the SIM4180 parser
// (settings.h) or directly, by tests and 4180sim.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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
    std::uint32_t flashSizeAddress;  // the flash size register: KiB, 16 bits little-endian
};
const ProductInfo* findProduct(std::uint32_t id);
const std::vector<ProductInfo>& products();

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kSramBase = 0x20000000;
constexpr std::uint32_t kSystemMemoryBase = 0x1FFFF000;
constexpr std::uint32_t kSystemMemorySize = 0x800;
constexpr std::uint32_t kOptionBytesBase = 0x1FFFF800;
constexpr std::uint32_t kOptionBytesSize = 16;

}  // namespace sim
