#include "ctrl_event.h"

#include <windows.h>

namespace {

CtrlEventHandler installed = nullptr;

BOOL WINAPI dispatch(DWORD event) {
    return installed(static_cast<std::uint32_t>(event)) != 0 ? TRUE : FALSE;
}

}  // namespace

bool ctrlHandlerInstall(CtrlEventHandler handler) {
    installed = handler;
    return SetConsoleCtrlHandler(dispatch, TRUE) != 0;
}
