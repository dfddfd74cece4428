#include "terminal.h"

#include <io.h>
#include <stdio.h>
#include <windows.h>

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

bool stderrIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

int terminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    // The visible window counts, not the scroll-back buffer. Its edges are inclusive: Left 0 and
    // Right 119 make 120 columns.
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0)
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

int terminalRows() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) != 0)
        return info.srWindow.Bottom - info.srWindow.Top + 1;
    return 24;
}

bool terminalEnableEscapes() {
    // Consoles before Windows 10 refuse the mode; the caller then prints
    // plain lines.
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(err, &mode) == 0)
        return false;
    // Adds the flag to the current mode, so the console's other output settings stay.
    return SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

bool terminalHasColour() {
    // Every console that takes the escape sequences shows their colours.
    return true;
}
