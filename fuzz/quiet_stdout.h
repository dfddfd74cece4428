// The modules print their messages; a fuzz run that shows them is slow and
// unreadable, so the targets send standard output away once at start: into
// a stream that costs no system call (even a flush to /dev/null is one per
// message), or into a text that a target reads its messages from.
#pragma once

#include <cstdio>
#include <string>

namespace quiet_stdout_detail {

inline std::string*& sink() {
    static std::string* text = nullptr;
    return text;
}

inline ssize_t keep(void*, const char* bytes, std::size_t n) {
    if (sink() != nullptr)
        sink()->append(bytes, n);
    return static_cast<ssize_t>(n);
}

}  // namespace quiet_stdout_detail

// From now on, what the program prints goes into *text when text is given
// (the target clears it as it likes), else nowhere. Failing leaves standard
// output as it was: the run is only slower (and a text stays empty).
inline void quietStdout(std::string* text = nullptr) {
    quiet_stdout_detail::sink() = text;
    // What is written to the descriptor itself goes nowhere too.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return;
    cookie_io_functions_t calls{};
    calls.write = quiet_stdout_detail::keep;
    FILE* stream = fopencookie(nullptr, "w", calls);
    if (stream == nullptr)
        return;
    stdout = stream;
}
