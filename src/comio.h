// The receive thread and its start, the transmit queue's entry point, and the
// terminal's entry to the programming run.
#pragma once

#include <cstdint>

#include "comdata.h"
#include "thread.h"

constexpr FT_DWORD kRxBufSize = 0x2000;

extern ThreadHandle hThreadPrint;
extern std::uint32_t idConsoleThread;

int comioInit(CommPort* port);
THREAD_PROC_RESULT THREAD_PROC_CALL ComRxThread(void* port);
int CommSendRawByte(CommPort* port, int value);
int sendFile(CommPort* port, const char* path, std::int32_t kind);
