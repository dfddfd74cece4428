#!/bin/sh
# The station's grid on a real terminal: 4180flash-sim in a tmux pane of
# 80x24 with 16 slots, one unit whose bootloader is silent. The pane shows sixteen
# tiles (fifteen PASS, one FAIL), the bench line and the last error; Ctrl-C
# typed into the pane ends the idle station with exit status 2, and the
# last grid stays on the screen with its title, a prompt line under it. Then
# the same without colour (NO_COLOR): reverse video instead. Last, the
# station and write with TERM=dumb, through script(1): plain lines only.
#   station_tmux.sh 4180FLASH_SIM FIRMWARE WORKDIR
set -u
program=$1 firmware=$2 work=$3
command -v tmux >/dev/null || {
    echo "SKIPPED: no tmux"
    exit 77
}
rm -rf "$work" && mkdir -p "$work" || exit 1
# A tmux server of its own for each run (one that is ending could take the
# next session's start).
tmux_() { tmux -L "station-test-$$-$colour" "$@"; }
trap 'for colour in yes no; do tmux_ kill-server 2>/dev/null; done' EXIT
fail() {
    echo "FAIL: $*" >&2
    sed 's/^/  | /' "$work/pane.txt" >&2
    exit 1
}

# Waits (at most two minutes) until the pane shows TEXT; the pane in pane.txt.
wait_pane() {
    tries=0
    while :; do
        tmux_ capture-pane -p -t station >"$work/pane.txt"
        grep -q -- "$1" "$work/pane.txt" && return 0
        tries=$((tries + 1))
        [ $tries -lt 1200 ] || fail "the pane never showed '$1'"
        sleep 0.1
    done
}

for colour in yes no; do
    no_color=
    [ $colour = no ] && no_color=1
    rm -f "$work"/flash*
    tmux_ -f /dev/null new-session -d -s station -x 80 -y 24 \
        "TERM=xterm-256color NO_COLOR=$no_color SIM4180=units=16,flash=$work/flash.bin,speed=8,fault=silent@7 \
         $program station $firmware --slots 16; printf \"exit status %s\" \$?; sleep 60"
    wait_pane "passed 15   failed 1"
    tmux_ capture-pane -p -e -t station >"$work/pane-$colour.ansi"
    cp "$work/pane.txt" "$work/grid-$colour.txt"
    [ "$(grep -o 'P A S S' "$work/pane.txt" | wc -l)" -eq 15 ] || fail "not 15 PASS tiles"
    [ "$(grep -o 'F A I L' "$work/pane.txt" | wc -l)" -eq 1 ] || fail "not one FAIL tile"
    for k in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
        grep -q "TX4180S$k\b" "$work/pane.txt" || fail "no tile of TX4180S$k"
    done
    grep -q "^last error: TX4180S7: the bootloader does not answer" "$work/pane.txt" ||
        fail "no last error"
    [ "$(wc -L <"$work/pane.txt")" -le 80 ] || fail "a line wider than 80 columns"
    # Colour: green and red backgrounds; without: reverse video and no colour.
    if [ $colour = yes ]; then
        grep -q "$(printf '\033')\[[0-9;]*42m" "$work/pane-$colour.ansi" || fail "no green tile"
        grep -q "$(printf '\033')\[[0-9;]*41m" "$work/pane-$colour.ansi" || fail "no red tile"
    else
        grep -q "$(printf '\033')\[[0-9;]*7m" "$work/pane-$colour.ansi" || fail "no reverse video"
        ! grep -q "$(printf '\033')\[[0-9;]*4[12]m" "$work/pane-$colour.ansi" || fail "colours"
    fi
    # Ctrl-C on the idle station ends it; the grid stays on the main screen.
    tmux_ send-keys -t station C-c
    wait_pane "exit status 2"
    grep -q "P A S S" "$work/pane.txt" || fail "the last grid is not left on the screen"
    # The whole last grid and the line under it (a prompt's) fit the
    # window: the title is still on screen, the bench line above the prompt.
    head -n 1 "$work/pane.txt" | grep -q "^4180flash station  demo-firmware.bin" ||
        fail "the title scrolled off the 80x24 window"
    [ "$(sed -n 22p "$work/pane.txt" | cut -c1-19)" = "passed 15   failed " ] ||
        fail "the bench line is not the grid's 22nd line"
    [ "$(sed -n 24p "$work/pane.txt")" = "exit status 2" ] || fail "no prompt line under the grid"
done

# A terminal that cannot move the cursor (TERM=dumb, and a terminfo entry
# of colours without cursor movement): plain lines, one an event, and not
# one escape sequence, from the station and from write.
tic -o "$work/terminfo" - <<'TERMINFO' || fail "tic cannot make the test's terminfo entry"
nocursor|a terminal with colours that cannot move its cursor,
	cols#80, lines#24, colors#8, bel=^G, cr=\r, setaf=\E[3%p1%dm,
TERMINFO
for term in dumb nocursor; do
for command in "station $firmware --slots 2 --max-units 2" "write $firmware --all"; do
    rm -f "$work"/flash*
    TERM=$term TERMINFO=$work/terminfo SIM4180=units=2,flash=$work/flash.bin,speed=8 \
        script -qec "$program $command" "$work/dumb.out" </dev/null >/dev/null 2>&1
    cp "$work/dumb.out" "$work/pane.txt"
    if grep -q "$(printf '\033')" "$work/dumb.out"; then
        fail "TERM=$term: $command sent escape sequences"
    fi
    case $command in
    station*)
        grep -q "^slot [12]: TX4180S1: PASS" "$work/dumb.out" || fail "TERM=dumb: no PASS line"
        grep -q "^station: ended: 2 passed, 0 failed" "$work/dumb.out" ||
            fail "TERM=dumb: no last line"
        ;;
    write*)
        grep -q "^TX4180S2: write" "$work/dumb.out" || fail "TERM=dumb: no plain progress line"
        grep -q "^TX4180S1	ok	write" "$work/dumb.out" || fail "TERM=dumb: no table"
        ;;
    esac
done
done
echo "TERM=dumb and a terminal without cursor movement: plain lines from the station and write"
echo "the grid at 80x24 with 16 slots, in colour and in reverse video:"
sed 's/^/  | /' "$work/grid-yes.txt"
