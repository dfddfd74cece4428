#include "flash/output/durable_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "files.h"

namespace flash {

namespace {

std::string reason(int error) {
    return error != 0 ? std::strerror(error) : "write error";
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// A name beside path that no other writer uses: this process's id and a
// count of its own.
std::string temporaryName(const std::string& path) {
    static std::atomic<unsigned> count{0};
    return path + "." + std::to_string(processId()) + "-" + std::to_string(++count) + ".tmp";
}

}  // namespace

bool isStandardOutput(const std::string& path) {
    return path == "-";
}

bool standardOutputOk(std::string* error) {
    // errno is left as it is: a long text may have failed in an earlier
    // flush of the buffer, whose errno then says why.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    *error = "standard output: " + reason(errno);
    return false;
}

OutputFile::~OutputFile() {
    abandon();
}

bool OutputFile::open(const std::string& path, Existing existing, std::string* error) {
    abandon();
    path_ = path;
    refuse_ = existing == Existing::Refuse;
    failed_ = false;
    if (isStandardOutput(path)) {
        toStdout_ = true;
        stdoutBinary();
        return true;
    }
    toStdout_ = false;
    bool folder = false;
    if (fileExists(path, &folder)) {
        if (folder) {
            *error = path + ": is a folder";
            return false;
        }
        if (refuse_) {
            *error = path + ": exists already";
            return false;
        }
    }
    // A few names, in case an earlier process with the same id left one.
    for (int attempt = 0; attempt < 8 && file_ == nullptr; ++attempt) {
        temporary_ = temporaryName(path);
        file_ = fileCreateNew(temporary_);
        if (file_ == nullptr && errno != EEXIST)
            break;
    }
    if (file_ == nullptr) {
        *error = path + ": cannot write: " + reason(errno);
        temporary_.clear();
        return false;
    }
    return true;
}

bool OutputFile::write(const void* data, std::size_t size, std::string* error) {
    std::FILE* to = toStdout_ ? stdout : file_;
    if (to == nullptr) {
        *error = path_ + ": not open";
        return false;
    }
    errno = 0;
    if (std::fwrite(data, 1, size, to) == size)
        return true;
    failed_ = true;
    *error = (toStdout_ ? std::string("standard output") : path_) + ": cannot write: " +
             reason(errno);
    return false;
}

bool OutputFile::commit(std::string* error) {
    return finish(path_, !refuse_, error);
}

bool OutputFile::commitAs(const std::string& path, std::string* error) {
    return finish(path, true, error);
}

bool OutputFile::finish(const std::string& to, bool replace, std::string* error) {
    if (toStdout_)
        return !failed_ && standardOutputOk(error);
    if (file_ == nullptr) {
        *error = path_ + ": not open";
        return false;
    }
    if (failed_) {
        abandon();
        *error = path_ + ": not all of it could be written; nothing was kept";
        return false;
    }
    errno = 0;
    bool ok = fileSync(file_);
    int saved = errno;
    ok = std::fclose(file_) == 0 && ok;
    if (saved == 0)
        saved = errno;
    file_ = nullptr;
    if (!ok) {
        abandon();
        *error = to + ": cannot write: " + reason(saved);
        return false;
    }
    if (!fileRename(temporary_, to, replace)) {
        saved = errno;
        abandon();
        *error = saved == EEXIST ? to + ": exists already"
                                 : to + ": cannot put the file in place: " + reason(saved);
        return false;
    }
    temporary_.clear();
    folderSync(folderOf(to));
    return true;
}

void OutputFile::abandon() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        std::remove(temporary_.c_str());
        temporary_.clear();
    }
}

RecordAppender::~RecordAppender() {
    if (file_ != nullptr && !toStdout_)
        std::fclose(file_);
}

bool RecordAppender::open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    path_ = path;
    if (isStandardOutput(path)) {
        toStdout_ = true;
        file_ = stdout;
        return true;
    }
    bool folder = false;
    if (fileExists(path, &folder) && folder) {
        *error = "cannot append to the record file " + path + ": it is a folder";
        return false;
    }
    file_ = std::fopen(path.c_str(), "a+b");
    if (file_ == nullptr) {
        *error = "cannot append to the record file " + path + ": " + reason(errno);
        return false;
    }
    // Unbuffered: a failed write leaves nothing behind in a buffer that a
    // later flush would add after the cut.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    std::uint64_t size = 0;
    if (!fileSize(file_, &size)) {
        *error = "cannot append to the record file " + path + ": " + reason(errno);
        return false;
    }
    if (size == 0)
        return true;
    int last = EOF;
    if (std::fseek(file_, -1, SEEK_END) == 0)
        last = std::fgetc(file_);
    if (last == '\n')
        return true;
    std::string why;
    if (!appendLocked("\n", &why)) {
        *error = "cannot append to the record file " + path + ": its last line lacks its end, " +
                 "and " + why;
        return false;
    }
    return true;
}

bool RecordAppender::append(const std::string& line, std::string* error) {
    std::lock_guard<std::mutex> guard(mutex_);
    return appendLocked(line, error);
}

bool RecordAppender::appendLocked(const std::string& line, std::string* error) {
    if (file_ == nullptr) {
        *error = "no record file is open";
        return false;
    }
    errno = 0;
    if (toStdout_) {
        if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
            standardOutputOk(error))
            return true;
        if (error->empty())
            *error = "standard output: " + reason(errno);
        return false;
    }
    // Other programs append to the file too (benches sharing a record, a
    // second 4180flash): the size, the write, the sync and any cut-back are
    // one step under the file's lock, so that a cut-back never takes their
    // lines with it.
    if (!fileLock(file_)) {
        *error = "the record file " + path_ + " cannot be locked: " + reason(errno);
        return false;
    }
    std::uint64_t before = 0;
    if (!fileSize(file_, &before) || std::fseek(file_, 0, SEEK_END) != 0) {
        *error = "the record line could not be written to " + path_ + ": " + reason(errno);
        fileUnlock(file_);
        return false;
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) == line.size() && fileSync(file_)) {
        fileUnlock(file_);
        return true;
    }
    const int saved = errno;
    std::clearerr(file_);
    *error = "the record line could not be written to " + path_ + ": " + reason(saved);
    if (!fileTruncate(file_, before))
        *error += "; nor could the file be cut back to its last whole line (" + reason(errno) + ")";
    fileUnlock(file_);
    return false;
}

}  // namespace flash
