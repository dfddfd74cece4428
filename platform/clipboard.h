// The clipboard: a text is handed over in a movable memory block that the
// caller allocates, fills and then gives to the clipboard, step by step:
// allocate, lock, copy, unlock; open, empty, set, close; free the block when
// the clipboard did not take it.
#pragma once

#include <cstddef>

// A memory block for the clipboard; null when it could not be allocated.
typedef void* ClipboardMemory;

// Block flags: movable, shareable with other programs.
constexpr unsigned kClipboardMemoryFlags = 0x2002;
// The plain-text format: bytes up to a terminating NUL.
constexpr unsigned kClipboardFormatText = 1;

ClipboardMemory clipboardAlloc(unsigned flags, std::size_t bytes);
// The block's bytes, null on failure.
void* clipboardLock(ClipboardMemory block);
void clipboardUnlock(ClipboardMemory block);
void clipboardFree(ClipboardMemory block);

// Opens the clipboard for this program (no owner window).
bool clipboardOpen();
void clipboardEmpty();
// Hands the block to the clipboard in the given format; on success the block
// belongs to the clipboard and must not be freed.
bool clipboardSetData(unsigned format, ClipboardMemory block);
void clipboardClose();

// The system's error number of the last failed clipboard call.
unsigned long clipboardLastError();
