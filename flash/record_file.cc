/*
 * Appends record lines to one file that the units' threads share. open() comes first and from one
 * thread, since it sets the path and the handle without the lock; append() may then be called from
 * several.
 */
#include "flash/record_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "version.h"

namespace flash {

RecordFile::~RecordFile() {
    if (file_ != nullptr)
        std::fclose(file_);
}

bool RecordFile::open(const std::string& path, std::string* error) {
    path_ = path;
    // file_ stays null, which append() takes as success with nothing to write.
    if (path.empty())
        return true;
    file_ = std::fopen(path.c_str(), "ab");
    if (file_ == nullptr) {
        *error = "cannot append to the record file " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool RecordFile::append(const Record& record) {
    if (file_ == nullptr)
        return true;
    // Built before the lock is taken, so that threads wait only for the write itself.
    const std::string line = recordLine(record);
    std::lock_guard<std::mutex> guard(mutex_);
    return std::fwrite(line.data(), 1, line.size(), file_) == line.size() &&
           std::fflush(file_) == 0;
}

void appendRefusal(RecordFile* records, const Options& options, const std::vector<Unit>& units,
                   const std::string& why) {
    for (const Unit& unit : units) {
        // ok keeps its default of false, so the line's result is "failed", with no bytes written.
        Record r;
        r.time = utcTime(std::time(nullptr));
        r.operation = commandName(options.command);
        r.version = TERM4180_VERSION;
        r.serial = unit.serial;
        r.description = unit.description;
        r.files = options.files;
        r.error = why;
        records->append(r);
    }
}

}  // namespace flash
