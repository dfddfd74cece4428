#include "flash/output/record_file.h"

#include <ctime>

#include "version.h"

namespace flash {

bool RecordFile::open(const std::string& path, std::string* error) {
    path_ = path;
    return path.empty() || file_.open(path, error);
}

bool RecordFile::append(const RunRecord& record, std::string* why) {
    if (path_.empty())
        return true;
    std::string error;
    if (file_.append(recordLine(record), &error))
        return true;
    if (why != nullptr)
        *why = error;
    return false;
}

namespace {

RunRecord refusal(const std::string& operation, const std::vector<std::string>& files,
                  const Unit& unit, const std::string& why) {
    RunRecord r;
    r.time = utcTime(std::time(nullptr));
    r.operation = operation;
    r.toolVersion = TERM4180_VERSION;
    r.serial = unit.serial;
    r.description = unit.description;
    r.files = files;
    r.error = why;
    return r;
}

}  // namespace

void appendRefusal(RecordFile* records, const std::string& operation,
                   const std::vector<std::string>& files, const std::vector<Unit>& units,
                   const std::string& why) {
    for (const Unit& unit : units) records->append(refusal(operation, files, unit, why));
}

void appendSkipped(RecordFile* records, const std::string& operation,
                   const std::vector<std::string>& files, const std::vector<Unit>& units) {
    for (const Unit& unit : units) {
        if (unit.unusable.empty())
            continue;
        RunRecord r = refusal(operation, files, unit, unit.unusable);
        r.skipped = true;
        records->append(r);
    }
}

}  // namespace flash
