/*
 * Runs the receive side on its own thread and queues outgoing bytes. The thread passes what
 * ReadFromComPort brings to the console and log first, then byte by byte to extReceivingByte and,
 * while allowTextCapture is set, to the clipboard capture. Queued bytes wait in the port's txBuf
 * until CommFlushTx writes them.
 */
#include "comio.h"

#include <array>

#include "4180term.h"
#include "clipCap.h"
#include "ft_st_port.h"
#include "logfile.h"
#include "stmFileLoad.h"

ThreadHandle hThreadPrint = nullptr;
std::uint32_t idConsoleThread = 0;

namespace {
// Only the receive thread touches it.
std::array<std::uint8_t, kRxBufSize> rBuf;
}  // namespace

int comioInit(CommPort* port) {
    if (!threadCreate(ComRxThread, port, &hThreadPrint, &idConsoleThread)) {
        logPrintf("Can't create print thread.\n");
        return 1;
    }
    if (!threadSetHighestPriority(hThreadPrint)) {
        logPrintf("*** Unable to set priority of thread for COMM port ***\n");
        return 1;
    }
    return 0;
}

THREAD_PROC_RESULT THREAD_PROC_CALL ComRxThread(void* arg) {
    CommPort* port = static_cast<CommPort*>(arg);
    FT_DWORD count = 0;
    while (ReadFromComPort(port, rBuf.data(), kRxBufSize, &count) != 0) {
        // A quiet line, a paused port and a failed read also return 1 with no bytes.
        if (count == 0)
            continue;
        logFwrite(rBuf.data(), static_cast<std::int32_t>(count));
        for (FT_DWORD i = 0; i < count; ++i) {
            char byte = static_cast<char>(rBuf[i]);
            extReceivingByte(byte);
            if (allowTextCapture != 0)
                fftCaptureCheck(byte, 0);
        }
    }
    return 0;
}

int CommSendRawByte(CommPort* port, int value) {
    // CommFlushTx leaves txCount at 0 even when it fails, so the store below stays inside txBuf.
    if (port->txCount >= kTxBufSize)
        CommFlushTx(port);
    port->txBuf[port->txCount++] = static_cast<std::uint8_t>(value);
    if ((debugFlags & kDebugTxTrace) != 0)
        logPrintf("<%x>", static_cast<unsigned>(value));
    return 0;
}

int sendFile(CommPort* port, const char* path, std::int32_t kind) {
    if (kind == kLoadTypeStm)
        return stmFileLoad(port, path);
    return -1;
}
