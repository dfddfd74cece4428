#!/bin/sh
# Naming converters that cannot be opened by a serial, through a real
# 4180flash on a simulated bench of four: a blank EEPROM, a corrupt one, one
# whose programming lost power halfway, and a factory-fresh one.
#   repair_name_bench.sh WORKDIR SPEED PATH_PREFIX -- PROGRAM...
# PROGRAM... runs 4180flash (4180flash-sim, the Linux program through
# libftdi1 on the simulated libusb, or 4180flash.exe under Wine; PATH_PREFIX
# Z: for the files it is given, "-" for none). With EEPROM_READER set (a
# command), a client nobody here wrote (python3-ftdi1) reads the four
# EEPROMs back afterwards.
#   list shows each at its location; identity shows the blank and the bad
#   checksums; one name --all names all four, each found again at its
#   location under its new serial; the reader finds four valid EEPROMs with
#   distinct serials; --location chooses one converter; a location with
#   nothing attached is told.
set -u
work=$1 speed=$2 prefix=$3
shift 3
[ "$1" = -- ] && shift
[ "$prefix" = - ] && prefix=
. "$(dirname "$0")/repair_lib.sh"

export SIM4180="units=4,flash=${prefix}$work/flash.bin,speed=$speed,eeprom=blank@1,eeprom=corrupt@2,eeprom=half-written@3,eeprom=factory@4"
run "$@" list
[ $status -eq 0 ] || fail "list ended with $status: $out $(cat errors.txt)"
for k in 1 2 3; do
    printf '%s\n' "$out" | grep -qx "$((k - 1))	FT232R USB UART		FT232R	no-serial	0x1$k" ||
        fail "unit $k listed: $out"
done
printf '%s\n' "$out" | grep -qx "3	FT232R USB UART	A5[0-9A-Z]\{6\}	FT232R	usable	0x14" ||
    fail "the factory one listed: $out"

run "$@" --all identity
[ $status -eq 0 ] || fail "identity ended with $status: $out $(cat errors.txt)"
printf '%s\n' "$out" | grep -q "^at 0x11	ok	.*	blank	[0-9A-F]\{24\}$" || fail "blank: $out"
printf '%s\n' "$out" | grep -q "^at 0x12	ok	.*	bad	[0-9A-F]\{24\}$" || fail "corrupt: $out"
printf '%s\n' "$out" | grep -q "^at 0x13	ok	.*	bad	[0-9A-F]\{24\}$" || fail "half-written: $out"
printf '%s\n' "$out" | grep -q "^A5[0-9A-Z]\{6\}	ok	FT232R USB UART	.*	good	" || fail "factory: $out"

# Nothing else attached: told, and nothing is named.
run "$@" --location 0x15 name --set TX4180S9
[ $status -eq 3 ] || fail "name at an empty location ended with $status: $out"
grep -q "nothing attached at location 0x15" errors.txt || fail "empty location: $(cat errors.txt)"

# A unit without a serial is refused by write, with the way out.
printf '\000\040\000\040\001\001\000\010Terix Technology, 4190, 12345678\r\n\n\n' >fw.bin
run "$@" --location 1-1 write fw.bin
[ $status -ne 0 ] || fail "write took a converter without a serial"
grep -q "give it one with 4180flash name --location 0x11" errors.txt ||
    fail "write on a unit without serial: $(cat errors.txt)"

run "$@" --all --record record.jsonl name --serial-pattern 'TX4180S{n}'
[ $status -eq 0 ] || fail "name ended with $status: $out $(cat errors.txt)"
for k in 1 2 3 4; do
    printf '%s\n' "$out" | grep -q "^TX4180S$k	ok	name	.*named TX4180S$k" || fail "unit $k named: $out"
done
[ "$(grep -c '"operation":"name".*"result":"ok"' record.jsonl)" -eq 4 ] || fail "record: $(cat record.jsonl)"
grep -q '"serial":"TX4180S1","description":"Terix USB UART","location":"0x11"' record.jsonl ||
    fail "the record's location: $(cat record.jsonl)"

run "$@" list
expected=$(printf '%s\n' "INDEX	DESCRIPTION	SERIAL	TYPE	STATE	LOCATION" \
    "0	Terix USB UART	TX4180S1	FT232R	usable	0x11" "1	Terix USB UART	TX4180S2	FT232R	usable	0x12" \
    "2	Terix USB UART	TX4180S3	FT232R	usable	0x13" "3	Terix USB UART	TX4180S4	FT232R	usable	0x14")
[ "$out" = "$expected" ] || fail "list after name:
$out"
if [ -n "${EEPROM_READER:-}" ]; then
    read=$($EEPROM_READER) || fail "the EEPROM reader: $read"
    [ "$(printf '%s\n' "$read" | grep -c "^Terix USB UART	TX4180S[1-4]	checksum-good$")" -eq 4 ] ||
        fail "read back: $read"
    [ "$(printf '%s\n' "$read" | cut -f2 | sort -u | wc -l)" -eq 4 ] || fail "serials not distinct: $read"
fi

# --location chooses one converter, whatever serial it has now.
run "$@" --location 0x13 name --set TX4180S7
[ $status -eq 0 ] || fail "name --location ended with $status: $out $(cat errors.txt)"
printf '%s\n' "$out" | grep -q "^TX4180S7	ok	name	.*named TX4180S7 (was TX4180S3)" || fail "renamed: $out"
echo "ok: four converters without a usable serial named at their locations"
