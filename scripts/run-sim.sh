#!/bin/sh
# Builds the terminal on the simulated instrument and the demo files, and
# starts it with the demo firmware as load file and the processor's flash
# kept in a file of the build tree: Ctrl-L programs it, after which the
# instrument greets with the converter's serial number. Extra arguments go to
# the program (e.g. -l session.log).
#
# It installs only what building and running need, builds only what it
# starts (a first configure leaves the tests out), and keeps the output of
# the package install and the build in build/linux/run-sim.log, shown only
# when a step fails.
set -eu
cd "$(dirname "$0")/.."
build=build/linux
log=$build/run-sim.log
mkdir -p "$build"
: >"$log"
quietly() {
    if ! "$@" >>"$log" 2>&1; then
        cat "$log" >&2
        echo "run-sim.sh: failed: $*" >&2
        exit 1
    fi
}
echo "Installing the packages for building (when missing)..." >&2
quietly sh scripts/install-deps.sh run
echo "Building the terminal on the simulated instrument..." >&2
[ -f "$build/CMakeCache.txt" ] || quietly cmake --preset linux -DTERM4180_TESTS=OFF
quietly cmake --build --preset linux -j "$(nproc)" --target 4180term-sim sim_demo_files
sim=$build/sim
export SIM4180="${SIM4180:-flash=$sim/demo-flash.bin}"
exec "$build/bin/4180term-sim" "$@" "$sim/demo-firmware.bin"
