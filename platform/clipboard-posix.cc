// The desktop's clipboard through its command-line helper (wl-copy on
// Wayland, xclip or xsel on X11), whichever is installed and has a session;
// without a desktop, the terminal's clipboard through the OSC 52 sequence.
// A helper is started with a fixed argument list and gets the text on its
// standard input only, so nothing received can become part of a command.
#include "clipboard.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern char** environ;

namespace {

struct Block {
    std::size_t size;
    unsigned char data[1];
};

struct Helper {
    const char* name;
    const char* session;  // the environment variable that names the session
    const char* const* argv;
};

constexpr const char* kWlCopyArgs[] = {"wl-copy", nullptr};
constexpr const char* kXclipArgs[] = {"xclip", "-selection", "clipboard", "-i", nullptr};
constexpr const char* kXselArgs[] = {"xsel", "--clipboard", "--input", nullptr};

constexpr Helper kHelpers[] = {
    {"wl-copy", "WAYLAND_DISPLAY", kWlCopyArgs},
    {"xclip", "DISPLAY", kXclipArgs},
    {"xsel", "DISPLAY", kXselArgs},
};

int lastError = 0;
// Chosen by clipboardOpen: the helper and its path, or the terminal.
const Helper* helper = nullptr;
std::string helperPath;
int terminalFd = -1;

bool findInPath(const char* name, std::string* path) {
    const char* list = std::getenv("PATH");
    if (list == nullptr || *list == '\0')
        list = "/usr/local/bin:/usr/bin:/bin";
    std::string dirs(list);
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            *path = candidate;
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool hasSession(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Writes all of it, with SIGPIPE kept from ending the process when the
// reader has gone (the write then fails with EPIPE).
bool writeAll(int fd, const void* data, std::size_t size) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    bool ok = true;
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            lastError = errno;
            ok = false;
            break;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    if (!ok && lastError == EPIPE) {
        // Take the pending SIGPIPE of this thread before it is unblocked.
        timespec none{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

bool runHelper(const unsigned char* text, std::size_t size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        lastError = errno;
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    // The helper stays in the background to serve the selection; it must not
    // hold the program's output open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group: the terminal's hang-up does not take the
    // clipboard's content with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, helperPath.c_str(), &actions, &attr,
                         const_cast<char* const*>(helper->argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        lastError = rc;
        return false;
    }
    bool written = writeAll(fds[1], text, size);
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            lastError = errno;
            return false;
        }
    }
    if (!written)
        return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        lastError = EIO;
        return false;
    }
    return true;
}

// OSC 52: ESC ] 52 ; c ; <the text in base64> BEL.
bool sendToTerminal(const unsigned char* text, std::size_t size) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!writeAll(terminalFd, "\033]52;c;", 7))
        return false;
    char out[4096];
    std::size_t used = 0;
    for (std::size_t i = 0; i < size; i += 3) {
        unsigned v = static_cast<unsigned>(text[i]) << 16;
        if (i + 1 < size)
            v |= static_cast<unsigned>(text[i + 1]) << 8;
        if (i + 2 < size)
            v |= text[i + 2];
        out[used++] = kDigits[(v >> 18) & 63];
        out[used++] = kDigits[(v >> 12) & 63];
        out[used++] = i + 1 < size ? kDigits[(v >> 6) & 63] : '=';
        out[used++] = i + 2 < size ? kDigits[v & 63] : '=';
        if (used + 4 > sizeof out) {
            if (!writeAll(terminalFd, out, used))
                return false;
            used = 0;
        }
    }
    out[used++] = '\a';
    return writeAll(terminalFd, out, used);
}

}  // namespace

ClipboardMemory clipboardAlloc(unsigned /*flags*/, std::size_t bytes) {
    Block* block = static_cast<Block*>(std::malloc(offsetof(Block, data) + bytes + 1));
    if (block == nullptr) {
        lastError = ENOMEM;
        return nullptr;
    }
    block->size = bytes;
    return block;
}

void* clipboardLock(ClipboardMemory block) {
    return static_cast<Block*>(block)->data;
}

void clipboardUnlock(ClipboardMemory /*block*/) {}

void clipboardFree(ClipboardMemory block) {
    std::free(block);
}

bool clipboardOpen() {
    helper = nullptr;
    for (const Helper& h : kHelpers) {
        if (hasSession(h.session) && findInPath(h.name, &helperPath)) {
            helper = &h;
            return true;
        }
    }
    terminalFd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (terminalFd < 0) {
        lastError = errno;
        return false;
    }
    return true;
}

// Setting the text replaces the clipboard's content in one step.
void clipboardEmpty() {}

bool clipboardSetData(unsigned format, ClipboardMemory memory) {
    if (format != kClipboardFormatText) {
        lastError = EINVAL;
        return false;
    }
    Block* block = static_cast<Block*>(memory);
    // Plain text ends at its first NUL.
    std::size_t size = strnlen(reinterpret_cast<const char*>(block->data), block->size);
    bool ok = helper != nullptr ? runHelper(block->data, size) : sendToTerminal(block->data, size);
    // The text has been handed over: the block is the clipboard's, and its
    // clipboard here is the helper or the terminal, which keep their own copy.
    if (ok)
        std::free(block);
    return ok;
}

void clipboardClose() {
    if (terminalFd >= 0) {
        close(terminalFd);
        terminalFd = -1;
    }
    helper = nullptr;
}

unsigned long clipboardLastError() {
    return static_cast<unsigned long>(lastError);
}
