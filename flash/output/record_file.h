// The --record file: opened (for appending) before any unit is touched, one
// line per unit and operation, each line written whole under a lock and put
// on the disk at once, so that the units' threads append side by side and a
// crash loses no finished unit. A line that cannot be written is cut back
// off (RecordAppender), and "-" is standard output.
#pragma once

#include <string>
#include <vector>

#include "flash/link/converters.h"
#include "flash/output/durable_file.h"
#include "flash/output/run_record.h"

namespace flash {

class RecordFile {
  public:
    // An empty path: no record, every append succeeds. False with the cause.
    bool open(const std::string& path, std::string* error);
    // False when the line could not be written; *why (if given) says why.
    bool append(const RunRecord& record, std::string* why = nullptr);
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    RecordAppender file_;
};

// A failure before any unit was touched, told for every chosen unit as a
// run of the operation with these files.
void appendRefusal(RecordFile* records, const std::string& operation,
                   const std::vector<std::string>& files, const std::vector<Unit>& units,
                   const std::string& why);
// The units that cannot be used, each with its reason (result "skipped").
void appendSkipped(RecordFile* records, const std::string& operation,
                   const std::vector<std::string>& files, const std::vector<Unit>& units);

}  // namespace flash
