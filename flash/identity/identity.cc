/*
 * Decides whether a unit's serial, description and processor ID agree with what is already known
 * of them, and words the refusal when they do not. The look-ups of IdentityBook ask the ledger
 * when there is one and otherwise search the recorded runs; writeRefusal puts them together after
 * the checks that need no history. The look-ups change nothing in the book, and they return false
 * for a ledger failure, not for an unknown serial or ID.
 */
#include "flash/identity/identity.h"

#include <cstdio>

#include "flash/link/converters.h"

namespace flash {

bool factoryIdentity(const std::string& description, const std::string& serial) {
    return description == kFactoryDescription || serial.empty();
}

bool validSerial(const std::string& serial, std::size_t room, std::string* error) {
    if (serial.empty() || serial.size() > room) {
        *error = "serial '" + serial + "' does not fit the firmware's field of " +
                 std::to_string(room) + " characters";
        return false;
    }
    for (const char c : serial) {
        // Plain ranges keep the locale out of it, and bytes above 0x7F are refused.
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum) {
            *error = "serial '" + serial + "' holds a character other than letters and digits";
            return false;
        }
    }
    return true;
}

// Only the first {n} is replaced, without padding: "T{n}" with 12 gives "T12". A pattern without
// it comes back unchanged whatever n is.
std::string patternSerial(const std::string& pattern, std::uint64_t n) {
    std::string serial = pattern;
    const std::size_t at = serial.find("{n}");
    if (at != std::string::npos)
        serial.replace(at, 3, std::to_string(n));
    return serial;
}

std::string uidHex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < count; ++i) {
        // The leading zero keeps two characters to a byte: 0x0A, 0xF3 gives "0AF3".
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

bool IdentityBook::uidOfSerial(const std::string& serial, std::string* uid,
                               std::string* error) const {
    uid->clear();
    if (ledger != nullptr) {
        Instrument found;
        bool there = false;
        if (!ledger->instrumentBySerial(serial, &found, &there, error))
            return false;
        if (there)
            *uid = found.uid;
        return true;
    }
    // Newest first. A binding run without an ID does not end the search, so an older one that has
    // an ID can still answer.
    for (auto it = recorded.rbegin(); it != recorded.rend() && uid->empty(); ++it) {
        if (it->binds && it->serial == serial)
            *uid = it->uid;
    }
    return true;
}

bool IdentityBook::serialOfUid(const std::string& uid, std::string* serial,
                               std::string* error) const {
    serial->clear();
    if (ledger != nullptr) {
        std::vector<Instrument> found;
        if (!ledger->instrumentsByUid(uid, &found, error))
            return false;
        if (!found.empty())
            *serial = found.front().serial;
        return true;
    }
    // The newest binding run with this ID decides.
    for (auto it = recorded.rbegin(); it != recorded.rend(); ++it) {
        if (it->binds && it->uid == uid) {
            *serial = it->serial;
            break;
        }
    }
    return true;
}

bool IdentityBook::serialSeen(const std::string& serial, bool* seen, std::string* error) const {
    *seen = attached.count(serial) != 0;
    // Runs that bind no identity count here too, unlike in the two look-ups above.
    for (const SeenRun& run : recorded) *seen = *seen || run.serial == serial;
    if (*seen || ledger == nullptr)
        return true;
    Instrument found;
    // The ledger's found flag goes straight into *seen, which is false at this point.
    return ledger->instrumentBySerial(serial, &found, seen, error);
}

std::string writeRefusal(const IdentityBook& book, const IdentityPolicy& policy,
                         const std::string& serial, const std::string& description,
                         const std::string& uid) {
    const auto carried = book.attached.find(serial);
    // The count includes this unit's own converter, so 1 is the normal case.
    if (carried != book.attached.end() && carried->second > 1)
        return serial + " is carried by " + std::to_string(carried->second) +
               " attached converters: two instruments would ship with one serial; give each its"
               " own with 4180flash name --set";
    if (factoryIdentity(description, serial) && !policy.allowFactorySerial)
        return "the converter has the chip's factory identity (" + description + ", " +
               (serial.empty() ? "no serial" : serial) +
               "): give it the instrument's serial with 4180flash name first, or use "
               "--allow-factory-serial";
    // The accepting policy skips both history checks, so the ledger is not asked at all. The two
    // checks above still apply.
    if (uid.empty() || policy.acceptNewIdentity)
        return "";
    std::string error;
    std::string before;
    if (!book.uidOfSerial(serial, &before, &error))
        return "the identity check cannot ask the ledger: " + error;
    if (!before.empty() && before != uid)
        return serial + " was programmed into processor " + before + "; this is " + uid +
               ": two instruments with one serial, or a replaced processor"
               " (--accept-new-identity to program it)";
    // The other direction: a serial with no history can still sit on a processor known under
    // another one. Each look-up clears before first, so nothing is left from the earlier question.
    if (!book.serialOfUid(uid, &before, &error))
        return "the identity check cannot ask the ledger: " + error;
    if (!before.empty() && before != serial)
        return "processor " + uid + " was last recorded as " + before + "; this converter is " +
               serial + ": a replaced converter (4180flash identity --restore gives it " + before +
               " back), or a moved processor (--accept-new-identity to program it)";
    return "";
}

}  // namespace flash
