// Output that is whole or absent: an output file written under a temporary
// name beside its target and renamed into place only once complete and on
// the disk, and record lines appended whole or not at all. "-" names
// standard output for both, and a failed write there is an error like any
// other, so that the program's exit status can say so.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace flash {

// True for "-", the name of standard output.
bool isStandardOutput(const std::string& path);

// Standard output flushed; false with the reason when anything written to it
// was lost (a full disk, a closed pipe).
bool standardOutputOk(std::string* error);

class OutputFile {
  public:
    enum class Existing { Replace, Refuse };

    OutputFile() = default;
    // Abandons the file unless it was committed: the temporary is removed
    // and an existing target stays as it was.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary beside path, so that a folder that cannot be
    // written is found before any work. With Refuse an existing path is an
    // error (and is checked again when committing). A folder as path is an
    // error.
    bool open(const std::string& path, Existing existing, std::string* error);
    bool write(const void* data, std::size_t size, std::string* error);
    // Puts the data on the disk and renames the temporary to the path.
    bool commit(std::string* error);
    // The same, to another name (what a broken-off read keeps), replacing
    // what is there.
    bool commitAs(const std::string& path, std::string* error);
    // Removes the temporary now.
    void abandon();

    const std::string& path() const { return path_; }
    // Empty for standard output and once committed or abandoned.
    const std::string& temporaryPath() const { return temporary_; }

  private:
    bool finish(const std::string& to, bool replace, std::string* error);

    std::string path_;
    std::string temporary_;
    std::FILE* file_ = nullptr;
    bool toStdout_ = false;
    bool refuse_ = false;
    bool failed_ = false;
};

// A record file that lines are appended to, one whole line at a time, from
// any thread.
class RecordAppender {
  public:
    RecordAppender() = default;
    ~RecordAppender();
    RecordAppender(const RecordAppender&) = delete;
    RecordAppender& operator=(const RecordAppender&) = delete;

    // Opens path for appending ("-": standard output). A file whose last
    // line lacks its line end (a line torn by an earlier failure) gets one
    // first, so that the next line starts a line of its own.
    bool open(const std::string& path, std::string* error);
    // Appends line (which ends in a line feed) and puts it on the disk. A
    // failed or short write cuts the file back to its length before the
    // append; false with the reason.
    bool append(const std::string& line, std::string* error);

    bool isOpen() const { return file_ != nullptr; }
    const std::string& path() const { return path_; }

  private:
    bool appendLocked(const std::string& line, std::string* error);

    std::string path_;
    std::FILE* file_ = nullptr;
    bool toStdout_ = false;
    std::mutex mutex_;
};

}  // namespace flash
