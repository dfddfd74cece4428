#!/bin/sh
# The doctor on a simulated bench of two programmed units, through one of
# the three ways a program meets the converters: 4180flash-sim, the real
# 4180flash over libftdi1 and the simulated libusb, 4180flash.exe under Wine
# on the simulated ftd2xx.dll. The units are written first (firmware and
# calibration); the doctor's report must hold every field as the bench
# holds it, and the doctor must leave every flash and EEPROM file as it was.
#   doctor_bench.sh KIND WORKDIR FIRMWARE CHECKER COMMAND...
# KIND: sim, usbsim or wine; COMMAND: how to start the program.
set -u
kind=$1 work=$2 firmware=$3 checker=$4
shift 4
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v python3 >/dev/null || {
    echo "SKIPPED: no python3"
    exit 77
}
rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
cd "$work" || exit 1
fw=fw.${firmware##*.}
cp "$firmware" "$fw"
python3 -c 'import sys; sys.stdout.buffer.write(b"PCAL" + bytes(range(256)) * 8)' | head -c 2048 >cal.bin
flash=$work/flash.bin
[ "$kind" = wine ] && flash="Z:$work/flash.bin"
# Speed 2: the firmware starts 50 ms of real time after the reset's release.
# Faster, a loaded machine (Wine's above all) may stretch the calls between
# that release and the converter's return to serial mode beyond the start,
# and the greeting would come while the pins are still bit-banged. Through
# libusb, real time: the chip holds 256 bytes, and a sanitizer build on two
# busy cores read the calibration page too late at speed 2 (an overrun,
# which the doctor reports rather than reads again).
speed=2
[ "$kind" = usbsim ] && speed=1
export SIM4180="units=2,flash=$flash,speed=$speed"

"$@" write "$fw" cal.bin --all --quiet >write.out 2>&1 || fail "the units could not be written: $(cat write.out)"
sums() { sha256sum flash-TX4180S*.bin flash-TX4180S*.bin.eeprom; }
sums >before.sums

"$@" doctor --report report.json >summary.out 2>summary.err
status=$?
tr -d '\r' <summary.out >summary.txt
[ $status -eq 0 ] || fail "doctor ended with $status: $(cat summary.txt summary.err)"
sums | cmp -s - before.sums || fail "the doctor changed a flash or EEPROM file"
for k in 1 2; do
    grep -q "^unit TX4180S$k: ok\$" summary.txt || fail "no 'unit TX4180S$k: ok' in: $(cat summary.txt)"
    grep -q "^converter $((k - 1)): TX4180S$k " summary.txt || fail "no converter line $k"
done
grep -q "Get answer times: ok, 20 Gets: min .* ms, median .* ms, max .* ms (USB frame 1 ms)" \
    summary.txt || fail "no answer times in: $(cat summary.txt)"
grep -q "^report: report.json\$" summary.txt || fail "the summary does not name the report"
python3 "$checker" report.json "$kind" "$work/flash.bin" 2 || exit 1

# The report on standard output, the summary then on standard error.
"$@" doctor -s TX4180S2 --report - >report-stdout.json 2>summary2.err ||
    fail "doctor --report - ended with $?"
tr -d '\r' <report-stdout.json | python3 -c 'import json, sys; r = json.load(sys.stdin); assert [u["serial"] for u in r["units"]] == ["TX4180S2"], r["units"]' ||
    fail "--report - is not the JSON of TX4180S2 alone"
tr -d '\r' <summary2.err | grep -q "^unit TX4180S2: ok" || fail "no summary on standard error"
echo "doctor ($kind): summary and report hold what the bench holds; nothing written"
