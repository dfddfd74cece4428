// The control events arrive as signals: they are blocked in every thread but
// one, which takes them with sigwait and calls the handler as the system's
// control thread would. SIGINT stands for Ctrl-C, SIGQUIT for Ctrl-Break,
// SIGHUP for the closing of the console and SIGTERM for shutdown.
#include "ctrl_event.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "console.h"
#include "control_signals-posix.h"

namespace {

CtrlEventHandler installed = nullptr;

std::uint32_t eventOf(int sig) {
    switch (sig) {
        case SIGINT:
            return kCtrlCEvent;
        case SIGQUIT:
            return kCtrlBreakEvent;
        case SIGHUP:
            return kCtrlCloseEvent;
        default:
            return kCtrlShutdownEvent;
    }
}

void* controlThread(void*) {
    pthread_setname_np(pthread_self(), "control");
    const sigset_t set = controlSignals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        if (installed(eventOf(sig)) != 0) {
            // As on the system's console: the event completes the pending
            // key read with no byte.
            consoleInterruptRead();
            continue;
        }
        // Not handled: the signal's own action ends the process (the console
        // puts the terminal back first).
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        (void)raise(sig);
        _exit(128 + sig);
    }
    return nullptr;
}

}  // namespace

const char* ctrlEventName(std::uint32_t event) {
    switch (event) {
        case kCtrlCEvent:
            return "Ctrl-C";
        case kCtrlBreakEvent:
            return "SIGQUIT";
        case kCtrlCloseEvent:
            return "SIGHUP";
        default:
            return "SIGTERM";
    }
}

bool ctrlHandlerInstall(CtrlEventHandler handler) {
    installed = handler;
    const sigset_t set = controlSignals();
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0)
        return false;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, controlThread, nullptr) != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    pthread_detach(thread);
    return true;
}
