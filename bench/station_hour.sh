#!/bin/sh
# A scripted hour of simulated plugging (8 units in and out at random times
# from a fixed seed, through SIM4180 plug=K@MS and unplug=K@MS) through
# 4180flash-sim and through the real Linux 4180flash with libftdi1 on the
# simulated libusb: every plug written exactly once, records to match.
# HOUR_MINUTES (default 60) and HOUR_SPEED (default 20, 10 on the simulated
# libusb) change the hour and its speed-up. Skipped while the simulation
# has no plugging.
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
