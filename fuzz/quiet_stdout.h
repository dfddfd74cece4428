// The modules print their messages; a fuzz run that shows them is slow and
// unreadable, so the targets send standard output away once at start.
#pragma once

#include <cstdio>

inline void quietStdout() {
#if defined(_WIN32)
    (void)std::freopen("NUL", "w", stdout);
#else
    (void)std::freopen("/dev/null", "w", stdout);
#endif
}
