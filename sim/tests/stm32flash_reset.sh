#!/bin/sh
# stm32flash_reset.sh 4180SIM: Debian's stm32flash on 4180sim's pseudo-terminal
# (BOOT0 held high, --boot loader). Its -R loads a reset routine into SRAM
# and starts it with Go: the simulated part resets into its bootloader, so
# that the next run finds it; and system memory reads as the simulation's
# own content, not zeros.
set -eu
sim=$1
work=$(mktemp -d)
pid=
cleanup() {
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
    [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "stm32flash_reset.sh: $*" >&2
    exit 1
}
mkfifo "$work/out"
"$sim" --pty --flash "$work/flash.bin" --boot loader >"$work/out" &
pid=$!
read -r pty <"$work/out" || fail "4180sim printed no pseudo-terminal"
# 4180sim does not check parity on the pseudo-terminal: 8N1 spares the
# tool's parity settings.
run() {
    timeout 60 stm32flash -m 8n1 -b 115200 "$@" "$pty" >"$work/log" 2>&1 ||
        fail "stm32flash $* failed: $(cat "$work/log")"
}
run -R
grep -q "Reset done" "$work/log" || fail "no reset: $(cat "$work/log")"
run  # finds the bootloader again
grep -q "Device ID *: 0x0420" "$work/log" || fail "the second run found no part: $(cat "$work/log")"
run -S 0x1FFFF000:256 -r "$work/system.bin"
[ "$(od -An -tx1 -N8 "$work/system.bin" | tr -d ' \n')" = 0002002021f0ff1f ] ||
    fail "system memory's vectors: $(od -An -tx1 -N8 "$work/system.bin")"
dd if="$work/system.bin" bs=1 skip=64 count=64 2>/dev/null | grep -q "system memory" ||
    fail "system memory holds no text of the simulation's"
echo "stm32flash_reset.sh: -R resets the part; system memory reads the simulation's content"
