// The programming run behind Ctrl-L: takes the port from the terminal, runs
// the flash load and hands the port back.
#pragma once

#include "comdata.h"

constexpr std::int32_t kLoadTypeStm = 'S';

int stmFileLoad(CommPort* port, const char* path);
