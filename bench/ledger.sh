#!/bin/sh
# The ledger's cost per unit against the programming time of a unit, both
# measured in this run: 16 units written by 4180flash-sim on the simulated
# bench in real time (speed=1) give the programming time per unit; the
# ledger's own cost (its open shared by the 16 units, one serial allocated
# and one run appended per unit, each a transaction of its own) is measured
# on an SQLite file and on a throw-away PostgreSQL server (pg_virtualenv).
# The bench's 16 units are also written with each ledger, end to end.
# Prints every figure and ratio; ends with 1 when the ledger costs 1 % or
# more of a unit's programming time.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$(nproc)" >/dev/null
work="${TMPDIR:-/tmp}/4180-ledger-bench.$$"
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work"
flash=build/linux/bin/4180flash-sim
firmware=build/linux/sim/demo-firmware.bin
bench=build/linux/flash/tests/flash_ledger_bench
units=16

# Mean duration_ms of the record's lines; fails unless every unit is ok.
mean_ms() {
    python3 -c 'import json,sys
runs=[json.loads(l) for l in open(sys.argv[1])]
assert len(runs)==int(sys.argv[2]) and all(r["result"]=="ok" for r in runs), runs
print("%.1f" % (sum(r["duration_ms"] for r in runs)/len(runs)))' "$1" "$units"
}
# write UNITS_RECORD [--ledger WHERE]: prints the wall time in ms.
write() {
    record=$1
    shift
    start=$(date +%s%N)
    SIM4180="units=$units,speed=1" "$flash" --all --quiet --record "$record" "$@" write "$firmware" >/dev/null
    echo $((($(date +%s%N) - start) / 1000000))
}

plain_wall=$(write "$work/plain.jsonl")
unit_ms=$(mean_ms "$work/plain.jsonl")
echo "programming: $units units at once, ${plain_wall} ms wall, ${unit_ms} ms per unit (no ledger)"

result=0
report() {  # report STORE FIGURES WALL
    per_unit=$(echo "$2" | sed 's/.*per_unit_ms=//')
    ratio=$(python3 -c "print('%.3f' % (100 * $per_unit / $unit_ms))")
    echo "$1: $2"
    echo "$1: ${per_unit} ms per unit = ${ratio} % of a unit's programming time (bound 1 %);" \
        "the bench's $units units with it: ${3} ms wall against ${plain_wall} ms"
    python3 -c "import sys; sys.exit(0 if $ratio < 1 else 1)" || result=1
}

figures=$("$bench" "$work/bench.db" "$units")
wall=$(write "$work/sqlite.jsonl" --ledger "$work/units.db")
report sqlite "$figures" "$wall"

if command -v pg_virtualenv >/dev/null; then
    export flash firmware bench units work
    out=$(pg_virtualenv sh -c '
        "$bench" postgresql:///postgres "$units" || exit 1
        start=$(date +%s%N)
        SIM4180="units=$units,speed=1" "$flash" --all --quiet --ledger postgresql:///postgres \
            write "$firmware" >/dev/null || exit 1
        echo $((($(date +%s%N) - start) / 1000000))' 2>/dev/null)
    # pg_virtualenv tells of its cluster on the same output.
    report postgresql "$(echo "$out" | grep '^open_ms=')" "$(echo "$out" | grep -x '[0-9]*' | tail -n 1)"
else
    echo "postgresql: skipped, no pg_virtualenv (install-deps.sh test installs it)"
fi
exit $result
