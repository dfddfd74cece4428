#!/bin/sh
# The station's throughput with 1, 4 and 16 slots against as many times one
# slot's, in real time on simulated converters (speed=1, three units a slot,
# the first ones plugged in staggered over one unit's time, each replaced as
# soon as its result shows); CPU time per unit and peak RSS of the process,
# the simulated instruments included. Prints the table; ends with 1 when a
# unit failed or 16 slots reach less than 0.95 of 16 times one slot.
#   bench/station.sh [--speed S] [--rounds R]
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux -j 6 --target flash_station_bench >/dev/null
out=$(STATION_BENCH_IMAGE=build/linux/sim/demo-firmware.bin \
    build/linux/flash/tests/flash_station_bench "$@" 1 4 16)
echo "$out"
echo "$out" | awk -F'\t' '$1 == 16 && $5 < 0.95 { print "16 slots below 0.95"; bad = 1 } END { exit bad }'
