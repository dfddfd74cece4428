#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// terminfo (ncurses' libtinfo): what the terminal named by TERM can do.
#include <curses.h>
#include <term.h>

namespace {

// TERM's terminfo entry, loaded once for standard error. False for an
// unset TERM, "dumb", and a terminal terminfo does not know.
bool terminfoLoaded() {
    static const bool loaded = [] {
        const char* term = std::getenv("TERM");
        if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
            return false;
        int error = 0;
        return setupterm(term, STDERR_FILENO, &error) == OK;
    }();
    return loaded;
}

bool hasString(const char* capability) {
    char* value = tigetstr(const_cast<char*>(capability));
    return value != nullptr && value != reinterpret_cast<char*>(-1);
}

}  // namespace

bool stderrIsTerminal() {
    return isatty(STDERR_FILENO) == 1;
}

int terminalColumns() {
    winsize size{};
    // The call can succeed with a size of 0 when none was set; that also gives the default.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

int terminalRows() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)
        return size.ws_row;
    return 24;
}

bool terminalEnableEscapes() {
    // The redraws move the cursor up and to a place, and clear to the end
    // of the line; a terminal without these gets plain lines.
    return stderrIsTerminal() && terminfoLoaded() && (hasString("cuu1") || hasString("cuu")) &&
           hasString("cup") && hasString("el");
}

bool terminalHasColour() {
    return terminfoLoaded() && tigetnum(const_cast<char*>("colors")) >= 8;
}
