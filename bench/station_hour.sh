#!/bin/sh
# A scripted hour of simulated plugging (8 units in and out at random times
# from a fixed seed, through SIM4180 plug=K@MS and unplug=K@MS) through
# 4180flash-sim, through the real Linux 4180flash with libftdi1 on the
# simulated libusb, and through 4180flash.exe under Wine on the simulated
# ftd2xx.dll (the windows preset built here; left out without wine): every
# plug written exactly once, records to match; each run prints its plugs,
# units programmed, duplicates and missed plugs.
# HOUR_MINUTES (default 60), HOUR_SPEED (default 20, 10 on the simulated
# libusb) and HOUR_STAY (the polls a unit stays, default 40-160) change the
# hour.
#   bench/station_hour.sh
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux -j 6 >/dev/null
b=build/linux
work="${TMPDIR:-/tmp}/4180-station-hour.$$"
trap 'rm -rf "$work"' EXIT INT TERM
sh flash/tests/station_program.sh hour $b/bin/4180flash-sim $b/sim/demo-firmware.bin \
    sim/tests/stamped_flash.py "$work/sim"
sh flash/tests/station_program.sh hour $b/bin/4180flash $b/sim/demo-firmware.bin \
    sim/tests/stamped_flash.py "$work/usbsim" scripts/usbsim-run.sh
if command -v wine >/dev/null; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j 6 >/dev/null
    WINEPATH=$PWD/build/windows/sim-dll sh flash/tests/station_program.sh hour \
        build/windows/bin/4180flash.exe "$PWD/$b/sim/demo-firmware.bin" sim/tests/stamped_flash.py \
        "$work/wine" "$PWD/cmake/wine-run.sh" "$PWD/build/windows/wine-prefix"
else
    echo "no wine: the hour under Wine left out"
fi
