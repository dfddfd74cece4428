// Included before the program's entry module in the command-line fuzz target
// only: the module's calls of exit() throw instead, so that one process can
// run main over and over. The C library's headers come first, so that only
// the module's own calls are renamed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct ProcessExit {
    int code;
};

[[noreturn]] inline void exitAsException(int code) {
    throw ProcessExit{code};
}

#if defined(TERM4180_EXIT_AS_EXCEPTION)
#define exit exitAsException
#endif
