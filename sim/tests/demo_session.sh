#!/bin/bash
# The demo as a new user runs it: 4180term-sim in a real terminal (tmux) with
# the demo firmware as load file and a fresh flash file. Ctrl-L programs the
# simulated processor, which then greets with the converter's serial number;
# the flash file holds the stamped image. Then the calibration file goes to
# its place without disturbing the firmware.
# Usage: demo_session.sh 4180TERM-SIM DEMO-FIRMWARE DEMO-CALIBRATION WORKDIR
set -u
PROGRAM=$1 FIRMWARE=$2 CALIBRATION=$3 WORK=$4
. "$(dirname "$0")/../../tests/interactive/session-lib.sh"
mkdir -p "$WORK"
cd "$WORK" || exit 1
FLASH="$WORK/demo-flash.bin"
rm -f "$FLASH" "$FLASH.eeprom"

start_pane "$WORK"

run_in_pane env "SIM4180=flash=$FLASH" "$PROGRAM" "$FIRMWARE"
wait_for "CNTL-L to program processor from $FIRMWARE"
wait_for "Using 9600 BAUD"
pane_text | grep -q "Terix Technology" && fail "blank flash greeted"
press C-l
wait_for "===== Device ID = 0x04  0x20 ====="
wait_for "Terix Technology, 4190, TX4180S1"
type_text "hello4180"
wait_for "hello4180"
press C-c
end_of_run 0

# The flash holds the image, the serial number over the placeholder, the
# fill to a multiple of 4, and erased cells after it.
python3 "$(dirname "$0")/stamped_flash.py" "$FIRMWARE" "$FLASH" TX4180S1 || fail "flash contents"

run_in_pane env "SIM4180=flash=$FLASH" "$PROGRAM" "$CALIBRATION"
wait_for "Terix Technology, 4190, TX4180S1"   # the program starts at power-on
press C-l
wait_for "===== Erasing sector 124..."
wait_for "===== Resetting processor..."
wait_twice "Terix Technology, 4190, TX4180S1"
press C-c
end_of_run 0
python3 - "$CALIBRATION" "$FLASH" <<'PY' || fail "calibration in flash"
import sys
cal = open(sys.argv[1], "rb").read()
flash = open(sys.argv[2], "rb").read()
assert flash[0x1F000:0x1F000 + len(cal)] == cal
assert flash[0x140:0x160] == b"Terix Technology, 4190, TX4180S1"
PY
echo "demo session: programmed, greeted, calibration placed"
