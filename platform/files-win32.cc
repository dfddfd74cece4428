#include "files.h"

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

namespace {

// The C runtime's errno for the system's last error, for the callers'
// strerror.
void errnoFromLastError() {
    // Call it straight after the failing call, since a later system call may replace the last
    // error. Codes without a case become EIO.
    switch (GetLastError()) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            errno = EEXIST;
            break;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            errno = ENOSPC;
            break;
        case ERROR_NOT_SAME_DEVICE:
            errno = EXDEV;
            break;
        default:
            errno = EIO;
            break;
    }
}

}  // namespace

bool fileExists(const std::string& path, bool* folder) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    *folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return true;
}

std::FILE* fileCreateNew(const std::string& path) {
    // _O_EXCL makes an existing file fail; _O_NOINHERIT keeps the descriptor out of child
    // processes.
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                         _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) {
        // Saved because the clean-up calls can change errno before the caller reads it.
        const int saved = errno;
        _close(fd);
        DeleteFileA(path.c_str());
        errno = saved;
    }
    return file;
}

bool fileRename(const std::string& from, const std::string& to, bool replace) {
    // The C runtime's rename fails when to exists; MoveFileEx replaces it.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, and the caller sees EXDEV.
    if (MoveFileExA(from.c_str(), to.c_str(), flags))
        return true;
    errnoFromLastError();
    return false;
}

bool fileTruncate(std::FILE* file, std::uint64_t length) {
    // _chsize_s returns the error code itself, 0 for success, so the code is copied to errno.
    const errno_t failed = _chsize_s(_fileno(file), static_cast<__int64>(length));
    if (failed != 0) {
        errno = failed;
        return false;
    }
    return true;
}

// One byte far past any end of the file is the lock: Windows' locks keep
// others from the bytes they cover, and the file's own bytes stay readable.
namespace {
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
}

bool fileLock(std::FILE* file) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at))
        return true;
    errnoFromLastError();
    return false;
}

void fileUnlock(std::FILE* file) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(handle, 0, 1, 0, &at);
}

bool fileSize(std::FILE* file, std::uint64_t* size) {
    const __int64 length = _filelengthi64(_fileno(file));
    if (length < 0)
        return false;
    *size = static_cast<std::uint64_t>(length);
    return true;
}

bool fileSync(std::FILE* file) {
    if (std::fflush(file) != 0)
        return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    // Pipes and consoles have no disk data to flush, so for them the fflush above is enough.
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK)
        return true;
    if (FlushFileBuffers(handle))
        return true;
    errnoFromLastError();
    return false;
}

void folderSync(const std::string&) {
    // MoveFileEx's write-through flag has done it.
}

void stdoutBinary() {
    // Text buffered so far must leave under the old mode, before the switch changes how line ends
    // are written.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

void fileSizeLimitAsError() {
    // Windows has no file-size signal: a write past a limit fails.
}

unsigned long processId() {
    return static_cast<unsigned long>(GetCurrentProcessId());
}
