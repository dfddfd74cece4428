// Placeholder until the programmer lands.
#include "stmFileLoad.h"

std::int32_t loadTypeFlag = kLoadTypeStm;

int stmFileLoad(CommPort* /*port*/, const char* /*path*/) { return -1; }
