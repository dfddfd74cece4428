#!/bin/bash
# A programming run of the Windows build under Wine in a terminal (tmux),
# with the simulated instrument as ftd2xx.dll beside the program: Ctrl-L
# loads a firmware image into the simulated processor from blank flash. The
# screen shows the run step by step, the restarted firmware greets with the
# converter's serial number, and the flash file holds the stamped image.
#   wine_program.sh PROGRAM.exe FTD2XX.dll WORKDIR WINEPREFIX
#
# As in wine_session.sh, the session cannot be ended from the keyboard under
# Wine (Ctrl-C is a console event there); it ends through a failed write of a
# typed key, made to happen by the simulated converter (fault=short:N).
set -u
. "$(dirname "$0")/session-lib.sh"

wine_start "$@"

SERIAL=AB0CDEFG
IMAGE=fw4190.bin
IMAGE_LEN=1022        # not a multiple of 4: the programmer pads the last word
MARKER_AT=320         # 0x140
FIELD_AT=$((MARKER_AT + 24))

# put_bytes FILE OFFSET HEX...: writes the bytes at OFFSET.
put_bytes() {
    local file=$1 at=$2 esc=
    shift 2
    for b in "$@"; do esc+="\\x$b"; done
    printf "$esc" | dd of="$file" bs=1 seek="$at" conv=notrunc status=none
}

# The image: stack pointer 0x20002000 and reset vector 0x080000C1, a filler
# pattern, and the identification marker with its placeholder serial number
# followed by a zero byte (room for a 16-character serial number).
{
    esc=
    for ((i = 0; i < IMAGE_LEN; i++)); do esc+=$(printf '\\x%02x' $(((i * 37 + 11) & 0x7F | 0x80))); done
    printf "$esc"
} > "$IMAGE"
put_bytes "$IMAGE" 0 00 20 00 20 c1 00 00 08
printf 'Terix Technology, 4190, 12345678\000' |
    dd of="$IMAGE" bs=1 seek="$MARKER_AT" conv=notrunc status=none
[ "$(stat -c %s "$IMAGE")" = "$IMAGE_LEN" ] || fail "the image is $(stat -c %s "$IMAGE") bytes"

# What the flash must hold afterwards: the image with the serial number over
# the placeholder, erased (0xFF) cells everywhere else, the pad included.
head -c 131072 /dev/zero | tr '\0' '\377' > flash-expected.bin
dd if="$IMAGE" of=flash-expected.bin conv=notrunc status=none
printf '%s' "$SERIAL" | dd of=flash-expected.bin bs=1 seek="$FIELD_AT" conv=notrunc status=none

wine_prefix

start_pane "$WORK"

# Writes of the programming run (1022 bytes, padded to 1024, product 0x420:
# one 1 KiB page, four 256-byte blocks):
#   reset into the bootloader, two pin bytes          2
#   synchronisation 0x7F                              1
#   Get, Get ID                                       2
#   erase page 0: command, page list                  2
#   four blocks: command, address, data              12
#   reset into the program, two pin bytes             2
#   CR after the rate is restored                     1   = 22
# Then the keys of "hello" (23 to 27); the 28th write, the key "q", is short.
SIM="SIM4180=product=0x420,flash=Z:$WORK/flash.bin,serial=$SERIAL,fault=short:28"
[ -e flash.bin ] && fail "flash.bin exists before the run"
run_in_pane env -u DISPLAY "$SIM" wine ./4180term.exe -p "$IMAGE"
wait_for "CNTL-L to program processor from $IMAGE" 120
wait_for "Using 9600 BAUD"
# Blank flash: the processor halts, nothing greets.
sleep 1
pane_text | grep -q "Terix Technology" && fail "blank flash greeted"
press C-l
wait_for "Terix Technology, 4190, $SERIAL" 120

# The run as the screen shows it, from the device line on, trailing blanks
# dropped; each progress text has overwritten itself and shows its last step.
{
    printf '%s\n' "===== Using device: \"Terix USB UART\"  SN:$SERIAL"
    printf '%s\n' "===== Resetting processor..."
    printf '%s\n' "===== Bootloader version 34 ====="
    printf '%s\n' "===== Device ID = 0x04  0x20 ====="
    printf '%s\n' "===== Programming file $IMAGE,  len=$IMAGE_LEN bytes"
    printf '%s\n' "===== Erasing sector 0..."
    printf '%s\n' "===== Programming location 0x8000300..."
    printf '%s\n' "===== Resetting processor..."
    printf '%s\n' "Terix Technology, 4190, $SERIAL"
} > screen-expected.txt
pane_text | sed 's/[[:space:]]*$//' | sed -n '/^===== Using device/,$p' | head -n 9 > screen-got.txt
cmp -s screen-got.txt screen-expected.txt || {
    diff screen-expected.txt screen-got.txt >&2
    fail "the screen differs"
}

# The flash file, byte for byte.
cmp flash.bin flash-expected.bin >&2 || fail "the flash does not hold the stamped image"

# The restarted firmware echoes keys, on the line after its greeting; the
# sixth key's write is the short one.
type_text "hello"
for _ in $(seq 300); do
    pane_text | sed -n '/^Terix Technology, 4190/,$p' | tail -n +2 | grep -qF hello && break
    sleep 0.1
done
pane_text | sed -n '/^Terix Technology, 4190/,$p' | tail -n +2 | grep -qF hello ||
    fail "no echo after programming"
type_text "q"
wait_for "*** Failed to write all bytes to the FTDI! (0: 1-->0) ***"
wait_for "*** Error sending byte to serial port!"
end_of_run 0
wineserver -k >/dev/null 2>&1
echo "PASS"
