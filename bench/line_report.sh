#!/bin/sh
# The report's cost against its bounds: a ledger filled by the generator of
# realistic runs (flash_line_fill: six benches, operators by shift, a new
# image every 24 days, a failure mix of most kinds, reworks) with 10^4,
# 10^5 and 10^6 runs, on an SQLite file and on a throw-away PostgreSQL
# server of its own (initdb, pg_ctl), and `4180flash report` over each, pinned to one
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

# A PostgreSQL server of the benchmark's own (its folder, its socket, a free
# port): the fill of 10^6 runs takes minutes, too long to hold the lock under
# which the tests' pg_virtualenv clusters take turns.
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -n "$pgbin" ] && [ -x "$pgbin/initdb" ]; then
    server() {  # the server refuses to run as root
        if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
    }
    pg=$work/pg
    mkdir -p "$pg"
    [ "$(id -u)" -ne 0 ] || chown postgres "$pg"
    server "$pgbin/initdb" -D "$pg/data" --auth=trust -U postgres >/dev/null
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    server "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/log" -w -o "-p $port -k $pg -c listen_addresses=''" \
        start >/dev/null
    trap 'server "$pgbin/pg_ctl" -D "$pg/data" -m fast stop >/dev/null; rm -rf "$work"' EXIT INT TERM
    export PGHOST=$pg PGPORT=$port PGUSER=postgres
    # The server's backends are forked from its postmaster: pinned to the
    # core while the reports run, so that server and client share it.
    postmaster=$(head -n 1 "$pg/data/postmaster.pid")
    for runs in $sizes; do
        psql -q -d postgres -c "CREATE DATABASE line$runs"
        "$fill" "postgresql:///line$runs" "$runs"
        psql -q -d "line$runs" -c "VACUUM ANALYZE"
        bytes=$(psql -Atd postgres -c "SELECT pg_database_size('line$runs')")
        taskset -a -p -c "$core" "$postmaster" >/dev/null
        sh "$work/cost.sh" "postgresql:///line$runs" "$runs" postgresql "$bytes" || result=1
        taskset -a -p -c "0-$(($(nproc) - 1))" "$postmaster" >/dev/null
        psql -q -d postgres -c "DROP DATABASE line$runs"
    done
else
    echo "postgresql: skipped, no server installed (install-deps.sh test installs postgresql)"
fi
exit $result
