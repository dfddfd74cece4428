#!/bin/sh
# Builds the Linux programs and starts the terminal on the simulated
# instrument, with the demo firmware as load file and the processor's flash
# kept in a file of the build tree: Ctrl-L programs it, after which the
# instrument greets with the converter's serial number. Extra arguments go to
# the program (e.g. -l session.log).
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)"
sim=build/linux/sim
bin=build/linux/bin
export SIM4180="${SIM4180:-flash=$sim/demo-flash.bin}"
exec "$bin/4180term-sim" "$@" "$sim/demo-firmware.bin"
