#!/bin/sh
# The production flow for the instrument's identity, through a real
# 4180flash on a simulated bench of factory-fresh FT232R converters:
#   identity_bench.sh WORKDIR FIRMWARE STAMPED_FLASH_PY SPEED PATH_PREFIX -- PROGRAM...
# (FIRMWARE "-": a small image of text made here.)
# PROGRAM... runs 4180flash: the Linux program through libftdi1 on the
# simulated libusb (usbsim-run.sh), 4180flash-sim, or 4180flash.exe under
# Wine beside the simulated DLL (PATH_PREFIX Z: for the files it is given;
# "-" for none). With IDENTITY_DUMP set (a command), libftdi1's own EEPROM
# decoder reads back what name wrote.
#   write refuses factory-fresh converters before erase; name gives four of
#   them four distinct serials that list shows after re-enumeration; write
#   stamps each instrument with its own; two converters given one serial by
#   hand are refused before erase; a unit whose processor changed is refused,
#   and identity --restore gives its converter the serial recorded for that
#   processor, after which write takes it.
set -u
work=$1 firmware=$2 stamped=$3 speed=$4 prefix=$5
shift 5
[ "$1" = -- ] && shift
[ "$prefix" = - ] && prefix=
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
command -v python3 >/dev/null || {
    echo "SKIPPED: no python3"
    exit 77
}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || fail "cannot make $work"
if [ "$firmware" = - ]; then
    # A firmware image: a vector table (stack pointer into SRAM, reset
    # handler in flash), then the marker with room for 8 characters.
    printf '\000\040\000\040\001\001\000\010Terix Technology, 4190, 12345678\r\nidentity bench image\r\n\n\n' >fw.bin
else
    cp "$firmware" fw.bin || fail "no $firmware"
fi
# A short reset hold: the simulation's processor takes any.
run() {
    out=$("$@" --reset-hold 20 2>errors.raw)
    status=$?
    out=$(printf '%s\n' "$out" | tr -d '\r')
    tr -d '\r' <errors.raw >errors.txt
}

bench="units=4,flash=${prefix}$work/flash.bin,speed=$speed"
export SIM4180="$bench,eeprom=factory"
run "$@" list
[ "$(printf '%s\n' "$out" | grep -c '	FT232R USB UART	A5[0-9A-Z]\{6\}	FT232R	usable	0x1[1-4]$')" -eq 4 ] ||
    fail "four factory-fresh converters listed as: $out $(cat errors.txt)"

# ---- write refuses them before erase
run "$@" --all --quiet --record record.jsonl write fw.bin
[ $status -eq 2 ] || fail "write to factory-fresh converters ended with $status: $out"
[ "$(printf '%s\n' "$out" | grep -c '	failed	write	0	not-done	.*factory identity')" -eq 4 ] ||
    fail "factory refusals: $out"
[ "$(grep -c '"erase":"none".*"result":"failed"' record.jsonl)" -eq 4 ] || fail "record: $(cat record.jsonl)"

# ---- name: four distinct serials, found again after the port cycle
run "$@" --all --quiet --record record.jsonl --operator tester name --serial-pattern 'TX4180S{n}'
[ $status -eq 0 ] || fail "name ended with $status: $out $(cat errors.txt)"
for k in 1 2 3 4; do
    printf '%s\n' "$out" | grep -q "^TX4180S$k	ok	name	.*named TX4180S$k (was A5" || fail "unit $k named: $out"
done
export SIM4180="$bench"
run "$@" list
expected=$(printf '%s\n' "INDEX	DESCRIPTION	SERIAL	TYPE	STATE	LOCATION" \
    "0	Terix USB UART	TX4180S1	FT232R	usable	0x11" "1	Terix USB UART	TX4180S2	FT232R	usable	0x12" \
    "2	Terix USB UART	TX4180S3	FT232R	usable	0x13" "3	Terix USB UART	TX4180S4	FT232R	usable	0x14")
[ "$out" = "$expected" ] || fail "list after name:
$out"
if [ -n "${IDENTITY_DUMP:-}" ]; then
    dump=$($IDENTITY_DUMP) || fail "libftdi1's decoder: $dump"
    for k in 1 2 3 4; do
        printf '%s\n' "$dump" | grep -qx "Terix USB UART	TX4180S$k	checksum-good" ||
            fail "libftdi1 decodes: $dump"
    done
fi
run "$@" --all identity --json
[ "$(printf '%s\n' "$out" | grep -c '"result":"ok","location":"0x1[1-4]","description":"Terix USB UART","serial":"TX4180S[1-4]","vendor_id":"0x0403","product_id":"0x6001","checksum":"good","problem":"","uid":"[0-9A-F]\{24\}"')" -eq 4 ] ||
    fail "identity --json: $out"

# ---- serials name refuses before any unit is touched
for refusal in "TX4180S3|TX4180S3 has been seen already" \
    "TX-41|serial 'TX-41' holds a character other than letters and digits" \
    "TX4180S1234567890|serial 'TX4180S1234567890' does not fit the firmware's field of"; do
    run "$@" --serial TX4180S1 --image fw.bin name --set "${refusal%%|*}"
    [ $status -eq 1 ] && grep -qF "4180flash: ${refusal#*|}" errors.txt ||
        fail "name --set ${refusal%%|*} ended with $status: $(cat errors.txt)"
done

# ---- write stamps each with its own serial
run "$@" --all --quiet --record record.jsonl write fw.bin
[ $status -eq 0 ] || fail "write ended with $status: $out $(cat errors.txt)"
for k in 1 2 3 4; do
    python3 "$stamped" fw.bin "flash-TX4180S$k.bin" "TX4180S$k" || fail "unit $k's flash"
done
[ "$(grep -c '"operation":"write",.*"serial":"TX4180S[1-4]",.*"uid":"[0-9A-F]\{24\}","operator":"tester".*"result":"ok"' record.jsonl)" -eq 0 ] ||
    fail "the operator stuck to later runs"
[ "$(grep -c '"operation":"write",.*"serial":"TX4180S[1-4]",.*"uid":"[0-9A-F]\{24\}",.*"result":"ok"' record.jsonl)" -eq 4 ] ||
    fail "record of the writes: $(cat record.jsonl)"

# ---- two converters given one serial by hand: refused before erase
cp flash-TX4180S2.bin.eeprom saved.eeprom && cp flash-TX4180S1.bin.eeprom flash-TX4180S2.bin.eeprom ||
    fail "cannot copy an EEPROM file"
cp flash-TX4180S2.bin flash-2-before.bin
run "$@" --all --quiet --record record.jsonl write fw.bin
[ $status -eq 2 ] || fail "write with a serial twice ended with $status: $out"
[ "$(printf '%s\n' "$out" | grep -c '^TX4180S1	failed	write	0	not-done	.*TX4180S1 is carried by 2 attached converters')" -eq 2 ] ||
    fail "duplicate refusals: $out"
cmp -s flash-TX4180S2.bin flash-2-before.bin || fail "the duplicate unit's flash was touched"
cp saved.eeprom flash-TX4180S2.bin.eeprom

# ---- a unit whose processor changed: unit 4's processor behind unit 2's converter
p4=$(grep '"operation":"write",.*"serial":"TX4180S4",.*"result":"ok"' record.jsonl | tail -n 1 |
    sed 's/.*"uid":"\([0-9A-F]*\)".*/\1/')
[ ${#p4} -eq 24 ] || fail "no unique ID recorded for TX4180S4: $(cat record.jsonl)"
export SIM4180="units=3,flash=${prefix}$work/flash.bin,speed=$speed,uid=$p4@2"
run "$@" --serial TX4180S2 --quiet --record record.jsonl write fw.bin
[ $status -eq 2 ] || fail "write to a changed processor ended with $status: $out"
printf '%s\n' "$out" | grep -q "^TX4180S2	failed	write	0	.*TX4180S2 was programmed into processor [0-9A-F]\{24\}; this is $p4: two instruments with one serial, or a replaced processor" ||
    fail "swap refusal: $out"
cmp -s flash-TX4180S2.bin flash-2-before.bin || fail "the changed unit's flash was touched"
run "$@" --serial TX4180S2 --quiet --record record.jsonl identity --restore
[ $status -eq 0 ] || fail "identity --restore ended with $status: $out $(cat errors.txt)"
printf '%s\n' "$out" | grep -q "^TX4180S4	ok	restore	.*restored TX4180S4 (was TX4180S2)" || fail "restore: $out"
run "$@" list
printf '%s\n' "$out" | grep -q "^1	Terix USB UART	TX4180S4	FT232R	usable	0x1[1-4]$" || fail "list after restore: $out"
run "$@" --serial TX4180S4 --quiet --record record.jsonl write fw.bin
[ $status -eq 0 ] || fail "write after restore ended with $status: $out $(cat errors.txt)"
python3 "$stamped" fw.bin flash-TX4180S2.bin TX4180S4 || fail "the restored unit's flash"
echo "four factory-fresh converters named, stamped, a duplicate and a changed processor refused, the serial restored"
