// Console control events: Ctrl-Break, the closing of the console, logoff and
// shutdown reach a handler that the program installs. The handler runs on a
// thread of its own; a nonzero result says the event was handled, zero lets
// the system's default action (ending the process) follow.
#pragma once

#include <cstdint>

constexpr std::uint32_t kCtrlCEvent = 0;
constexpr std::uint32_t kCtrlBreakEvent = 1;
constexpr std::uint32_t kCtrlCloseEvent = 2;
constexpr std::uint32_t kCtrlLogoffEvent = 5;
constexpr std::uint32_t kCtrlShutdownEvent = 6;

typedef int (*CtrlEventHandler)(std::uint32_t event);

// Adds the handler for the process's control events. False when the system
// refused it.
bool ctrlHandlerInstall(CtrlEventHandler handler);

// The event as this system's user knows it: "Ctrl-C", and on POSIX the
// signal that stands for the others ("SIGTERM").
const char* ctrlEventName(std::uint32_t event);
