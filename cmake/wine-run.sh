#!/bin/sh
# Runs a Windows program under Wine, headless and without Wine's own chatter.
# Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use.
WINEPREFIX=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
# Wine's server and its background services outlive the program. Started
# from here with their output on /dev/null, they do not hold the caller's
# pipes open (ctest would wait for them), and several test programs starting
# at once share one server and make the prefix only once.
(
    flock 9
    # The lock's descriptor must not be inherited by what outlives us.
    [ -f "$WINEPREFIX/system.reg" ] || wineboot --init 9>&-
    wineserver -p 60 9>&-
    wine cmd /c exit 9>&-
) 9>"$WINEPREFIX.lock" </dev/null >/dev/null 2>&1
exec wine "$@"
