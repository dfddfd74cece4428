// The interactive terminal: the console key loop and the console control
// handler.
#pragma once

#include <atomic>
#include <cstdint>

#include "comdata.h"

// Written by CtrlHandler on the control-event thread, read by the key loop.
extern std::atomic<std::int32_t> quitFlag;
extern std::atomic<std::int32_t> eventHandled;
extern const std::int32_t quitCharacter;

int doDlpTerminal(CommPort* port);
int CtrlHandler(std::uint32_t event);
