#include "ft_st_port.h"

#include <cstring>

#include "logfile.h"
#include "timing.h"

CommPort comData;
FT_HANDLE ftHandle = nullptr;
std::uint32_t ftStartSerialBaud = 0;

namespace {

// The receive thread is busy from the moment it enters FT_Read until it asks
// for the next step, so that CommClose, which waits for it to be idle, closes
// neither the device under a read nor, after it, the log under the chunk that
// read brought. One word holds both sides of that handshake; acquire and
// release order the driver call and the chunk's output against it.
bool rxStepBegin(CommPort* port) {
    std::uint32_t expected = kRxIdle;
    return port->rxStepState.compare_exchange_strong(expected, kRxBusy, std::memory_order_acquire,
                                                     std::memory_order_relaxed);
}

void rxStepEnd(CommPort* port) {
    std::uint32_t expected = kRxBusy;
    port->rxStepState.compare_exchange_strong(expected, kRxIdle, std::memory_order_release,
                                              std::memory_order_relaxed);
}

// Waits until the receive thread is between steps, then keeps it out.
void rxShutOut(CommPort* port) {
    for (;;) {
        std::uint32_t state = port->rxStepState.load(std::memory_order_acquire);
        if (state == kRxClosed)
            return;
        if (state == kRxIdle &&
            port->rxStepState.compare_exchange_weak(state, kRxClosed, std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
            return;
        }
        // A read lasts at most the read time-out, a chunk's output little more.
        sleepMs(1);
    }
}

void clearQueue(CommPort* port) {
    port->txCount = 0;
}

}  // namespace

int OpenFtCom(CommPort* port, std::uint32_t baud, const char* serialNum, const char* description,
              const char* const* serialList, const char* const* descList) {
    if (serialNum != nullptr) {
        if (ftPortOpen(port, serialNum, FT_OPEN_BY_SERIAL_NUMBER, baud) == 0)
            return 0;
        logPrintf("*** Can't open serial number %s ***\n", serialNum);
        return 1;
    }
    if (description != nullptr) {
        if (ftPortOpen(port, description, FT_OPEN_BY_DESCRIPTION, baud) == 0)
            return 0;
        logPrintf("*** Can't open port by description: %s ***\n", description);
        return 1;
    }
    if (serialList != nullptr) {
        for (const char* const* s = serialList; *s != nullptr; ++s) {
            if (ftPortOpen(port, *s, FT_OPEN_BY_SERIAL_NUMBER, baud) == 0)
                return 0;
        }
    }
    if (descList != nullptr) {
        for (const char* const* d = descList; *d != nullptr; ++d) {
            if (ftPortOpen(port, *d, FT_OPEN_BY_DESCRIPTION, baud) == 0)
                return 0;
        }
    }
    return 1;
}

int ftPortOpen(CommPort* port, const char* text, FT_DWORD openFlag, std::uint32_t baud) {
    if (FT_OpenEx(const_cast<char*>(text), openFlag, &ftHandle) != FT_OK)
        return -1;

    FT_STATUS status = FT_OK;
    const char* failure = nullptr;
    if (FT_SetLatencyTimer(ftHandle, kLatencyTimerMs) != FT_OK) {
        failure = "*** Failed to set latency timer ***\n";
    } else if (FT_SetBaudRate(ftHandle, baud) != FT_OK) {
        failure = "*** Failed to set baud rate ***\n";
    } else {
        port->baudRate = baud;
        ftStartSerialBaud = baud;
        if (FT_SetDataCharacteristics(ftHandle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE) !=
            FT_OK) {
            failure = "*** Failed to set 8N1 ***\n";
        } else if (FT_SetTimeouts(ftHandle, kTermReadTimeoutMs, kWriteTimeoutMs) != FT_OK) {
            failure = "*** Failed to set timeouts ***\n";
        } else if ((status = FT_Purge(ftHandle, FT_PURGE_RX | FT_PURGE_TX)) != FT_OK) {
            logPrintf("**** Unable to purge FT device! (%ld)\n", static_cast<long>(status));
        }
    }
    if (failure != nullptr || status != FT_OK) {
        if (failure != nullptr)
            logPrintf("%s", failure);
        // Nothing stays open while the next candidate is tried.
        FT_Close(ftHandle);
        ftHandle = nullptr;
        return -1;
    }

    port->isOpen = 1;
    port->rxStepState.store(kRxIdle, std::memory_order_relaxed);
    port->rxReadFailFlag = 0;
    port->ioHandle.store(ftHandle, std::memory_order_relaxed);
    port->closeHandle = ftHandle;
    return 0;
}

int CommClose(CommPort* port) {
    port->isOpen = 0;
    if (port->closeHandle != nullptr) {
        port->ioHandle.store(nullptr, std::memory_order_relaxed);
        rxShutOut(port);
        FT_Close(port->closeHandle);
        port->closeHandle = nullptr;
        ftHandle = nullptr;
    }
    return 0;
}

int ftPortChangeBaud(CommPort* port, std::uint32_t baud, const char* announcement) {
    FT_DWORD written = 0;
    if (announcement != nullptr) {
        FT_Write(ftHandle, const_cast<char*>(announcement),
                 static_cast<FT_DWORD>(std::strlen(announcement)), &written);
        sleepMs(kBaudSettleMs);
    }
    if (FT_SetBaudRate(ftHandle, baud) != FT_OK) {
        logPrintf("*** Failed to set baud rate ***\n");
        return -1;
    }
    port->baudRate = baud;
    sleepMs(kBaudSettleMs);
    char cr = '\r';
    FT_Write(ftHandle, &cr, 1, &written);
    return 0;
}

int ftPortRestoreBaud(CommPort* port) {
    return ftPortChangeBaud(port, ftStartSerialBaud, nullptr);
}

int CommFlushTx(CommPort* port) {
    if (port->txCount == 0)
        return 0;
    if (port->isOpen == 0) {
        clearQueue(port);
        return -1;
    }
    if (port->ioHandle.load(std::memory_order_relaxed) == nullptr) {
        logPrintf("*** Illegal state on port ***\n");
        port->isOpen = 0;
        clearQueue(port);
        return -1;
    }
    FT_DWORD written = 0;
    FT_STATUS status = FT_Write(ftHandle, port->txBuf, port->txCount, &written);
    if (status != FT_OK) {
        logPrintf("*** Failed to write to FTDI! (%lu) ***\n", static_cast<unsigned long>(status));
        clearQueue(port);
        return -1;
    }
    if (written != port->txCount) {
        logPrintf("*** Failed to write all bytes to the FTDI! (%lu: %d-->%lu) ***\n", 0ul,
                  static_cast<int>(port->txCount), static_cast<unsigned long>(written));
        clearQueue(port);
        return -1;
    }
    clearQueue(port);
    return 0;
}

int ReadFromComPort(CommPort* port, std::uint8_t* buffer, FT_DWORD size, FT_DWORD* count) {
    rxStepEnd(port);  // the caller has handed on what the last step brought
    sleepMs(kRxPollMs);
    if (port->ioHandle.load(std::memory_order_relaxed) == nullptr)
        return 0;
    if (port->rxPause.load(std::memory_order_relaxed) != 0) {
        *count = 0;
        return 1;
    }
    if (!rxStepBegin(port))
        return 0;  // the port is being closed
    const FT_STATUS status = FT_Read(ftHandle, buffer, size, count);
    if (status != FT_OK) {
        rxStepEnd(port);
        // Receiving must not stop unnoticed: say so once, then keep polling
        // for a device that may come back. Typed keys still go out; a device
        // that is gone for good ends the terminal at the next write.
        if (port->rxReadFailFlag == 0) {
            logPrintf("\n*** Failed to read from FTDI! (%lu) Receiving goes on. ***\n",
                      static_cast<unsigned long>(status));
        }
        port->rxReadFailFlag = 1;
        *count = 0;
        sleepMs(kRxRetryPauseMs);
        return 1;
    }
    port->rxReadFailFlag = 0;
    // With bytes, busy until they have been handed on and the next step is
    // asked for.
    if (*count == 0)
        rxStepEnd(port);
    return 1;
}
