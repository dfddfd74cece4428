#!/bin/sh
# Builds the Linux programs and runs the programming benchmark on the
# simulated instrument in real time: 4180flash against its computed floor,
# one unit against four, and the terminal's Ctrl-L and stm32flash beside it.
# Takes about three minutes; prints every figure and ratio, and ends with 1
# when a bound does not hold.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)"
work="${TMPDIR:-/tmp}/4180-bench.$$"
trap 'rm -rf "$work"' EXIT INT TERM
python3 bench/flash_bench.py build/linux/bin build/linux/sim "$work"
