// The instrument's identity: its converter's serial and description (the
// FT232R's EEPROM) and its processor's 96-bit unique ID, and what the bench
// has recorded of them (the ledger when one is given, else the record
// file), for name's serials and write's refusals before a unit is erased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "d2xx.h"
#include "flash/ledger/ledger.h"

namespace flash {

// The chip's own description as FTDI ships it, and the one name writes
// unless told otherwise.
constexpr const char* kFactoryDescription = "FT232R USB UART";
constexpr const char* kInstrumentDescription = "Terix USB UART";
// The converter type that name and identity --restore write.
constexpr FT_DWORD kTypeFt232r = 5;
// The firmware's serial field without --image: the short one.
constexpr std::size_t kDefaultSerialRoom = 8;

// A converter straight from the factory: the chip's description, or no
// serial at all.
bool factoryIdentity(const std::string& description, const std::string& serial);

// A serial name may write: 1 to room letters and digits. False with why.
bool validSerial(const std::string& serial, std::size_t room, std::string* error);

// The pattern's {n} replaced by the number.
std::string patternSerial(const std::string& pattern, std::uint64_t n);

// The unique ID's bytes (in memory order) as upper-case hex.
std::string uidHex(const std::uint8_t* bytes, std::size_t count);

// One run that the record file holds, for the checks.
struct SeenRun {
    std::string serial;
    std::string uid;
    bool binds = false;  // bindsIdentity (ledger.h)
};

// What the bench knows before any unit is touched. Read-only while the
// units run; the ledger's calls are safe from every unit's thread.
struct IdentityBook {
    std::map<std::string, int> attached;  // serial -> the attached converters that carry it
    std::vector<SeenRun> recorded;        // the record file's runs, oldest first
    Ledger* ledger = nullptr;             // when given, it alone is asked

    // The unique ID last recorded in a good run with this serial, and the
    // serial last recorded with this unique ID; empty when none. False with
    // the ledger's complaint.
    bool uidOfSerial(const std::string& serial, std::string* uid, std::string* error) const;
    bool serialOfUid(const std::string& uid, std::string* serial, std::string* error) const;
    // On an attached converter, in the record or in the ledger.
    bool serialSeen(const std::string& serial, bool* seen, std::string* error) const;
};

// name's serials as its units need them: each one taken just before its
// unit is named, and settled once the naming has ended (NameSerials,
// run.h, is the one the program uses). Safe from every unit's thread.
class SerialSource {
  public:
    virtual ~SerialSource() = default;
    // The serial to name unit `unit` with. False with why.
    virtual bool take(std::size_t unit, std::string* serial, std::string* error) = 0;
    // How the naming with serial ended: named, or failed before the EEPROM
    // was written (the serial goes back for the next unit), or failed once
    // its write began (the serial is kept void: it may be in the converter).
    // Returns what the unit's error should add ("" when named).
    virtual std::string settle(const std::string& serial, bool named, bool eepromWritten,
                               const std::string& why) = 0;
};

// What write lets pass that it would otherwise refuse.
struct IdentityPolicy {
    bool allowFactorySerial = false;  // a converter with its factory identity
    bool acceptNewIdentity = false;   // a serial or a processor that changed
};

// Why write must not touch this unit, before its erase: its serial on
// another attached converter, a factory identity (unless the policy allows
// factory serials), its serial recorded with another processor or its
// processor with another serial (unless it accepts new identities). Empty
// when the unit may be written.
std::string writeRefusal(const IdentityBook& book, const IdentityPolicy& policy,
                         const std::string& serial, const std::string& description,
                         const std::string& uid);

}  // namespace flash
