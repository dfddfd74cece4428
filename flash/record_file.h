// The --record file: opened (for appending) before any unit is touched, one
// line per unit and operation, each line written whole under a lock and
// flushed at once, so that the units' threads append side by side and a
// crash loses no finished unit.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "flash/converters.h"
#include "flash/options.h"
#include "flash/record.h"

namespace flash {

class RecordFile {
  public:
    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // An empty path: no record, every append succeeds. False with the cause.
    bool open(const std::string& path, std::string* error);
    // False when the line could not be written.
    bool append(const Record& record);
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
};

// A failure before any unit was touched, told for every chosen unit.
void appendRefusal(RecordFile* records, const Options& options, const std::vector<Unit>& units,
                   const std::string& why);

}  // namespace flash
