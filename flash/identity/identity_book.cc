// What the identity checks and the naming know: the book filled for a
// run, and name's serials chosen against it (the name command and the
// station's naming).
#include "flash/identity/identity_book.h"

#include <fstream>

#include "ledger_host.h"

namespace flash {

// What write, identity and name check identities against: the attached
// converters, the record file's runs (a line that does not parse, such as
// a torn last one, is passed over) and the ledger.
void fillIdentityBook(Ledger* ledger, const std::string& recordPath,
                      const std::vector<Converter>& converters, IdentityBook* book) {
    for (const Converter& c : converters) {
        if (!c.serial.empty())
            ++book->attached[c.serial];
    }
    book->ledger = ledger;
    const std::string& path = recordPath;
    if (path.empty() || path == "-")
        return;
    std::ifstream in(path);
    readRecordedRuns(in, &book->recorded);
}

void readRecordedRuns(std::istream& in, std::vector<SeenRun>* recorded) {
    std::string line;
    while (std::getline(in, line)) {
        RunRecord run;
        std::string ignored;
        if (parseRunLine(line, &run, &ignored))
            recorded->push_back({run.serial, run.uid, bindsIdentity(run)});
    }
}

std::size_t serialFieldRoom(const std::vector<LoadFile>& files, bool restamp) {
    for (const LoadFile& f : files) {
        const SerialSlot field = findSerialSlot(f.image, restamp);
        if (!f.image.calibration && field.found)
            return field.room;
    }
    return kDefaultSerialRoom;
}

bool nextPatternSerial(const IdentityBook& book, const std::string& pattern, std::size_t room,
                       bool reserve, const std::vector<std::string>& chosen, std::uint64_t* n,
                       std::string* serial, std::string* error) {
    bool seen = false;
    do {
        if (book.ledger != nullptr && reserve) {
            if (!book.ledger->allocateSerial(pattern, *n, benchHostName(), serial, error))
                return false;
            seen = book.attached.count(*serial) != 0;
        } else {
            *serial = patternSerial(pattern, (*n)++);
            if (!book.serialSeen(*serial, &seen, error))
                return false;
            for (const std::string& c : chosen) seen = seen || c == *serial;
        }
        if (!validSerial(*serial, room, error))
            return false;
    } while (seen);
    return true;
}

}  // namespace flash
