#!/bin/sh
# Runs a Windows program under Wine, headless and without Wine's own chatter.
# Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
# The prefix is made on first use; a persistent wineserver keeps later
# starts fast.
WINEPREFIX=$1
shift
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    # Several test programs may start at once: make the prefix only once.
    (
        flock 9
        [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
        wineserver -w >/dev/null 2>&1
    ) 9>"$WINEPREFIX.lock"
fi
wineserver -p 120 >/dev/null 2>&1 || true
exec wine "$@"
