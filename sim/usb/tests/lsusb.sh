#!/bin/sh
# lsusb.sh USBSIM_DIR: Debian's lsusb (usbutils) and ftdi_eeprom (ftdi-eeprom)
# over the simulated libusb. `lsusb -v` lists a bench of two converters as
# an FT232RL's listing reads, the strings and the device status read by
# standard requests, the device qualifier's stall passed over in silence.
# Then ftdi_eeprom writes the configuration's power fields into unit 1's
# EEPROM, and the next enumeration shows them on that unit alone.
set -eu
LD_LIBRARY_PATH=$(cd "$1" && pwd)${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
export LD_LIBRARY_PATH
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
SIM4180=units=2,flash=$work/flash.bin
export SIM4180
# USBSIM_CLIENT_PRELOAD: a sanitizer's runtime that a sanitized library
# needs in the clients (not in this shell and its tools).
client() {
    LD_PRELOAD=${USBSIM_CLIENT_PRELOAD:-} "$@"
}
failures=0
fail() {
    echo "lsusb.sh: $*" >&2
    failures=$((failures + 1))
}
# expect FILE TEXT...: each TEXT is a line of FILE, spaces squeezed.
expect() {
    file=$1
    shift
    for line in "$@"; do
        tr -s ' ' <"$file" | sed 's/^ //; s/ $//' | grep -qxF "$line" || fail "no line '$line' in $file"
    done
}

client lsusb >"$work/list" 2>"$work/list.err" || fail "lsusb failed: $(cat "$work/list.err")"
[ "$(grep -c 'ID 0403:6001' "$work/list")" = 2 ] || fail "lsusb lists: $(cat "$work/list")"

client lsusb -v -d 0403:6001 >"$work/verbose" 2>"$work/verbose.err" || fail "lsusb -v failed"
[ ! -s "$work/verbose.err" ] || fail "lsusb -v complained: $(cat "$work/verbose.err")"
expect "$work/verbose" "bcdUSB 2.00" "idVendor 0x0403 Future Technology Devices International, Ltd" \
    "bcdDevice 6.00" "bNumConfigurations 1" "wTotalLength 0x0020" "bmAttributes 0xa0" \
    "(Bus Powered)" "Remote Wakeup" "MaxPower 90mA" "iInterface 2 Terix USB UART" \
    "bEndpointAddress 0x81 EP 1 IN" "bEndpointAddress 0x02 EP 2 OUT" \
    "wMaxPacketSize 0x0040 1x 64 bytes" "Device Status: 0x0000"
[ "$(grep -c 'Device Status: *0x0000' "$work/verbose")" = 2 ] || fail "not two devices' status"
grep -qi "qualifier" "$work/verbose" && fail "a device qualifier from a full-speed device"

cat >"$work/power.conf" <<CONF
vendor_id=0x0403
product_id=0x6001
manufacturer="FTDI"
product="Terix USB UART"
serial="TX4180S1"
use_serial=true
self_powered=true
remote_wakeup=false
max_power=250
CONF
# The tool resets the port after writing: the descriptors changed, so the
# device comes back as a new one and its old handle fails to close.
(cd "$work" && client ftdi_eeprom --device s:0x0403:0x6001:TX4180S1 --flash-eeprom power.conf) \
    >"$work/flash.out" 2>&1 || fail "ftdi_eeprom failed: $(cat "$work/flash.out")"
grep -q "FTDI write eeprom: 0" "$work/flash.out" || fail "ftdi_eeprom wrote nothing: $(cat "$work/flash.out")"
client lsusb -v -d 0403:6001 >"$work/after" 2>"$work/after.err" || fail "lsusb -v failed after the write"
expect "$work/after" "bmAttributes 0xc0" "Self Powered" "MaxPower 250mA" "Device Status: 0x0001" \
    "bmAttributes 0xa0" "MaxPower 90mA" "Device Status: 0x0000"
grep -q "Remote Wakeup" "$work/after" || fail "unit 2 lost its remote wake-up"
[ "$(grep -c 'MaxPower *250mA' "$work/after")" = 1 ] || fail "not unit 1 alone at 250 mA"

[ "$failures" = 0 ] || exit 1
echo "lsusb.sh: lsusb and ftdi_eeprom as on an FT232R"
