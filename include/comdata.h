// The port record and the program-wide globals that several modules share.
// Each global is defined in the module that owns it (named beside it).
#pragma once

#include <atomic>
#include <cstdint>

#include "d2xx.h"

constexpr std::uint32_t kTxBufSize = 512;

// Where the receive thread stands, so that close-down neither closes the
// device under a read nor the log under the chunk that read brought.
enum RxStepState : std::uint32_t {
    kRxIdle = 0,    // between steps: waiting for the next poll
    kRxBusy = 1,    // inside FT_Read, or handing on the chunk it brought
    kRxClosed = 2,  // the port is being or has been closed: no more steps
};

// The serial-port record; the one instance is comData.
struct CommPort {
    std::uint8_t isOpen;
    std::uint32_t baudRate;
    // Read by the receive thread while the main thread writes them: atomic
    // words, relaxed, the same machine code as plain aligned words.
    std::atomic<FT_HANDLE> ioHandle;
    FT_HANDLE closeHandle;
    std::atomic<std::uint32_t> rxPause;
    std::uint32_t txCount;
    std::uint8_t txBuf[kTxBufSize];
    // The close-down handshake between CommClose and the receive step.
    std::atomic<std::uint32_t> rxStepState;
    // Set while reads keep failing, so that a streak is reported once. Only
    // the receive thread uses it after the open.
    std::uint8_t rxReadFailFlag;
};

// ft_st_port
extern CommPort comData;
extern FT_HANDLE ftHandle;
extern std::uint32_t ftStartSerialBaud;

// 4180term
extern const char* progName;
extern const char* ftdiSerialNum;
extern const char* ftdiDevDescription;
extern const char* loadFileName;
extern std::int32_t debugFlags;
extern std::int32_t allowTextCapture;
extern const char* const devDesc[];

// debugFlags bits (option -z).
constexpr std::int32_t kDebugTxTrace = 1;   // each queued byte
constexpr std::int32_t kDebugRxHex = 2;     // non-printable received bytes in hex
constexpr std::int32_t kDebugKeyTrace = 4;  // non-printable typed keys

// stmFileLoad
extern std::int32_t loadTypeFlag;
