#!/bin/sh
# The real Linux 4180flash (libftdi1) on a bench of three simulated FT232R
# converters behind the simulated libusb (scripts/usbsim-run.sh): the list,
# then a write to all units at once while the second unit vanishes part-way.
# The two others are programmed and verified, each with its own serial
# number stamped; the vanished one fails alone, and the record says so.
#   usbsim_bench.sh 4180FLASH USBSIM_RUN FIRMWARE STAMPED_FLASH_PY WORKDIR
# (USBSIM_LIB_DIR names the folder of the simulated library.) The bench runs
# at speed 2, not faster: the chip's 256-byte receive buffer must be read out
# in time, as on the bench, and a sanitizer build polls more slowly.
set -u
program=$1 usbsim_run=$2 firmware=$3 stamped=$4 work=$5
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v python3 >/dev/null || {
    echo "SKIPPED: no python3"
    exit 77
}
rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"

bench="units=3,flash=$work/flash.bin,speed=2"
list=$(SIM4180=$bench sh "$usbsim_run" "$program" list) || fail "list ended with $?"
expected=$(printf '%s\n' "INDEX	DESCRIPTION	SERIAL	TYPE	STATE	LOCATION" \
    "0	Terix USB UART	TX4180S1	FT232R	usable	0x11" \
    "1	Terix USB UART	TX4180S2	FT232R	usable	0x12" \
    "2	Terix USB UART	TX4180S3	FT232R	usable	0x13")
[ "$list" = "$expected" ] || fail "list shows:
$list"

SIM4180="$bench,fault=gone:3000@2" sh "$usbsim_run" "$program" write "$firmware" --all --quiet \
    --record "$work/record.jsonl" >"$work/table.txt" 2>"$work/errors.txt"
status=$?
[ $status -eq 2 ] || fail "write ended with $status, not 2: $(cat "$work/table.txt" "$work/errors.txt")"
for unit in 1 3; do
    python3 "$stamped" "$firmware" "$work/flash-TX4180S$unit.bin" "TX4180S$unit" ||
        fail "unit $unit's flash"
    grep -q "^TX4180S$unit	ok	write	.*	passed	" "$work/table.txt" || fail "unit $unit's row"
    grep "\"serial\":\"TX4180S$unit\"" "$work/record.jsonl" | grep -q '"verify":"passed".*"result":"ok"' ||
        fail "unit $unit's record"
done
grep -q "^TX4180S2	failed	write	" "$work/table.txt" || fail "unit 2's row: $(cat "$work/table.txt")"
grep "\"serial\":\"TX4180S2\"" "$work/record.jsonl" | grep -q '"result":"failed","error":"[^"]' ||
    fail "unit 2's record"
[ "$(wc -l <"$work/record.jsonl")" -eq 3 ] || fail "record lines: $(cat "$work/record.jsonl")"
echo "three converters through libftdi1: two programmed and verified, the vanished one failed alone"
