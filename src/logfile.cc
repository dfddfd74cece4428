#include "logfile.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "comdata.h"

FILE* LogFile = nullptr;

namespace {
// The log copy of a format string, with each line feed written as CR LF.
std::array<char, kLogScratchSize> sbuf;

// The main thread, the receive thread and the control-event thread all use
// LogFile (and the receive thread's messages use sbuf): one lock keeps a
// write or a flush from meeting the close, which frees the stream.
std::mutex logLock;

// The stream's buffer only gathers the pieces of one message or one received
// chunk: each ends on disk at once, so that a crash, a kill or a power loss
// loses nothing received before the last chunk.
void writeThrough() {
    fflush(LogFile);
}
}  // namespace

void logPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list logArgs;
    va_copy(logArgs, args);
    vprintf(format, args);
    va_end(args);
    // Messages often end without a line feed ("\r===== ..." progress lines)
    // and must show at once, also when the console is a pipe.
    fflush(stdout);

    {
        std::lock_guard<std::mutex> lock(logLock);
        if (LogFile != nullptr) {
            std::size_t len = 0;
            for (const char* p = format; *p != '\0'; ++p) {
                if (*p == '\n')
                    sbuf[len++] = '\r';
                sbuf[len++] = *p;
                if (len > kLogCopyLimit)
                    break;
            }
            sbuf[len] = '\0';
            vfprintf(LogFile, sbuf.data(), logArgs);
            writeThrough();
        }
    }
    va_end(logArgs);
}

void logFwrite(const std::uint8_t* data, std::int32_t len) {
    if ((debugFlags & kDebugRxHex) == 0) {
        fwrite(data, 1, static_cast<std::size_t>(len), stdout);
    } else {
        for (std::int32_t i = 0; i < len; ++i) {
            std::uint8_t c = data[i];
            if (c == '\r' || c == '\n' || (c >= 0x20 && c <= 0x7E)) {
                putchar(c);
            } else {
                printf("[%02x]", c);
            }
        }
    }
    // The received bytes must show as they arrive, not when a buffer fills.
    fflush(stdout);
    std::lock_guard<std::mutex> lock(logLock);
    if (LogFile != nullptr) {
        fwrite(data, 1, static_cast<std::size_t>(len), LogFile);
        writeThrough();
    }
}

int LogFileSetup(const char* path) {
    bool buffered = true;
    {
        std::lock_guard<std::mutex> lock(logLock);
        if (LogFile != nullptr) {
            printf("**** Logfile is already setup! ****\n");
            return 1;
        }
        FILE* file = fopen(path, "a+b");
        if (file == nullptr)
            return 2;
        LogFile = file;
        buffered = setvbuf(LogFile, nullptr, _IOFBF, kLogStreamBuffer) == 0;
    }
    // Outside the lock: the message goes to the log as well.
    if (!buffered)
        logPrintf("**** setvbuf error! ****\n");
    return 0;
}

void LogFileClose() {
    std::lock_guard<std::mutex> lock(logLock);
    if (LogFile != nullptr) {
        fclose(LogFile);
        LogFile = nullptr;
    }
}

void LogFileFlush() {
    std::lock_guard<std::mutex> lock(logLock);
    if (LogFile != nullptr)
        fflush(LogFile);
}
