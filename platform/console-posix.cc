// The controlling terminal in raw input mode. The terminal's settings as they
// were come back on every way out of the process: the normal exit, exit()
// from anywhere, and the signals that end or stop it.
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

int ttyFd = -1;
// A byte written here completes the pending read with no byte.
int wakeFds[2] = {-1, -1};
termios savedSettings;
termios rawSettings;
std::atomic<bool> rawActive{false};
bool exitHooksInstalled = false;
int lastError = 0;

// Signals whose default action ends the process; the terminal is restored
// before that action is taken.
constexpr int kEndingSignals[] = {SIGINT,  SIGQUIT, SIGHUP,  SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGSEGV, SIGBUS,  SIGFPE,    SIGILL,  SIGABRT, SIGTRAP,
                                  SIGSYS,  SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};

void restoreTerminal() {
    if (rawActive.exchange(false))
        (void)tcsetattr(ttyFd, TCSANOW, &savedSettings);
}

void restoreAtExit() {
    restoreTerminal();
}

// Installed with SA_RESETHAND: the signal's default action follows once the
// handler returns and the raised signal is unblocked.
void restoreAndEnd(int sig) {
    int savedErrno = errno;
    restoreTerminal();
    (void)raise(sig);
    errno = savedErrno;
}

// A stop from outside (kill -TSTP): the shell gets its settings back while
// the program is stopped, and raw input returns when it continues.
void restoreAndStop(int sig) {
    int savedErrno = errno;
    bool wasRaw = rawActive.load();
    restoreTerminal();
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    (void)raise(sig);
    // Continued.
    pthread_sigmask(SIG_BLOCK, &one, nullptr);
    if (wasRaw) {
        rawActive.store(true);
        (void)tcsetattr(ttyFd, TCSANOW, &rawSettings);
    }
    struct sigaction again {};
    again.sa_handler = restoreAndStop;
    sigemptyset(&again.sa_mask);
    sigaction(sig, &again, nullptr);
    errno = savedErrno;
}

void installExitHooks() {
    if (exitHooksInstalled)
        return;
    exitHooksInstalled = true;
    std::atexit(restoreAtExit);
    for (int sig : kEndingSignals) {
        struct sigaction old {};
        // A signal the process ignores, or one that somebody else handles,
        // is left as it is.
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
            old.sa_handler != SIG_DFL)
            continue;
        struct sigaction act {};
        act.sa_handler = restoreAndEnd;
        act.sa_flags = SA_RESETHAND;
        sigemptyset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
    struct sigaction old {};
    if (sigaction(SIGTSTP, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
        old.sa_handler == SIG_DFL) {
        struct sigaction act {};
        act.sa_handler = restoreAndStop;
        sigemptyset(&act.sa_mask);
        sigaction(SIGTSTP, &act, nullptr);
    }
}

}  // namespace

ConsoleHandle consoleOpen() {
    if (ttyFd >= 0)
        return &ttyFd;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        lastError = errno;
        return nullptr;
    }
    if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        lastError = errno;
        close(fd);
        return nullptr;
    }
    ttyFd = fd;
    return &ttyFd;
}

bool consoleSetRawMode(ConsoleHandle console) {
    int fd = *static_cast<int*>(console);
    termios current;
    if (tcgetattr(fd, &current) != 0) {
        lastError = errno;
        return false;
    }
    if (!rawActive.load())
        savedSettings = current;
    rawSettings = current;
    rawSettings.c_lflag &=
        ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    rawSettings.c_iflag &=
        ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
    rawSettings.c_cc[VMIN] = 1;
    rawSettings.c_cc[VTIME] = 0;
    installExitHooks();
    rawActive.store(true);
    if (tcsetattr(fd, TCSANOW, &rawSettings) != 0) {
        lastError = errno;
        rawActive.store(false);
        return false;
    }
    return true;
}

int consoleReadByte(ConsoleHandle console, std::uint8_t* key) {
    int fd = *static_cast<int*>(console);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            lastError = errno;
            return -1;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            char token;
            if (read(wakeFds[0], &token, 1) == 1)
                return 0;
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            lastError = EBADF;
            return -1;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = read(fd, key, 1);
            if (n == 1)
                return 1;
            if (n == 0)
                return 0;
            if (errno == EINTR || errno == EAGAIN)
                continue;
            lastError = errno;
            return -1;
        }
    }
}

void consoleInterruptRead() {
    if (wakeFds[1] < 0)
        return;
    int savedErrno = errno;
    const char token = 0;
    (void)!write(wakeFds[1], &token, 1);
    errno = savedErrno;
}

unsigned long consoleLastError() {
    return static_cast<unsigned long>(lastError);
}
