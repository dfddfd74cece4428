#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// Follows symbolic links, so a link to nothing counts as absent; *folder is written only on
// success.
bool fileExists(const std::string& path, bool* folder) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    *folder = S_ISDIR(st.st_mode);
    return true;
}

std::FILE* fileCreateNew(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        // close and unlink may overwrite errno, and the caller needs fdopen's reason.
        const int saved = errno;
        close(fd);
        unlink(path.c_str());
        errno = saved;
    }
    return file;
}

bool fileRename(const std::string& from, const std::string& to, bool replace) {
    if (replace)
        return rename(from.c_str(), to.c_str()) == 0;
    // A hard link fails when to exists, with no window in which another
    // writer's file could be replaced.
    if (link(from.c_str(), to.c_str()) == 0) {
        // Both names now mean the same file, so the rename counts as done whatever unlink returns.
        unlink(from.c_str());
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS)
        return false;
    // A file system without hard links (FAT): check, then rename.
    struct stat st;
    // lstat, not stat: a dangling link at to also counts as existing.
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

bool fileTruncate(std::FILE* file, std::uint64_t length) {
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

// flock, not fcntl: its lock belongs to this open of the file, so that
// another open of it in this process (a reader) closing does not drop it.
bool fileLock(std::FILE* file) {
    int rc;
    while ((rc = flock(fileno(file), LOCK_EX)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

void fileUnlock(std::FILE* file) {
    (void)flock(fileno(file), LOCK_UN);
}

bool fileSize(std::FILE* file, std::uint64_t* size) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool fileSync(std::FILE* file) {
    // fsync covers only what the kernel already has, so the stream's buffer goes first.
    if (std::fflush(file) != 0)
        return false;
    if (fsync(fileno(file)) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP)
        return true;
    return false;
}

void folderSync(const std::string& folder) {
    // An empty name stands for the current folder.
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fsync(fd);
    close(fd);
}

void stdoutBinary() {}

void fileSizeLimitAsError() {
    std::signal(SIGXFSZ, SIG_IGN);
}

unsigned long processId() {
    return static_cast<unsigned long>(getpid());
}
