// The --record file's lines: one JSON object per unit and operation, built
// by a pure function from a plain record so that it can be tested and fuzzed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace flash {

struct Record {
    std::string time;       // UTC, ISO 8601 ("2026-12-22T05:40:12Z")
    std::string operation;  // the command word: write, read, verify, ...
    std::string version;    // the tool's
    std::string serial;     // the converter's
    std::string description;
    std::string location;      // where the converter is plugged in ("0x13"); empty: not known
    std::string uid;           // the processor's unique ID in hex; empty: not read
    std::string operatorName;  // who worked the bench
    unsigned product = 0;             // STM32 product id; 0: not learned
    int bootloaderVersion = -1;       // -1: not learned
    std::vector<std::string> files;   // load files, or the output file
    std::vector<std::string> sha256;  // of each load file's image as written, stamped
    std::uint64_t bytesWritten = 0;   // to flash (write) or to the output file (read)
    std::string erase = "none";       // none, pages or mass
    std::string verify = "not-done";  // passed, failed, skipped or not-done
    std::uint64_t durationMs = 0;
    bool ok = false;
    bool skipped = false;  // not touched (busy, no access, no file name): result "skipped"
    std::string error;     // empty on success

    // write, verify: what went in, per load file, and what was stamped.
    std::vector<std::string> inputSha256;  // of each file as read
    std::vector<std::string> formats;      // the form each was read in
    bool stamped = false;                  // false: null, nothing stamped
    std::string stampedText;               // the text put into the serial-number field
    // The product's, in bytes; 0: not learned.
    std::uint32_t flashSize = 0;
    std::uint32_t pageSize = 0;
};

// The record as one line of JSON, the line feed included.
std::string recordLine(const Record& record);

// text as a JSON string, quotes included, as the record line writes it.
void appendJsonString(std::string* out, const std::string& text);

// A time as the record writes it.
std::string utcTime(std::time_t when);

}  // namespace flash
