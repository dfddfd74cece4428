#!/bin/sh
# Builds the Linux programs and starts the terminal on the simulated
# instrument.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)"
exec build/linux/sim/4180term-sim "$@"
