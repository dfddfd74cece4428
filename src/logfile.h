// Message output and the log file: every start-up, port and terminal message
// and every byte received from the instrument reach the console and, when a
// log file is named, the log through these functions.
#pragma once

#include <cstdint>
#include <cstdio>

#if defined(__GNUC__)
#define LOG_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define LOG_PRINTF_FORMAT(f, a)
#endif

constexpr std::size_t kLogScratchSize = 0x4000;
constexpr std::size_t kLogCopyLimit = 16380;
constexpr std::size_t kLogStreamBuffer = 0x4000;

// The open log, or null. This module's functions use it under their own lock,
// from any thread.
extern FILE* LogFile;

// A formatted message to the console and the log; each line feed written in
// the format reaches the log as CR LF.
void logPrintf(const char* format, ...) LOG_PRINTF_FORMAT(1, 2);

// Received bytes to the console (non-printable ones in hex when debugFlags
// bit 1 is set) and, unchanged, to the log.
void logFwrite(const std::uint8_t* data, std::int32_t len);

// 0: open; 1: a log was already open; 2: the file could not be opened.
int LogFileSetup(const char* path);
void LogFileClose();

// Writes out what the log stream holds, for ways out of the process that do
// not run the normal exit (the console close event on Windows). Safe while
// another thread closes the log: after the close it does nothing.
void LogFileFlush();
