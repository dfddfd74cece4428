/*
 * Starts threads and raises their priority directly through the Windows API.
 */
#include "thread.h"

#include <windows.h>

bool threadCreate(ThreadProc proc, void* arg, ThreadHandle* handle, std::uint32_t* id) {
    DWORD threadId = 0;
    // The new thread may already run before *handle and *id are written, so proc must not rely on
    // them.
    HANDLE h = CreateThread(nullptr, 0, proc, arg, 0, &threadId);
    if (h == nullptr)
        return false;
    *handle = h;
    *id = threadId;
    return true;
}

bool threadSetHighestPriority(ThreadHandle handle) {
    return SetThreadPriority(static_cast<HANDLE>(handle), THREAD_PRIORITY_HIGHEST) != 0;
}
