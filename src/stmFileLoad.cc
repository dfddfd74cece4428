// The programming run behind Ctrl-L.
#include "stmFileLoad.h"

#include "ft_st_port.h"
#include "logfile.h"
#include "stloadbin.h"

std::int32_t loadTypeFlag = kLoadTypeStm;

namespace {

constexpr std::uint32_t kBootloaderBaud = 0x1C200;
constexpr FT_DWORD kBootloaderReadTimeoutMs = 200;

// Gives the port back to the receive thread and reports the run as failed:
// a refused setting ends the run at once, after its message.
int resumeReceivingAndFail(CommPort* port) {
    port->rxPause.store(0, std::memory_order_relaxed);
    return -1;
}

// How far the start of a run got before a setting was refused.
enum class StartSettings { framing, framingAndTimeouts };

// Takes back the start-of-run settings that were made before the refused
// one, in the order that the end of a run sets them, so that the terminal
// does not resume at 8E1 or with the bootloader's time-outs. The rate is the
// last of them, so it never needs taking back. A setting that cannot be
// taken back says so.
void restoreTerminalSettings(StartSettings made) {
    if (FT_SetDataCharacteristics(ftHandle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE) != FT_OK)
        logPrintf("*** Failed to set 8N1 ***\n");
    if (made == StartSettings::framingAndTimeouts &&
        FT_SetTimeouts(ftHandle, kTermReadTimeoutMs, kWriteTimeoutMs) != FT_OK) {
        logPrintf("*** Failed to set timeouts ***\n");
    }
}

}  // namespace

int stmFileLoad(CommPort* port, const char* path) {
    port->rxPause.store(1, std::memory_order_relaxed);

    if (FT_SetDataCharacteristics(ftHandle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_EVEN) != FT_OK) {
        logPrintf("*** Failed to set 8E1 ***\n");
        return resumeReceivingAndFail(port);
    }
    if (FT_SetTimeouts(ftHandle, kBootloaderReadTimeoutMs, kWriteTimeoutMs) != FT_OK) {
        logPrintf("*** Failed to set timeouts ***\n");
        restoreTerminalSettings(StartSettings::framing);
        return resumeReceivingAndFail(port);
    }
    if (port->baudRate != kBootloaderBaud && FT_SetBaudRate(ftHandle, kBootloaderBaud) != FT_OK) {
        logPrintf("*** Failed to set baud rate ***\n");
        restoreTerminalSettings(StartSettings::framingAndTimeouts);
        return resumeReceivingAndFail(port);
    }

    stLoadBinaryFile(path);

    if (FT_SetDataCharacteristics(ftHandle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE) != FT_OK) {
        logPrintf("*** Failed to set 8N1 ***\n");
        return resumeReceivingAndFail(port);
    }
    if (FT_SetTimeouts(ftHandle, kTermReadTimeoutMs, kWriteTimeoutMs) != FT_OK) {
        logPrintf("*** Failed to set timeouts ***\n");
        return resumeReceivingAndFail(port);
    }
    if (port->baudRate != kBootloaderBaud && FT_SetBaudRate(ftHandle, port->baudRate) != FT_OK) {
        logPrintf("*** Failed to set baud rate ***\n");
        return resumeReceivingAndFail(port);
    }

    const int result = stReset(0);
    ftPortRestoreBaud(port);
    port->rxPause.store(0, std::memory_order_relaxed);
    return result;
}
