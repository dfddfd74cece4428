// Threads: the receive thread is created with the platform's own thread
// procedure signature and raised to the highest priority the system allows.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define THREAD_PROC_CALL __stdcall
#define THREAD_PROC_RESULT unsigned long
#else
#define THREAD_PROC_CALL
#define THREAD_PROC_RESULT std::uint32_t
#endif

typedef THREAD_PROC_RESULT(THREAD_PROC_CALL* ThreadProc)(void* arg);
typedef void* ThreadHandle;

// Starts proc(arg) on a new thread with default security and stack, running
// at once. False when the thread could not be created.
bool threadCreate(ThreadProc proc, void* arg, ThreadHandle* handle, std::uint32_t* id);

// THREAD_PRIORITY_HIGHEST for the thread. False when the system refused it.
bool threadSetHighestPriority(ThreadHandle handle);
