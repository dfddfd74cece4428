/*
 * Asks the terminal driver about standard error, so redirecting standard output changes none of
 * the answers.
 */
#include "terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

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
    // Every terminal emulator in use takes them.
    return stderrIsTerminal();
}
