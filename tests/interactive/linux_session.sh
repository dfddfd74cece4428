#!/bin/bash
# A real session of the Linux build in a terminal (tmux) on the simulated
# instrument: what it shows and logs, one driver write per key, Ctrl-F and
# Ctrl-S, the clipboard, the control signals, and the shell's terminal
# settings after every way out.
#   linux_session.sh PROGRAM WORKDIR
set -u
PROGRAM=$1
WORK=$2
. "$(dirname "$0")/session-lib.sh"

fresh_workdir "$WORK"
terminal_session_files
SIM="SIM4180=product=0x420,flash=$WORK/flash.bin,serial=AB0CDEFG"

# The desktop's clipboard: an X server of our own with xclip.
start_xvfb

echo "== session 0: without a controlling terminal the console cannot be opened"
if command -v setsid >/dev/null; then
    setsid -w env "$SIM" "$PROGRAM" -l notty.log </dev/null >notty.txt 2>&1
    status=$?
    [ "$status" = 5 ] || fail "exit status $status without a terminal, expected 5"
    grep -qF "Can't open console (6)!" notty.txt || fail "no console message: $(cat notty.txt)"
    grep -qF $'Can\'t open console (6)!\r' notty.log || fail "console message not logged"
fi

start_pane "$WORK"

echo "== session 1: banner, greeting, typed text, Ctrl-F and Ctrl-S, clipboard, Ctrl-C"
if [ "$HAVE_X" = yes ]; then
    run_in_pane env -u WAYLAND_DISPLAY DISPLAY=$DISP "$SIM" "$PROGRAM" -l session.log
else
    run_in_pane env -u WAYLAND_DISPLAY -u DISPLAY "$SIM" "$PROGRAM" -l session.log
fi
wait_for "Using 9600 BAUD"
wait_for "Terix Technology, 4180, SN00042"
talk_to_instrument
pane_text | grep -q "hheelllloo" && fail "typed keys are echoed locally"
press C-c
end_of_run 0

talk_log_expected > log-expected.txt
check_log session.log log-expected.txt
if [ "$HAVE_X" = yes ]; then
    DISPLAY=$DISP xclip -o -selection clipboard > cap-got.txt
    cmp -s cap-got.txt cap-expected.txt || fail "desktop clipboard: $(cat -A cap-got.txt)"
    echo "desktop clipboard (xclip under Xvfb) holds the block"
else
    echo "no Xvfb/xclip: desktop clipboard not checked"
fi

echo "== session 2: every key its own driver write (the 4th write made short)"
run_in_pane env "$SIM,fault=short:4" "$PROGRAM"
wait_for "Using 9600 BAUD"
wait_for "SN00042"
type_text "abcdefg"
wait_for "*** Failed to write all bytes to the FTDI! (0: 1-->0) ***"
wait_for "*** Error sending byte to serial port!"
end_of_run 0

echo "== session 3: no desktop: the terminal's clipboard (OSC 52, kept by tmux)"
$TMUX_CMD delete-buffer 2>/dev/null
run_in_pane env -u WAYLAND_DISPLAY -u DISPLAY "$SIM" "$PROGRAM"
wait_for "SN00042"
type_text "CAP"
press C-m
wait_for "Wrote $CAP_LEN characters"
$TMUX_CMD show-buffer > osc-got.txt 2>/dev/null
cmp -s osc-got.txt cap-expected.txt || fail "terminal clipboard: $(cat -A osc-got.txt)"
press C-c
end_of_run 0

echo "== session 4: SIGINT is the Ctrl-C event: message, the loop goes on"
run_in_pane env "$SIM" "$PROGRAM"
wait_for "SN00042"
kill -INT "$(cat pid.txt)"
wait_for "Ctrl-C event (0)"
wait_for "*** returned zero bytes! ***"
type_text "still"
wait_for "still"
press C-c
end_of_run 0

echo "== session 5: SIGQUIT is Ctrl-Break: ends with 0, silently"
run_in_pane env "$SIM" "$PROGRAM"
wait_for "SN00042"
kill -QUIT "$(cat pid.txt)"
end_of_run 0
pane_text | tail -5 | grep -q "returned zero bytes" && fail "zero-byte message after Ctrl-Break"

echo "== session 6: SIGTERM is shutdown: the process ends, the log written out"
run_in_pane env "$SIM" "$PROGRAM" -l term.log
wait_for "SN00042"
kill -TERM "$(cat pid.txt)"
end_of_run 143
wait_for "Ctrl-Shutdown event (6)"
grep -q $'Using 9600 BAUD\r' term.log || fail "the log lost its buffer at shutdown"
grep -q "SN00042" term.log || fail "the log lost the received bytes at shutdown"

echo "== session 7: SIGHUP is the console's close: ends with 0 through the key loop"
run_in_pane env "$SIM" "$PROGRAM" -l hup.log
wait_for "SN00042"
kill -HUP "$(cat pid.txt)"
end_of_run 0
wait_for "Ctrl-Close event (2)"

echo "== session 8: a load file that cannot be opened ends the run through usage"
run_in_pane env "$SIM" "$PROGRAM" -p "$WORK/no-such-image.bin"
wait_for "CNTL-L to program processor from"
wait_for "SN00042"
press C-l
end_of_run 1
wait_for "usage:"

echo "== session 9: the clipboard helper: preference, fixed arguments, text on stdin"
# Stand-ins for the helpers record their arguments and their input.
make_helper() {  # DIR NAME STATUS
    mkdir -p "$1"
    printf '#!/bin/sh\nprintf "%%s\\n" "$0" "$@" > %s/helper-args.txt\n/bin/cat > %s/helper-in.txt\nexit %s\n' \
        "$WORK" "$WORK" "$3" > "$1/$2"
    chmod +x "$1/$2"
}
make_helper "$WORK/all" wl-copy 0
make_helper "$WORK/all" xclip 0
make_helper "$WORK/all" xsel 0
make_helper "$WORK/x11" xclip 0
make_helper "$WORK/x11" xsel 0
make_helper "$WORK/xsel" xsel 0
make_helper "$WORK/broken" xclip 1
# case: PATH, session variables, the helper expected ("" for none), its
# arguments after its name, the message expected before the final one.
helper_case() {
    local path=$1 sessions=$2 helper=$3 args=$4 message=$5
    rm -f helper-args.txt helper-in.txt
    run_in_pane /usr/bin/env -u WAYLAND_DISPLAY -u DISPLAY PATH="$path" $sessions "$SIM" "$PROGRAM"
    wait_for "SN00042"
    type_text "CAP"
    press C-m
    wait_for "Wrote $CAP_LEN characters"
    press C-c
    end_of_run 0
    if [ -n "$message" ]; then
        pane_text | grep -qF -- "$message" || fail "no message: $message"
    fi
    printf '%s\n' "$path/$helper" $args > args-expected.txt
    cmp -s helper-args.txt args-expected.txt || fail "helper started as: $(cat helper-args.txt)"
    cmp -s helper-in.txt cap-expected.txt || fail "helper input: $(cat -A helper-in.txt)"
}
helper_case "$WORK/all" "WAYLAND_DISPLAY=wayland-7 DISPLAY=:7" wl-copy "" ""
helper_case "$WORK/all" "DISPLAY=:7" xclip "-selection clipboard -i" ""
helper_case "$WORK/x11" "WAYLAND_DISPLAY=wayland-7 DISPLAY=:7" xclip "-selection clipboard -i" ""
helper_case "$WORK/xsel" "DISPLAY=:7" xsel "--clipboard --input" ""
helper_case "$WORK/broken" "DISPLAY=:7" xclip "-selection clipboard -i" \
    "****** Error setting clipboard data = 5"

echo "== session 10: the terminal's own control keys arrive as bytes"
run_in_pane env "$SIM" "$PROGRAM" -z4
wait_for "SN00042"
press C-q C-z 'C-\' C-l C-o
wait_for "{11}{1a}{1c}{0c}{0f}"
press C-c
end_of_run 0
wait_for "{03}"

echo "PASS"
