/*
 * Hands Windows console events to one handler of the portable type, kept in a file-wide pointer,
 * and names them for messages.
 */
#include "ctrl_event.h"

#include <windows.h>

namespace {

CtrlEventHandler installed = nullptr;

BOOL WINAPI dispatch(DWORD event) {
    return installed(static_cast<std::uint32_t>(event)) != 0 ? TRUE : FALSE;
}

}  // namespace

const char* ctrlEventName(std::uint32_t event) {
    switch (event) {
        case kCtrlCEvent:
            return "Ctrl-C";
        case kCtrlBreakEvent:
            return "Ctrl-Break";
        case kCtrlCloseEvent:
            return "the console's closing";
        case kCtrlLogoffEvent:
            return "logoff";
        default:
            return "shutdown";
    }
}

bool ctrlHandlerInstall(CtrlEventHandler handler) {
    // Set before the registration: an event can arrive on another thread at once, and dispatch
    // calls the pointer without a null check.
    installed = handler;
    return SetConsoleCtrlHandler(dispatch, TRUE) != 0;
}
