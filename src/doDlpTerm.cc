// Placeholder until the interactive terminal lands: the program goes from its
// banner straight to close-down.
#include "doDlpTerm.h"

std::atomic<std::int32_t> quitFlag{0};
std::atomic<std::int32_t> eventHandled{0};
const std::int32_t quitCharacter = 3;

int doDlpTerminal(CommPort* /*port*/) { return 0; }

int CtrlHandler(std::uint32_t /*event*/) { return 0; }
