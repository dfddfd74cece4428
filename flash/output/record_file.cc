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

RunRecord refusal(const Options& options, const Unit& unit, const std::string& why) {
    RunRecord r;
    r.time = utcTime(std::time(nullptr));
    r.operation = commandName(options.command);
    r.toolVersion = TERM4180_VERSION;
    r.serial = unit.serial;
    r.description = unit.description;
    r.files = options.files;
    r.error = why;
    return r;
}

}  // namespace

void appendRefusal(RecordFile* records, const Options& options, const std::vector<Unit>& units,
                   const std::string& why) {
    for (const Unit& unit : units) records->append(refusal(options, unit, why));
}

void appendSkipped(RecordFile* records, const Options& options, const std::vector<Unit>& units) {
    for (const Unit& unit : units) {
        if (unit.unusable.empty())
            continue;
        RunRecord r = refusal(options, unit, unit.unusable);
        r.skipped = true;
        records->append(r);
    }
}

}  // namespace flash
