// The identity book filled for a run, and name's serials chosen against it
// (the name command and the station's naming).
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "flash/identity/identity.h"
#include "flash/image/load_files.h"
#include "flash/ledger/ledger.h"
#include "flash/link/converters.h"

namespace flash {

// The attached converters' serials, the runs of the record file at
// recordPath (none for "" and "-") and the ledger (may be null), for write's
// refusals (writeRefusal, identity.h), identity and name.
void fillIdentityBook(Ledger* ledger, const std::string& recordPath,
                      const std::vector<Converter>& converters, IdentityBook* book);

// The runs of a record file's lines (ledger import's reader), oldest first;
// a line that does not parse, such as a torn last one, is passed over.
void readRecordedRuns(std::istream& in, std::vector<SeenRun>* recorded);

// name's next serial of `pattern` from number *n on: with the ledger (and
// reserve), the ledger's next, reserved for good, that no attached
// converter carries; else the first that neither the book nor `chosen` has
// seen. False with why (the serial does not fit room, the ledger's
// complaint). name and the station's naming choose their serials so.
bool nextPatternSerial(const IdentityBook& book, const std::string& pattern, std::size_t room,
                       bool reserve, const std::vector<std::string>& chosen, std::uint64_t* n,
                       std::string* serial, std::string* error);
// The room of the firmware's serial field among the load files; the
// default where none has one.
std::size_t serialFieldRoom(const std::vector<LoadFile>& files, bool restamp);

}  // namespace flash
