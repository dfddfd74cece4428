// The SIM4180 settings: comma-separated key=value pairs. Every key and value
// is checked; anything unknown or malformed is an error, never a default.
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "settings.h"

#include "instrument.h"

namespace sim {

namespace {

constexpr const char* kDriverCalls[] = {
    "OpenEx", "Close", "SetLatencyTimer", "SetBaudRate", "SetDataCharacteristics", "SetTimeouts",
    "Purge",  "Read",  "Write",           "SetBitMode",  "GetDeviceInfo",          "SetChars",
};

constexpr int kMaxUnits = 16;
// About 1.1e12 milliseconds; even as nanoseconds, about 1.1e18, it fits a signed 64-bit integer.
constexpr unsigned long long kMaxPlugMs = 1ULL << 40;

// A whole unsigned number, decimal or 0x-hexadecimal.
bool parseNumber(const std::string& text, unsigned long long max, unsigned long long* value) {
    // strtoull would accept a sign or a leading space, and would turn "-1" into the largest value
    // instead of failing.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    // strtoull sets errno on overflow but does not clear it, so an older error would otherwise
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // *end must be the terminator, so "12x" fails as a whole and is not read as 12. *value is
    // written only on success.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

// Gives at least one part, even for empty text, so callers may read element 0 unchecked. Empty
// fields are kept: "a::b" gives "a", "" and "b".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// Reads one fault as colon-separated fields, the first naming its kind. Every check comes before
// the change it guards, so a rejected text leaves *faults as it was.
bool parseFault(const std::string& text, Faults* faults, std::string* error) {
    std::vector<std::string> f = split(text, ':');
    const std::string& kind = f[0];
    unsigned long long a = 0, b = 0;
    // Fills in *error and returns false, so that a failed check can report and leave in one
    // statement.
    auto bad = [&](const char* what) {
        *error = "bad fault '" + text + "': " + what;
        return false;
    };
    // Plain switches. The chain of conditionals below yields the field itself, not its value, so a
    // single assignment sets the right one; no-access is the case left at its end.
    if (kind == "silent" || kind == "busy" || kind == "no-access" || kind == "eeprom-stuck" ||
        kind == "erase-stuck") {
        if (f.size() != 1)
            return bad("it takes no value");
        (kind == "silent"         ? faults->silent
         : kind == "busy"         ? faults->busy
         : kind == "eeprom-stuck" ? faults->eepromStuck
         : kind == "erase-stuck"  ? faults->eraseStuck
                                  : faults->noAccess) = true;
        return true;
    }
    if (kind == "nack") {
        // The size is tested before f[1] is read. Without N, b stays 0, which a given N cannot be:
        // "nack:0x43" stores {0x43, 0} and "nack:0x43:2" stores {0x43, 2}.
        if (f.size() < 2 || f.size() > 3 || !parseNumber(f[1], 0xFF, &a))
            return bad("expected nack:CMD or nack:CMD:N with CMD a command code 0x00-0xFF");
        if (f.size() == 3 && (!parseNumber(f[2], 1000000, &b) || b == 0))
            return bad("N counts from 1");
        faults->nacks.push_back({static_cast<int>(a), static_cast<int>(b)});
        return true;
    }
    if (kind == "refuse") {
        if (f.size() < 2 || f.size() > 3)
            return bad("expected refuse:CALL or refuse:CALL:N");
        // The name must match the list exactly, including case, so a misspelt call is an error
        // here and not a refusal that never takes place.
        bool known = false;
        for (const char* call : kDriverCalls) known = known || f[1] == call;
        if (!known)
            return bad("CALL is a driver function without FT_, e.g. SetBitMode");
        // The limit keeps N within an int, the type it is stored as.
        if (f.size() == 3 && (!parseNumber(f[2], 1000000000, &b) || b == 0))
            return bad("N counts from 1");
        faults->refusals.push_back({f[1], static_cast<int>(b)});
        return true;
    }
    if (kind == "corrupt-rx" || kind == "corrupt-tx" || kind == "short" || kind == "gone") {
        // These four kinds share one form, a single count from 1 to 2^40. The lists gather
        // repeated faults, while a second "gone" replaces the first.
        if (f.size() != 2 || !parseNumber(f[1], 1ULL << 40, &a) || a == 0)
            return bad("expected a count from 1");
        if (kind == "corrupt-rx")
            faults->corruptRx.push_back(a);
        if (kind == "corrupt-tx")
            faults->corruptTx.push_back(a);
        if (kind == "short") {
            // Short writes are stored as int, so the shared limit of 2^40 is too wide for them.
            if (a > 1000000000)
                return bad("count too large");
            faults->shortWrites.push_back(static_cast<int>(a));
        }
        if (kind == "gone")
            faults->goneAfter = a;
        return true;
    }
    return bad(
        "unknown fault (silent, nack, corrupt-rx, corrupt-tx, refuse, short, gone, busy, "
        "no-access, eeprom-stuck, erase-stuck)");
}

// A fault for the whole bench, or with "@N" for unit N alone.
bool parseUnitFault(const std::string& text, Config* config, std::string* error) {
    // "refuse:Read:2@3" splits into unit 3 and the fault "refuse:Read:2". Without an "@" the fault
    // goes to the set that the whole bench shares.
    std::size_t at = text.rfind('@');
    if (at == std::string::npos)
        return parseFault(text, &config->faults, error);
    unsigned long long unit = 0;
    if (!parseNumber(text.substr(at + 1), kMaxUnits, &unit) || unit == 0) {
        *error = "bad fault '" + text + "': the unit after @ counts from 1 to " +
                 std::to_string(kMaxUnits);
        return false;
    }
    // The unit's entry is created on first use and later faults for the same unit add to it.
    // Whether the bench has that many units is checked at the end of parseSettings(), once "units"
    // is known.
    return parseFault(text.substr(0, at), &config->unitFaults[static_cast<int>(unit)], error);
}

// Joins a unit's faults to those of the bench: a switch is on if either side sets it, and the
// lists are appended, so a unit cannot turn off a fault of the bench.
void addFaults(Faults* to, const Faults& from) {
    to->silent = to->silent || from.silent;
    to->busy = to->busy || from.busy;
    to->noAccess = to->noAccess || from.noAccess;
    to->eepromStuck = to->eepromStuck || from.eepromStuck;
    to->eraseStuck = to->eraseStuck || from.eraseStuck;
    to->nacks.insert(to->nacks.end(), from.nacks.begin(), from.nacks.end());
    to->corruptRx.insert(to->corruptRx.end(), from.corruptRx.begin(), from.corruptRx.end());
    to->corruptTx.insert(to->corruptTx.end(), from.corruptTx.begin(), from.corruptTx.end());
    to->refusals.insert(to->refusals.end(), from.refusals.begin(), from.refusals.end());
    to->shortWrites.insert(to->shortWrites.end(), from.shortWrites.begin(), from.shortWrites.end());
    to->readoutProtected = to->readoutProtected || from.readoutProtected;
    // Only one such count can be held, so the unit's own replaces the bench's; 0 means that none
    // was given.
    if (from.goneAfter != 0)
        to->goneAfter = from.goneAfter;
}

// The serial number of unit k: the trailing number raised by k - 1, or k
// appended when there is none.
std::string unitSerial(const std::string& serial, int k) {
    // With k = 3, "SIM007" becomes "SIM009" and "SIM" becomes "SIM3". With k = 2, "A99" grows to
    // "A100".
    std::size_t digits = serial.size();
    while (digits > 0 && serial[digits - 1] >= '0' && serial[digits - 1] <= '9') --digits;
    if (digits == serial.size())
        return serial + std::to_string(k);
    const std::string number = serial.substr(digits);
    // A serial set through applySetting() has at most 15 characters, so its number fits in 64
    // bits.
    std::string raised = std::to_string(std::stoull(number) + static_cast<unsigned>(k - 1));
    // The conversion to a number drops leading zeros; they are put back up to the old width.
    if (raised.size() < number.size())
        raised.insert(0, number.size() - raised.size(), '0');
    return serial.substr(0, digits) + raised;
}

// The flash file of a unit: "-<serial>" before the extension of the name.
std::string unitFlashPath(const std::string& path, const std::string& serial) {
    // A dot counts as the start of an extension only inside the last path component and not as its
    // first character. With serial S1, "out/chip.bin" becomes "out/chip-S1.bin", "a.d/chip"
    // becomes "a.d/chip-S1" and ".flash" becomes ".flash-S1".
    std::size_t slash = path.find_last_of("/\\");
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return path + "-" + serial;
    return path.substr(0, dot) + "-" + serial + path.substr(dot);
}

// "VALUE" for the bench or "VALUE@N" for unit N: the value and the unit (0
// for the bench).
bool splitUnit(const std::string& key, const std::string& text, std::string* value, int* unit,
               std::string* error) {
    // When there is no "@", at is npos and substr() takes the whole text, so the value needs no
    // case of its own.
    std::size_t at = text.rfind('@');
    *value = text.substr(0, at);
    *unit = 0;
    if (at == std::string::npos)
        return true;
    unsigned long long n = 0;
    if (!parseNumber(text.substr(at + 1), kMaxUnits, &n) || n == 0) {
        *error = "bad value '" + text + "' for " + key + ": the unit after @ counts from 1 to " +
                 std::to_string(kMaxUnits);
        return false;
    }
    *unit = static_cast<int>(n);
    return true;
}

// Names must match exactly; for an unknown one *start is left alone and the caller words the
// error.
bool parseEepromStart(const std::string& text, EepromStart* start) {
    static const struct {
        const char* name;
        EepromStart start;
    } kStarts[] = {{"programmed", EepromStart::Programmed},
                   {"factory", EepromStart::Factory},
                   {"blank", EepromStart::Blank},
                   {"corrupt", EepromStart::Corrupt},
                   {"half-written", EepromStart::HalfWritten}};
    for (const auto& s : kStarts) {
        if (text == s.name) {
            *start = s.start;
            return true;
        }
    }
    return false;
}

// 24 hexadecimal digits: the ID's 12 bytes in memory order.
bool parseUniqueId(const std::string& text, UniqueId* id) {
    // The exact length makes the indexing below safe from running past the text: two digits for
    // each byte.
    if (text.size() != 2 * id->size())
        return false;
    for (std::size_t i = 0; i < id->size(); ++i) {
        unsigned value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[2 * i + j];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            // The first digit is the high half: "a5" gives 10 * 16 + 5 = 165.
            value = value * 16 + static_cast<unsigned>(digit);
        }
        (*id)[i] = static_cast<std::uint8_t>(value);
    }
    return true;
}

// The ID plus n, its first byte the least significant.
UniqueId addToUniqueId(UniqueId id, unsigned n) {
    // n serves as the carry after the first byte: FF 01 plus 1 gives 00 02. A carry out of the
    // last byte is dropped, so the ID wraps round.
    for (std::uint8_t& byte : id) {
        const unsigned sum = byte + n;
        byte = static_cast<std::uint8_t>(sum);
        n = sum >> 8;
    }
    return id;
}

}  // namespace

// Checks and stores a single pair. It looks neither for repeated keys nor for units beyond the
// bench's size; parseSettings() does both, as they depend on the other pairs.
bool applySetting(const std::string& key, const std::string& value, Config* config,
                  std::string* error) {
    auto bad = [&](const std::string& why) {
        *error = "bad value '" + value + "' for " + key + ": " + why;
        return false;
    };
    if (key == "product") {
        unsigned long long id = 0;
        // The number is limited to 16 bits and must also be a simulated product. The error lists
        // the known IDs from the same table, so it follows any change there.
        if (!parseNumber(value, 0xFFFF, &id) ||
            findProduct(static_cast<std::uint32_t>(id)) == nullptr) {
            std::string known;
            for (const ProductInfo& p : products()) {
                // Room for "0x", up to four digits and the terminator.
                char hex[8];
                std::snprintf(hex, sizeof hex, "0x%03x", p.id);
                known += known.empty() ? hex : std::string(" ") + hex;
            }
            return bad("known products are " + known);
        }
        config->product = static_cast<std::uint32_t>(id);
    } else if (key == "flash") {
        if (value.empty())
            return bad("a file name is needed");
        config->flashPath = value;
    } else if (key == "serial") {
        if (value.empty() || value.size() > 15)
            return bad("1 to 15 characters");
        for (char c : value) {
            // Leaves '!' to '~', so a space is refused too. Bytes above 0x7F fail whether char is
            // signed, as negative values, or unsigned, as values above '~'.
            if (c <= ' ' || c > '~')
                return bad("printable characters only");
        }
        config->serial = value;
    } else if (key == "speed") {
        errno = 0;
        char* end = nullptr;
        double speed = std::strtod(value.c_str(), &end);
        // Written as !(speed > 0) so that NaN, for which every comparison is false, is refused as
        // well; infinity fails the upper limit.
        if (value.empty() || errno != 0 || *end != '\0' || !(speed > 0) || speed > 1e6)
            return bad("a number above 0, at most 1000000");
        config->speed = speed;
    } else if (key == "boot") {
        if (value == "program") {
            config->boot = Boot::Program;
        } else if (value == "loader") {
            config->boot = Boot::Loader;
        } else {
            return bad("loader or program");
        }
    } else if (key == "fault") {
        // The helper has already written *error, so bad() is not used here.
        if (!parseUnitFault(value, config, error))
            return false;
    } else if (key == "eeprom") {
        std::string kind;
        int unit = 0;
        EepromStart start = EepromStart::Programmed;
        if (!splitUnit(key, value, &kind, &unit, error))
            return false;
        if (!parseEepromStart(kind, &start))
            return bad("programmed, factory, blank, corrupt or half-written, and @N for unit N alone");
        (unit == 0 ? config->eeprom : config->unitEeprom[unit]) = start;
    } else if (key == "uid") {
        std::string hex;
        int unit = 0;
        UniqueId id{};
        if (!splitUnit(key, value, &hex, &unit, error))
            return false;
        if (!parseUniqueId(hex, &id))
            return bad("24 hexadecimal digits, and @N for unit N alone");
        // An ID for the whole bench is only a starting point: benchUnits() raises it by one for
        // each further unit. uidSet records that one was given, since every value of the ID is
        // legal.
        if (unit == 0) {
            config->uidSet = true;
            config->uid = id;
        } else {
            config->unitUid[unit] = id;
        }
    } else if (key == "rdp") {
        // Readout protection set from the start, on every unit or with
        // "@N" on unit N alone.
        const std::size_t at = value.rfind('@');
        // Stays 0 when there is no "@", which selects the whole bench. The flag lives among the
        // faults, so addFaults() merges it with the others.
        unsigned long long unit = 0;
        if (value.substr(0, at) != "on" ||
            (at != std::string::npos &&
             (!parseNumber(value.substr(at + 1), kMaxUnits, &unit) || unit == 0)))
            return bad("on, or on@N for unit N (1 to " + std::to_string(kMaxUnits) + ") alone");
        (unit == 0 ? config->faults : config->unitFaults[static_cast<int>(unit)])
            .readoutProtected = true;
    } else if (key == "plug" || key == "unplug") {
        // K@MS: unit K enters or leaves the device list at MS.
        const std::size_t at = value.find('@');
        // Here the unit is required and comes first: "2@1500" means unit 2 at 1500 ms. A time of 0
        // is allowed, a unit of 0 is not.
        unsigned long long unit = 0, ms = 0;
        if (at == std::string::npos ||
            !parseNumber(value.substr(0, at), kMaxUnits, &unit) || unit == 0 ||
            !parseNumber(value.substr(at + 1), kMaxPlugMs, &ms))
            return bad("K@MS, K a unit from 1 to " + std::to_string(kMaxUnits) +
                       " and MS the simulated milliseconds since start");
        // Events are kept in the order they were written, not sorted by time.
        config->plugSchedule.push_back({static_cast<int>(unit), ms, key == "plug"});
    } else if (key == "control") {
        if (value.empty())
            return bad("a file name is needed");
        config->controlPath = value;
    } else if (key == "units") {
        unsigned long long units = 0;
        if (!parseNumber(value, kMaxUnits, &units) || units == 0)
            return bad("1 to " + std::to_string(kMaxUnits) + " converters");
        config->units = static_cast<int>(units);
    } else {
        *error = "unknown setting '" + key +
                 "' (product, flash, serial, speed, boot, fault, rdp, units, eeprom, uid, plug, "
                 "unplug, control)";
        return false;
    }
    return true;
}

bool parseSettings(const std::string& text, Config* config, std::string* error) {
    // Empty text is valid and leaves the configuration as it came; without this, split() would
    // give one empty item, which is not key=value.
    if (text.empty())
        return true;
    std::set<std::string> seen;
    for (const std::string& item : split(text, ',')) {
        // Only the first '=' separates, so a value such as a file name may contain more of them. A
        // comma cannot be part of a value, as the text has already been split at it.
        std::size_t eq = item.find('=');
        if (eq == std::string::npos) {
            *error = "setting '" + item + "' is not key=value";
            return false;
        }
        // Pairs are applied as they are read, so after an error *config keeps those that came
        // before it.
        std::string key = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        // fault takes many; eeprom and uid one for the bench and one a unit.
        std::string once = key;
        // The "@N" becomes part of the name to remember: "eeprom=blank,eeprom=corrupt@2" passes,
        // but a second eeprom for @2 counts as given twice.
        if ((key == "eeprom" || key == "uid") && value.rfind('@') != std::string::npos)
            once += value.substr(value.rfind('@'));
        const bool repeatable = key == "fault" || key == "rdp" || key == "plug" || key == "unplug";
        if (!repeatable && !seen.insert(once).second) {
            *error = "setting " + key + " given twice";
            return false;
        }
        if (!applySetting(key, value, config, error))
            return false;
    }
    // This waits until every pair is read because "units" may come last, as in
    // "fault=silent@2,units=2". The text beside each unit number names the setting in the error.
    std::vector<std::pair<const char*, int>> named;
    for (const auto& unit : config->unitFaults) named.push_back({"a fault or rdp", unit.first});
    for (const auto& unit : config->unitEeprom) named.push_back({"eeprom", unit.first});
    for (const auto& unit : config->unitUid) named.push_back({"uid", unit.first});
    for (const auto& e : config->plugSchedule) named.push_back({e.in ? "plug" : "unplug", e.unit});
    for (const auto& unit : named) {
        if (unit.second > config->units) {
            *error = std::string(unit.first) + " names unit " + std::to_string(unit.second) +
                     " of " + std::to_string(config->units);
            return false;
        }
    }
    return true;
}

// Turns the bench's configuration into one for each converter, in order from unit 1. On failure
// *units holds those finished before the bad one.
bool benchUnits(const Config& config, std::vector<Config>* units, std::string* error) {
    units->clear();
    for (int k = 1; k <= config.units; ++k) {
        Config unit = config;
        // Each result describes a bench of one, so the tables by unit number are emptied and their
        // entries for unit k folded into the plain fields below.
        unit.units = 1;
        unit.unitFaults.clear();
        unit.unitEeprom.clear();
        unit.unitUid.clear();
        unit.plugSchedule.clear();
        for (const Config::PlugEvent& e : config.plugSchedule) {
            // Renumbered to 1, the only unit its new configuration has.
            if (e.unit == k)
                unit.plugSchedule.push_back({1, e.ms, e.in});
        }
        auto own = config.unitFaults.find(k);
        if (own != config.unitFaults.end())
            addFaults(&unit.faults, own->second);
        // Unlike faults, which add up, a unit's own EEPROM state replaces the bench's.
        auto eeprom = config.unitEeprom.find(k);
        if (eeprom != config.unitEeprom.end())
            unit.eeprom = eeprom->second;
        // A unit's own ID is used exactly as given. Otherwise the bench's ID is raised by k - 1,
        // so unit 1 keeps it and the IDs stay distinct.
        auto uid = config.unitUid.find(k);
        if (uid != config.unitUid.end()) {
            unit.uidSet = true;
            unit.uid = uid->second;
        } else if (config.uidSet) {
            unit.uid = addToUniqueId(config.uid, static_cast<unsigned>(k - 1));
        }
        // A lone unit keeps its serial number and flash file name unchanged.
        if (config.units > 1) {
            unit.serial = unitSerial(config.serial, k);
            // The limit is checked again because deriving can lengthen a serial: 15 characters
            // without a final digit become 16.
            if (unit.serial.size() > 15) {
                *error = "the serial number of unit " + std::to_string(k) + ", " + unit.serial +
                         ", is longer than 15 characters";
                return false;
            }
            // Needs the serial derived just above, which gives each unit a flash file of its own.
            if (!config.flashPath.empty())
                unit.flashPath = unitFlashPath(config.flashPath, unit.serial);
        }
        units->push_back(unit);
    }
    return true;
}

}  // namespace sim
