#!/bin/bash
# The real Linux program, built over libftdi1, in a terminal (tmux), with the
# unmodified libftdi1 on the simulated libusb: an FT232R at the USB level in
# front of the simulated instrument. Start-up and the search by description
# and by serial number, a typed line echoed, Ctrl-F and Ctrl-S, Ctrl-R, the
# clipboard, and a whole Ctrl-L run with the flash compared byte for byte.
#   usbsim_session.sh PROGRAM USBSIM_RUN FIRMWARE WORKDIR
set -u
PROGRAM=$1
RUN=$2
FIRMWARE=$3
WORK=$4
. "$(dirname "$0")/session-lib.sh"
command -v python3 >/dev/null || skip "python3 is not installed"

rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
make_flash flash.bin SN00042
cap_text cap-expected.txt
SIM="SIM4180=product=0x420,flash=$WORK/flash.bin,serial=AB0CDEFG"
start_pane "$WORK"

echo "== session 1: the first description found, typed text, Ctrl-F and Ctrl-S, CAP, Ctrl-R"
run_in_pane env -u WAYLAND_DISPLAY -u DISPLAY "$SIM" "$RUN" "$PROGRAM" -l session.log
wait_for "Using 9600 BAUD"
wait_for "Terix Technology, 4180, SN00042"
talk_to_instrument
$TMUX_CMD show-buffer > osc-got.txt 2>/dev/null
cmp -s osc-got.txt cap-expected.txt || fail "terminal clipboard: $(cat -A osc-got.txt)"
# Ctrl-R resets the processor through the bit-bang pins: it greets again.
press C-r
wait_twice "Terix Technology, 4180, SN00042"
type_text "after"
wait_for "after"
press C-c
end_of_run 0
grep -q "hello" session.log || fail "the log lost the echo"

echo "== session 2: by serial number and by description"
run_in_pane env "$SIM" "$RUN" "$PROGRAM" -S AB0CDEFG
wait_for "SN00042"
type_text "byserial"
wait_for "byserial"
press C-c
end_of_run 0
run_in_pane env "$SIM" "$RUN" "$PROGRAM" -D "'Terix USB UART'"
wait_for "SN00042"
type_text "bydesc"
wait_for "bydesc"
press C-c
end_of_run 0

echo "== session 3: a serial number or description not attached"
run_in_pane env "$SIM" "$RUN" "$PROGRAM" -S NOSUCH
end_of_run 3
wait_for "*** Can't open serial number NOSUCH ***"
run_in_pane env "$SIM" "$RUN" "$PROGRAM" -D "'FT232R USB UART'"
end_of_run 3
wait_for "***** Can't open 4180/4190 synth. *****"

echo "== session 4: a write cut short by the chip (the 4th bulk transfer out) is a short count"
run_in_pane env "$SIM,fault=short:4" "$RUN" "$PROGRAM"
wait_for "SN00042"
type_text "abcdefg"
wait_for "*** Failed to write all bytes to the FTDI! (0: 1-->0) ***"
wait_for "*** Error sending byte to serial port!"
end_of_run 0

echo "== session 5: Ctrl-L programs the processor from a blank flash"
PROG_SIM="SIM4180=product=0x420,flash=$WORK/blank.bin,serial=AB0CDEFG"
rm -f blank.bin
run_in_pane env "$PROG_SIM" "$RUN" "$PROGRAM" -p "$FIRMWARE"
wait_for "CNTL-L to program processor from"
wait_for "Using 9600 BAUD"
press C-l
wait_for "===== Device ID = 0x04  0x20 =====" 60
wait_for "Terix Technology, 4190, AB0CDEFG" 120
type_text "programmed"
wait_for "programmed"
press C-c
end_of_run 0
python3 "$(dirname "$0")/../../sim/tests/stamped_flash.py" "$FIRMWARE" blank.bin AB0CDEFG ||
    fail "the flash differs from the stamped image"

echo "PASS"
