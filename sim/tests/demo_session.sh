#!/bin/bash
# The demo as a new user runs it: 4180term-sim in a real terminal (tmux) with
# the demo firmware as load file and a fresh flash file. Ctrl-L programs the
# simulated processor, which then greets with the converter's serial number;
# the flash file holds the stamped image. Then the calibration file goes to
# its place without disturbing the firmware.
# Usage: demo_session.sh 4180TERM-SIM DEMO-FIRMWARE DEMO-CALIBRATION WORKDIR
set -u
PROGRAM=$1 FIRMWARE=$2 CALIBRATION=$3 WORK=$4
mkdir -p "$WORK"
cd "$WORK" || exit 1
RUNS=0
SOCKET="sim-demo-$$-0"
FLASH="$WORK/demo-flash.bin"
rm -f "$FLASH" rc.txt

fail() {
    echo "FAIL: $*"
    echo "---- screen ----"
    tmux -L "$SOCKET" capture-pane -p -t demo 2>/dev/null
    tmux -L "$SOCKET" kill-server 2>/dev/null
    exit 1
}
screen() { tmux -L "$SOCKET" capture-pane -p -t demo; }
wait_for() {  # TEXT: up to 30 s, polled
    for _ in $(seq 300); do
        screen | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    fail "waiting for '$1'"
}
wait_twice() {  # TEXT: until it shows twice, up to 30 s
    for _ in $(seq 300); do
        [ "$(screen | grep -cF -- "$1")" -ge 2 ] && return 0
        sleep 0.1
    done
    fail "waiting for a second '$1'"
}
wait_exit() {
    for _ in $(seq 100); do
        [ -s rc.txt ] && return 0
        sleep 0.1
    done
    fail "the program did not end"
}
run() {  # LOADFILE: each run on a tmux server of its own
    rm -f rc.txt
    tmux -L "$SOCKET" kill-server 2>/dev/null
    RUNS=$((RUNS + 1))
    SOCKET="sim-demo-$$-$RUNS"
    tmux -L "$SOCKET" new-session -d -s demo -x 120 -y 50 \
        "SIM4180=flash=$FLASH '$PROGRAM' '$1'; echo \$? > rc.txt; sleep 600"
}

run "$FIRMWARE"
wait_for "CNTL-L to program processor from $FIRMWARE"
wait_for "Using 9600 BAUD"
screen | grep -q "Terix Technology" && fail "blank flash greeted"
tmux -L "$SOCKET" send-keys -t demo C-l
wait_for "===== Device ID = 0x04  0x20 ====="
wait_for "Terix Technology, 4190, TX4180S1"
tmux -L "$SOCKET" send-keys -t demo "hello4180"
wait_for "hello4180"
tmux -L "$SOCKET" send-keys -t demo C-c
wait_exit
[ "$(cat rc.txt)" = 0 ] || fail "exit code $(cat rc.txt)"

# The flash holds the image, the serial number over the placeholder, the
# fill to a multiple of 4, and erased cells after it.
python3 "$(dirname "$0")/stamped_flash.py" "$FIRMWARE" "$FLASH" TX4180S1 || fail "flash contents"

run "$CALIBRATION"
wait_for "Terix Technology, 4190, TX4180S1"   # the program starts at power-on
tmux -L "$SOCKET" send-keys -t demo C-l
wait_for "===== Erasing sector 124..."
wait_for "===== Resetting processor..."
wait_twice "Terix Technology, 4190, TX4180S1"
tmux -L "$SOCKET" send-keys -t demo C-c
wait_exit
python3 - "$CALIBRATION" "$FLASH" <<'PY' || fail "calibration in flash"
import sys
cal = open(sys.argv[1], "rb").read()
flash = open(sys.argv[2], "rb").read()
assert flash[0x1F000:0x1F000 + len(cal)] == cal
assert flash[0x140:0x160] == b"Terix Technology, 4190, TX4180S1"
PY
tmux -L "$SOCKET" kill-server 2>/dev/null
echo "demo session: programmed, greeted, calibration placed"
