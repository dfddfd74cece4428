#include "thread.h"

#include "control_signals-posix.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

// The one receive thread needs one start record; the program creates no
// other threads through here, so a small fixed pool avoids allocation.
struct StartRecord {
    ThreadProc proc;
    void* arg;
    std::atomic<pid_t> tid;
};
StartRecord records[4];
std::atomic<unsigned> recordsUsed{0};

void* trampoline(void* raw) {
    StartRecord* rec = static_cast<StartRecord*>(raw);
    // The one thread made here is the receive thread; its name lets the
    // system's tools tell its CPU apart.
    pthread_setname_np(pthread_self(), "receive");
    rec->tid.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(rec->proc(rec->arg)));
}

}  // namespace

bool threadCreate(ThreadProc proc, void* arg, ThreadHandle* handle, std::uint32_t* id) {
    unsigned slot = recordsUsed.fetch_add(1);
    if (slot >= sizeof records / sizeof records[0])
        return false;
    StartRecord* rec = &records[slot];
    rec->proc = proc;
    rec->arg = arg;
    rec->tid.store(0);
    // The console's control signals are taken by one thread of their own
    // (ctrl_event-posix.cc); the new thread never receives them.
    const sigset_t control = controlSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &control, &previous);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, trampoline, rec);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0)
        return false;
    pthread_detach(thread);
    *handle = rec;
    *id = static_cast<std::uint32_t>(slot + 1);
    return true;
}

bool threadSetHighestPriority(ThreadHandle handle) {
    // Windows grants its highest normal priority to every process; here a
    // higher priority needs privileges, so a refusal is not a failure.
    StartRecord* rec = static_cast<StartRecord*>(handle);
    pid_t tid = 0;
    for (int i = 0; i < 1000 && (tid = rec->tid.load(std::memory_order_acquire)) == 0; ++i) {
        sched_yield();
    }
    if (tid != 0) {
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10);
    }
    return true;
}
