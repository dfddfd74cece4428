#!/bin/sh
# Receiving at 115200 as the terminal does, through the real libftdi1 on the
# simulated libusb and through the simulated D2XX driver, in one run: bytes
# lost and the CPU of the driver's reader thread, idle and under load.
#   sh bench/receive.sh [SECONDS]   (default 10 each, idle and loaded)
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux -j 6 --target receive_bench_libftdi receive_bench_sim usbsim >/dev/null
work="${TMPDIR:-/tmp}/4180-receive.$$"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT INT TERM
# A program in flash, so that the firmware echoes.
head -c 131072 /dev/zero | tr '\0' '\377' > "$work/flash.bin"
printf '\000\040\000\040\001\001\000\010' | dd of="$work/flash.bin" conv=notrunc status=none
s=${1:-10}
status=0
echo "== libftdi1 backend on the simulated libusb"
# The simulated device works on threads of its own, so that the reader
# thread's figure is the backend's alone.
SIM4180="flash=$work/flash.bin" USBSIM_DEVICE_THREADS=1 USBSIM_LIB_DIR=build/linux/usbsim scripts/usbsim-run.sh build/linux/bench/receive_bench_libftdi TX4180S1 "$s" || status=1
echo "== simulated D2XX driver"
SIM4180="flash=$work/flash.bin" build/linux/bench/receive_bench_sim TX4180S1 "$s" || status=1
exit $status
