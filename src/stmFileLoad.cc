// The programming run behind Ctrl-L.
#include "stmFileLoad.h"

#include "ft_st_port.h"
#include "logfile.h"
#include "stloadbin.h"

std::int32_t loadTypeFlag = kLoadTypeStm;

namespace {

constexpr std::uint32_t kBootloaderBaud = 0x1C200;
constexpr FT_DWORD kBootloaderReadTimeoutMs = 200;

// A refused setting ends the run at once, after its message, and gives the
// port back to the receive thread as it stands.
int refused(CommPort* port) {
    port->rxPause.store(0, std::memory_order_relaxed);
    return -1;
}

}  // namespace

int stmFileLoad(CommPort* port, const char* path) {
    port->rxPause.store(1, std::memory_order_relaxed);

    if (FT_SetDataCharacteristics(ftHandle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_EVEN) != FT_OK) {
        logPrintf("*** Failed to set 8E1 ***\n");
        return refused(port);
    }
    if (FT_SetTimeouts(ftHandle, kBootloaderReadTimeoutMs, kWriteTimeoutMs) != FT_OK) {
        logPrintf("*** Failed to set timeouts ***\n");
        return refused(port);
    }
    if (port->baudRate != kBootloaderBaud && FT_SetBaudRate(ftHandle, kBootloaderBaud) != FT_OK) {
        logPrintf("*** Failed to set baud rate ***\n");
        return refused(port);
    }

    stLoadBinaryFile(path);

    if (FT_SetDataCharacteristics(ftHandle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE) != FT_OK) {
        logPrintf("*** Failed to set 8N1 ***\n");
        return refused(port);
    }
    if (FT_SetTimeouts(ftHandle, kTermReadTimeoutMs, kWriteTimeoutMs) != FT_OK) {
        logPrintf("*** Failed to set timeouts ***\n");
        return refused(port);
    }
    if (port->baudRate != kBootloaderBaud && FT_SetBaudRate(ftHandle, port->baudRate) != FT_OK) {
        logPrintf("*** Failed to set baud rate ***\n");
        return refused(port);
    }

    const int result = stReset(0);
    ftPortRestoreBaud(port);
    port->rxPause.store(0, std::memory_order_relaxed);
    return result;
}
