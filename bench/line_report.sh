#!/bin/sh
# The report's cost against its bounds: a ledger filled by the generator of
# realistic runs (flash_line_fill: six benches, operators by shift, a new
# image every 24 days, a failure mix of most kinds, reworks) with 10^4,
# 10^5 and 10^6 runs, on an SQLite file and on a throw-away PostgreSQL
# server (pg_virtualenv), and `4180flash report` over each, pinned to one
# core (taskset; for PostgreSQL the server's new backends too). Prints the
# time (the slowest of three reports), the page's size and the ledger's,
# beside the bounds for 10^6 runs (5 s, 2 MB); ends with 1 when one is
# broken.
#   bench/line_report.sh            # LINE_REPORT_RUNS="10000 100000" for fewer
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux -j 4 --target 4180flash flash_line_fill >/dev/null
program=$PWD/build/linux/bin/4180flash
fill=$PWD/build/linux/flash/tests/flash_line_fill
sizes=${LINE_REPORT_RUNS:-10000 100000 1000000}
core=${LINE_REPORT_CORE:-$(($(nproc) - 1))}
work="${TMPDIR:-/tmp}/4180-line-report-bench.$$"
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work"
export program fill core work

# report_cost WHERE RUNS STORE LEDGER_BYTES: one line of the table.
cat >"$work/cost.sh" <<'EOF'
where=$1 runs=$2 store=$3 ledger_bytes=$4
slowest=0
for attempt in 1 2 3; do
    start=$(date +%s%N)
    taskset -c "$core" "$program" report --ledger "$where" -o "$work/page.html"
    ms=$((($(date +%s%N) - start) / 1000000))
    [ $ms -gt $slowest ] && slowest=$ms
done
bytes=$(wc -c <"$work/page.html")
python3 - "$store" "$runs" "$slowest" "$bytes" "$ledger_bytes" <<'PY'
import sys
store, runs, ms, page, ledger = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
bound = runs >= 1000000
verdict = ""
if bound:
    verdict = "  bounds: %.2f s < 5 s %s, %.0f KB < 2048 KB %s" % (
        ms / 1000, "ok" if ms < 5000 else "BROKEN", page / 1024, "ok" if page < 2 * 1024 * 1024 else "BROKEN")
print("%-10s %9d runs  report %6.2f s  page %6.0f KB  ledger %6.0f MB%s"
      % (store, runs, ms / 1000, page / 1024, ledger / 1048576, verdict))
sys.exit(1 if bound and (ms >= 5000 or page >= 2 * 1024 * 1024) else 0)
PY
EOF

echo "one core: $core; the time is the slowest of three reports"
result=0
for runs in $sizes; do
    db=$work/line-$runs.db
    "$fill" "$db" "$runs"
    sh "$work/cost.sh" "$db" "$runs" sqlite "$(du -cb "$db"* | tail -n 1 | cut -f 1)" || result=1
    rm -f "$db"*
done

if command -v pg_virtualenv >/dev/null; then
    export sizes
    # The server's backends are forked from its postmaster: pinned to the
    # core while the reports run, so that server and client share it.
    flock "${TMPDIR:-/tmp}/4180flash-pg_virtualenv.lock" pg_virtualenv sh -c '
        status=0
        postmaster=$(head -n 1 "$(psql -Atc "SHOW data_directory")/postmaster.pid")
        for runs in $sizes; do
            psql -q -c "CREATE DATABASE line$runs" || exit 1
            "$fill" "postgresql:///line$runs" "$runs" || exit 1
            psql -q -d "line$runs" -c "VACUUM ANALYZE" || exit 1
            bytes=$(psql -Atc "SELECT pg_database_size('"'"'line$runs'"'"')")
            taskset -a -p -c "$core" "$postmaster" >/dev/null
            sh "$work/cost.sh" "postgresql:///line$runs" "$runs" postgresql "$bytes" || status=1
            taskset -a -p -c "0-$(($(nproc) - 1))" "$postmaster" >/dev/null
            psql -q -c "DROP DATABASE line$runs"
        done
        exit $status' >"$work/pg.out" 2>"$work/pg.err" || result=1
    # pg_virtualenv tells of its cluster on the same output.
    grep '^postgresql' "$work/pg.out" || cat "$work/pg.out" "$work/pg.err" >&2
else
    echo "postgresql: skipped, no pg_virtualenv (install-deps.sh test installs it)"
fi
exit $result
