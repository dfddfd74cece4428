#!/bin/sh
# The readout-protection repairs through a real 4180flash, as a line runs
# them:
#   repair_protect_bench.sh WORKDIR FIRMWARE SPEED PATH_PREFIX 4180SIM -- PROGRAM...
# (FIRMWARE "-": a small image made here.)
# PROGRAM... runs 4180flash (4180flash-sim, the Linux program through
# libftdi1 on the simulated libusb, or 4180flash.exe under Wine; PATH_PREFIX
# Z: for the files it is given, "-" for none). With 4180SIM (not "-"),
# Debian's stm32flash protects and unprotects the same simulated part on
# 4180sim's pseudo-terminal, over the same flash file.
#   In one scripted run: write --protect; a write refused, naming unprotect
#   and the vault; unprotect, the calibration back byte for byte, the unique
#   ID matched; the firmware written and verified. A unit whose calibration
#   the vault does not hold: unprotect refused, the flash file untouched.
#   stm32flash -j, then 4180flash unprotect; 4180flash protect, then
#   stm32flash -k.
set -u
work=$1 firmware=$2 speed=$3 prefix=$4 sim=$5
shift 5
[ "$1" = -- ] && shift
[ "$prefix" = - ] && prefix=
. "$(dirname "$0")/repair_lib.sh"
if [ "$firmware" = - ]; then
    # A firmware image: a vector table (stack pointer into SRAM, reset
    # handler in flash), then the marker with room for 8 characters.
    printf '\000\040\000\040\001\001\000\010Terix Technology, 4190, 12345678\r\nprotect bench\r\n\n\n' >fw.bin
else
    cp "$firmware" fw.bin || fail "no $firmware"
fi
printf 'PCAL\r\nREF 10.000000 MHz\r\nOFFSET +0.000012 ppm\r\nGAIN 1.000031\r\n' >cal.bin
# The calibration page as the part holds it: the file, then erased bytes.
page_of() {
    { cat cal.bin; head -c $((2048 - $(wc -c <cal.bin))) /dev/zero | tr '\0' '\377'; } >"$1"
}
page_of want-page.bin
ledger=${prefix}$work/line.db

export SIM4180="flash=${prefix}$work/unit.bin,speed=$speed"
run "$@" --ledger "$ledger" --record record.jsonl write --protect fw.bin cal.bin
[ $status -eq 0 ] || fail "write --protect ended with $status: $out $(cat errors.txt)"
grep -q '"operation":"write".*"verify":"passed","readout_protection":"on","calibration":"kept"' record.jsonl ||
    fail "the write's record: $(cat record.jsonl)"
uid=$(sed -n 's/.*"operation":"write".*"uid":"\([0-9A-F]\{24\}\)".*/\1/p' record.jsonl)
[ -n "$uid" ] || fail "no unique ID in the record"
run "$@" info
printf '%s\n' "$out" | grep -q "readout-protection=on$" || fail "info: $out"

run "$@" --ledger "$ledger" write fw.bin
[ $status -eq 2 ] || fail "a write on a protected unit ended with $status"
grep -q "4180flash unprotect clears it, erasing the whole flash; the vault holds this unit's calibration" errors.txt ||
    fail "the protected unit's refusal: $(cat errors.txt)"

run "$@" --ledger "$ledger" --record record.jsonl unprotect
[ $status -eq 0 ] || fail "unprotect ended with $status: $out $(cat errors.txt)"
grep -q "\"operation\":\"unprotect\".*\"uid\":\"$uid\".*\"erase\":\"mass\",\"verify\":\"passed\",\"readout_protection\":\"off\",\"calibration\":\"restored\"" record.jsonl ||
    fail "the unprotect's record: $(cat record.jsonl)"
run "$@" --address 0x1F000 --length 2048 read page.bin
cmp -s page.bin want-page.bin || fail "the calibration did not come back byte for byte"
run "$@" --ledger "$ledger" write fw.bin
[ $status -eq 0 ] || fail "the write after unprotect ended with $status: $out $(cat errors.txt)"
printf '%s\n' "$out" | grep -q "	ok	write	.*	passed	" || fail "write after unprotect: $out"
run "$@" --address 0x1F000 --length 2048 read page.bin
cmp -s page.bin want-page.bin || fail "the calibration changed in the write after unprotect"

# A unit the vault knows nothing of: refused, the flash file as it was.
export SIM4180="flash=${prefix}$work/stranger.bin,speed=$speed,serial=TX4180S7,rdp=on"
run "$@" info
cp stranger.bin stranger-before.bin
run "$@" --ledger "$ledger" unprotect
[ $status -eq 2 ] || fail "unprotect without the vault's calibration ended with $status"
grep -q "the vault holds no calibration of TX4180S7: clearing readout protection erases the whole flash" errors.txt ||
    fail "the refusal: $(cat errors.txt)"
cmp -s stranger.bin stranger-before.bin || fail "the flash was touched"
export SIM4180="flash=${prefix}$work/stranger.bin,speed=$speed,serial=TX4180S7"
run "$@" info
printf '%s\n' "$out" | grep -q "readout-protection=on$" || fail "protection gone after the refusal: $out"

if [ "$sim" = - ]; then
    echo "ok: protected, unprotected with the calibration from the vault, written again"
    exit 0
fi
command -v stm32flash >/dev/null || fail "no stm32flash (install-deps.sh test installs it)"
# stm32flash on 4180sim's pseudo-terminal (BOOT0 held high), over unit.bin.
stm32() {
    mkfifo pty.fifo
    "$sim" --pty --flash "$work/unit.bin" --boot loader >pty.fifo 2>sim.err &
    pid=$!
    read -r pty <pty.fifo || fail "4180sim printed no pseudo-terminal: $(cat sim.err)"
    rm -f pty.fifo
    timeout 60 stm32flash -m 8n1 -b 115200 "$@" "$pty" >stm32.log 2>&1
    done=$?
    kill "$pid"
    wait "$pid" 2>/dev/null
    [ $done -eq 0 ] || fail "stm32flash $* failed: $(cat stm32.log)"
}
export SIM4180="flash=${prefix}$work/unit.bin,speed=$speed"
stm32 -j
run "$@" info
printf '%s\n' "$out" | grep -q "readout-protection=on$" || fail "after stm32flash -j: $out"
run "$@" --ledger "$ledger" unprotect
[ $status -eq 0 ] || fail "unprotect after stm32flash -j ended with $status: $out $(cat errors.txt)"
run "$@" --address 0x1F000 --length 2048 read page.bin
cmp -s page.bin want-page.bin || fail "the calibration is not back after stm32flash -j and unprotect"

run "$@" --ledger "$ledger" protect
[ $status -eq 0 ] || fail "protect ended with $status: $out $(cat errors.txt)"
stm32 -k
run "$@" info
printf '%s\n' "$out" | grep -q "readout-protection=off " || fail "after stm32flash -k: $out"
run "$@" --address 0x1F000 --length 2048 read page.bin
[ "$(od -An -v -tx1 page.bin | tr -d ' \nf')" = "" ] || fail "stm32flash -k left the flash"
echo "ok: protected, unprotected with the calibration from the vault, written again; stm32flash agrees"
