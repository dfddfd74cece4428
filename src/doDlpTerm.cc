// The interactive terminal: every typed key goes to the instrument as its own
// write, apart from the keys the terminal or the product takes; the console's
// control events ask the key loop to stop.
#include "doDlpTerm.h"

#include <cstdio>

#include "4180term.h"
#include "beep.h"
#include "comio.h"
#include "console.h"
#include "ctrl_event.h"
#include "ft_st_port.h"
#include "logfile.h"
#include "timing.h"

std::atomic<std::int32_t> quitFlag{0};
std::atomic<std::int32_t> eventHandled{0};
const std::int32_t quitCharacter = 3;

namespace {

constexpr int kKeyLoad = 0x0C;  // Ctrl-L
constexpr std::uint32_t kZeroReadPauseMs = 200;

// Control keys and everything above the printable range, CR excepted.
bool traced(int key) {
    return (key < 0x20 && key != '\r') || key > 0x7E;
}

}  // namespace

int doDlpTerminal(CommPort* port) {
    if (comioInit(port) != 0)
        return 4;

    ConsoleHandle console = consoleOpen();
    if (console == nullptr) {
        logPrintf("Can't open console (%lu)!\n", consoleLastError());
        return 5;
    }
    if (!consoleSetRawMode(console)) {
        logPrintf("Can't set console mode (%lu)!\n", consoleLastError());
        return 6;
    }
    if (!ctrlHandlerInstall(CtrlHandler))
        logPrintf("*** Unable to set control handler. ***\n");

    extStart();

    std::uint8_t keyBuf = 0;
    for (;;) {
        int got = consoleReadByte(console, &keyBuf);
        if (got < 0) {
            logPrintf("\n*** Error reading console!\n");
            return -1;
        }
        if (got == 0) {
            // A control event interrupted the read; its handler has had time
            // to say whether to stop.
            sleepMs(kZeroReadPauseMs);
            if (quitFlag.load(std::memory_order_relaxed) != 0)
                return 0;
            if (eventHandled.load(std::memory_order_relaxed) == 0)
                logPrintf("\n*** returned zero bytes! ***\n");
            eventHandled.store(0, std::memory_order_relaxed);
            continue;
        }

        const int key = keyBuf;
        if ((debugFlags & kDebugKeyTrace) != 0 && traced(key)) {
            printf("{%02x}", static_cast<unsigned>(key));
            fflush(stdout);
        }
        if (loadFileName != nullptr && key == kKeyLoad) {
            sendFile(port, loadFileName, loadTypeFlag);
            continue;
        }
        if (key == quitCharacter)
            return 0;
        if (extSendingByte(key) != 0)
            continue;
        CommSendRawByte(port, key);
        if (CommFlushTx(port) < 0) {
            logPrintf("\n*** Error sending byte to serial port!\n");
            return 0;
        }
    }
}

int CtrlHandler(std::uint32_t event) {
    const long value = static_cast<long>(event);
    switch (event) {
        case kCtrlCEvent:
            printf("Ctrl-C event (%ld)\n\n", value);
            fflush(stdout);
            beep(750, 300);
            return 1;
        case kCtrlBreakEvent:
            eventHandled.store(1, std::memory_order_relaxed);
            quitFlag.store(1, std::memory_order_relaxed);
            return 1;
        // The system ends the process once the handler returns from these
        // three, without the normal exit: the log's buffer is written out
        // here or it is lost.
        case kCtrlCloseEvent:
            quitFlag.store(1, std::memory_order_relaxed);
            beep(600, 200);
            printf("Ctrl-Close event (%ld)\n\n", value);
            fflush(stdout);
            LogFileFlush();
            return 1;
        case kCtrlLogoffEvent:
            quitFlag.store(1, std::memory_order_relaxed);
            beep(1000, 200);
            printf("Ctrl-Logoff event (%ld)\n\n", value);
            fflush(stdout);
            LogFileFlush();
            return 0;
        case kCtrlShutdownEvent:
            quitFlag.store(1, std::memory_order_relaxed);
            beep(750, 500);
            printf("Ctrl-Shutdown event (%ld)\n\n", value);
            fflush(stdout);
            LogFileFlush();
            return 0;
        default:
            printf("Unknown event (%ld)\n\n", value);
            fflush(stdout);
            return 0;
    }
}
