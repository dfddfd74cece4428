/*
 * Reads single keys through a Win32 console handle; error numbers come from the calling thread's
 * last-error value.
 */
#include "console.h"

#include <windows.h>

ConsoleHandle consoleOpen() {
    HANDLE h = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // CreateFileA signals failure with this value, not null, so it is translated for the caller.
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    return h;
}

bool consoleSetRawMode(ConsoleHandle console) {
    // Mode 0 clears line input, echo and Ctrl-C processing together.
    return SetConsoleMode(static_cast<HANDLE>(console), 0) != 0;
}

int consoleReadByte(ConsoleHandle console, std::uint8_t* key) {
    DWORD count = 0;
    if (!ReadFile(static_cast<HANDLE>(console), key, 1, &count, nullptr))
        return -1;
    return count == 0 ? 0 : 1;
}

// The system completes the pending console read itself when a control event
// arrives.
void consoleInterruptRead() {}

unsigned long consoleLastError() {
    return GetLastError();
}
