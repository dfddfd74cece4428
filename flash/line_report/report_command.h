// The report command: the line's figures, or one unit's history, from the
// ledger over a period, written as one HTML page or one JSON document.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace flash {

struct ReportRequest {
    std::string ledger;  // a file or a postgresql:// URI
    std::string since;   // UTC dates or times as the user gave them; empty: open
    std::string until;   // inclusive: a date means to that day's end
    std::string output;  // a file, or "-" for standard output
    bool json = false;
    std::string serial;  // one unit's history instead of the line's figures
    std::string uid;
    std::uint32_t slots = 16;
    std::string version;  // 4180flash's
};

// Makes the report; messages go to err with the program's name. Returns the
// exit status: 0 written, 1 a ledger or output problem (nothing written).
int reportCommand(const ReportRequest& request, const char* program, std::FILE* err);

// The period's bounds as the ledger compares them: since as given, before
// the first time after until (the next day for a date, the next second for
// a time). False with the reason when since comes after until.
bool reportPeriod(const std::string& since, const std::string& until, std::string* sinceBound,
                  std::string* beforeBound, std::string* error);

}  // namespace flash
