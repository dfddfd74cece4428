// The modules print their messages; a fuzz run that shows them is slow and
// unreadable, so the targets send standard output away once at start.
#pragma once

#include <cstdio>

inline void quietStdout() {
#if defined(_WIN32)
    const char* sink = "NUL";
#else
    const char* sink = "/dev/null";
#endif
    // Failing leaves standard output as it was: the run is only slower.
    if (std::freopen(sink, "w", stdout) == nullptr)
        return;
}
