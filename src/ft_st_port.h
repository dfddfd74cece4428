// The instrument's FTDI device: choosing and configuring it, baud control,
// closing it, the transmit flush and the receive step.
#pragma once

#include <cstdint>

#include "comdata.h"

constexpr std::uint8_t kLatencyTimerMs = 2;
constexpr FT_DWORD kTermReadTimeoutMs = 5;
constexpr FT_DWORD kWriteTimeoutMs = 1000;
constexpr std::uint32_t kRxPollMs = 60;
constexpr std::uint32_t kBaudSettleMs = 100;
// After a failed read the receive step waits this long before it polls again.
constexpr std::uint32_t kRxRetryPauseMs = 1000;

// 0 when a device is open and configured, 1 when none could be opened.
int OpenFtCom(CommPort* port, std::uint32_t baud, const char* serialNum, const char* description,
              const char* const* serialList, const char* const* descList);
int ftPortOpen(CommPort* port, const char* text, FT_DWORD openFlag, std::uint32_t baud);
int CommClose(CommPort* port);
int ftPortChangeBaud(CommPort* port, std::uint32_t baud, const char* announcement);
int ftPortRestoreBaud(CommPort* port);

int CommFlushTx(CommPort* port);
// 1: go on (count holds the bytes received, possibly 0); 0: stop, the port
// is closed. A failed read is reported once per streak of failures, then the
// step pauses and goes on with no bytes.
int ReadFromComPort(CommPort* port, std::uint8_t* buffer, FT_DWORD size, FT_DWORD* count);
