/*
 * Passes each step straight to the Win32 global-memory and clipboard calls and keeps no state
 * here.
 */
#include "clipboard.h"

#include <windows.h>

ClipboardMemory clipboardAlloc(unsigned flags, std::size_t bytes) {
    return GlobalAlloc(flags, bytes);
}

void* clipboardLock(ClipboardMemory block) {
    return GlobalLock(static_cast<HGLOBAL>(block));
}

void clipboardUnlock(ClipboardMemory block) {
    // The result is dropped because GlobalUnlock also returns zero when the last lock is released.
    GlobalUnlock(static_cast<HGLOBAL>(block));
}

void clipboardFree(ClipboardMemory block) {
    GlobalFree(static_cast<HGLOBAL>(block));
}

bool clipboardOpen() {
    return OpenClipboard(nullptr) != 0;
}

void clipboardEmpty() {
    EmptyClipboard();
}

bool clipboardSetData(unsigned format, ClipboardMemory block) {
    // Null means failure, and the block is then still the caller's to free.
    return SetClipboardData(format, static_cast<HANDLE>(block)) != nullptr;
}

void clipboardClose() {
    CloseClipboard();
}

unsigned long clipboardLastError() {
    return GetLastError();
}
