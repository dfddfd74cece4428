// Clipboard capture: the instrument frames a block of text between a start
// and an end marker line; the text between them goes to the clipboard.
#include "clipCap.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clipboard.h"

namespace {

struct CaptureMarker {
    const char* marker;
    std::int32_t pos;  // characters matched so far
};

constexpr std::uint32_t kMarkerLength = 9;
constexpr std::uint32_t kClipboardBufferSize = 80000000;

CaptureMarker capStart{"@-CaP%$\r\n", 0};
CaptureMarker capEnd{"@-Ecp%$\r\n", 0};

std::int32_t clipCaptureFlag = 0;
std::uint32_t clipLength = 0;
// The NUL after a delivered text always falls within it: the text is at
// least the end marker's length shorter than the buffer.
std::array<char, kClipboardBufferSize> clipboardBuffer;

// True when the byte completes the marker. A byte that breaks a match starts
// no new one, even when it is the marker's first character.
bool matchMarker(CaptureMarker* m, char byte) {
    if (byte == m->marker[m->pos]) {
        ++m->pos;
        if (m->marker[m->pos] == '\0') {
            m->pos = 0;
            return true;
        }
        return false;
    }
    m->pos = 0;
    return false;
}

int lastError() {
    return static_cast<int>(clipboardLastError());
}

// Hands the n captured bytes, with a NUL after them, to the clipboard.
void toClipboard(std::uint32_t n) {
    ClipboardMemory block = clipboardAlloc(kClipboardMemoryFlags, std::size_t{n} + 1);
    if (block == nullptr) {
        printf("\n****** Error allocating clipboard memory = %d\n", lastError());
        return;
    }
    char* text = static_cast<char*>(clipboardLock(block));
    if (text == nullptr) {
        printf("\n****** Error locking clipboard memory = %d\n", lastError());
        clipboardFree(block);
        return;
    }
    std::memcpy(text, clipboardBuffer.data(), n);
    text[n] = '\0';
    clipboardUnlock(block);

    if (!clipboardOpen()) {
        printf("\n****** Error opening clipboard = %d\n", lastError());
        clipboardFree(block);
        return;
    }
    clipboardEmpty();
    if (!clipboardSetData(kClipboardFormatText, block)) {
        printf("\n****** Error setting clipboard data = %d\n", lastError());
        clipboardFree(block);
    }
    clipboardClose();
}

void deliver() {
    capEnd.pos = 0;
    clipCaptureFlag = 0;
    const std::uint32_t n = clipLength - kMarkerLength;
    clipLength = n;
    clipboardBuffer[n] = '\0';
    toClipboard(n);
    printf("\n***** Wrote %u characters to the clipboard buffer ****\n", n);
    fflush(stdout);
}

}  // namespace

void fftCaptureCheck(char byte, int /*kind*/) {
    if (clipCaptureFlag == 0) {
        if (matchMarker(&capStart, byte)) {
            clipLength = 0;
            clipCaptureFlag = 1;
        }
        return;
    }
    if (clipLength < kClipboardBufferSize)
        clipboardBuffer[clipLength++] = byte;
    if (matchMarker(&capEnd, byte))
        deliver();
}

void fftCaptureReset() {
    capStart.pos = 0;
    capEnd.pos = 0;
    clipCaptureFlag = 0;
    clipLength = 0;
}
