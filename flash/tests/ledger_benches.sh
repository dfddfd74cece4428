#!/bin/sh
# The ledger through the real 4180flash-sim, as benches use it:
#   ledger_benches.sh sqlite   PROGRAM FIRMWARE WORKDIR
#   ledger_benches.sh postgres PROGRAM FIRMWARE WORKDIR
# The PostgreSQL run makes a throw-away cluster of its own (pg_virtualenv
# from postgresql-common; it works as root) and is skipped, saying so, where
# no server is installed (a failure under TERM4180_REQUIRE_POSTGRES, which
# the whole suite sets).
# Two benches that reserve 8 serials each at once get 16 distinct ones; a
# write of two units is in the history; export and import round trip; and on
# the server: a password in the URI refused, a newer schema refused, and a
# server stopped mid-run fails the units in progress (the record still says
# why) and lets no further unit be programmed. Two benches naming 8
# factory-fresh converters each at once from one pattern get 16 distinct
# serials, which the converters then carry.
set -u
kind=$1 program=$2 firmware=$3 work=$4
fail() {
    echo "FAIL ($kind): $*" >&2
    exit 1
}

if [ "$kind" = postgres ]; then
    if ! command -v pg_virtualenv >/dev/null || ! ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1; then
        # The whole suite installs the server: there a missing one is a failure.
        [ -z "${TERM4180_REQUIRE_POSTGRES:-}" ] ||
            fail "no PostgreSQL server (pg_virtualenv and postgres) although install-deps.sh test installs it"
        echo "SKIPPED: no PostgreSQL server here (install-deps.sh test installs postgresql)"
        exit 77
    fi
    rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
    # pg_virtualenv run as root makes the one cluster "regress" in
    # /etc/postgresql, and otherwise takes the first port it sees free: two
    # at once on one machine (another build's tests included) collide, so
    # they take turns under one lock. A cluster that could not be made (one
    # made by a run outside the lock: "exists", or half dropped) is tried
    # again; the tests proper mark that they started.
    tries=0
    while :; do
        rm -f "$work/cluster-up"
        flock "${TMPDIR:-/tmp}/4180flash-pg_virtualenv.lock" \
            pg_virtualenv sh "$0" postgres-cluster "$program" "$firmware" "$work" 2>"$work/cluster.err"
        status=$?
        tries=$((tries + 1))
        if [ $status -ne 0 ] && [ ! -e "$work/cluster-up" ] && [ $tries -lt 90 ]; then
            sleep 2
            continue
        fi
        cat "$work/cluster.err" >&2
        exit $status
    done
fi
if [ "$kind" = postgres-cluster ]; then
    kind=postgres
    : >"$work/cluster-up"
    # libpq takes host, port, user and password from pg_virtualenv's PG*.
    ledger=postgresql:///postgres
    other=postgresql:///copy
    psql -q -c 'CREATE DATABASE copy' || fail "cannot create a second database"
else
    rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
    ledger=$work/bench.db
    other=$work/copy.db
fi
cd "$work" || fail "no $work"

# ---- two benches reserve serials at once
for bench in 1 2; do
    "$program" --ledger "$ledger" ledger allocate 'TX4180S{n}' 8 >"serials-$bench.txt" 2>"errors-$bench.txt" &
done
wait
for bench in 1 2; do
    [ "$(wc -l <"serials-$bench.txt")" -eq 8 ] ||
        fail "bench $bench got: $(cat "serials-$bench.txt" "errors-$bench.txt")"
done
distinct=$(sort -u serials-1.txt serials-2.txt | wc -l)
[ "$distinct" -eq 16 ] || fail "16 serials asked for, $distinct distinct: $(cat serials-*.txt)"
sort -u serials-1.txt serials-2.txt | grep -qx TX4180S16 || fail "the numbering has gaps"

# ---- a write of two units, in the history and the record
# (speed 5, not 20: the simulation divides its read time-outs by the speed
# too, and on a loaded machine a few milliseconds are too few)
SIM4180="units=2,speed=5,flash=$work/flash.bin" "$program" --ledger "$ledger" --record record.jsonl \
    --all --quiet write "$firmware" >table.txt 2>errors.txt || fail "write: $(cat table.txt errors.txt)"
"$program" --ledger "$ledger" history --serial TX4180S2 >history.txt || fail "history ended with $?"
grep -q "	TX4180S2	[0-9A-F]\{24\}	write	ok	.*	$firmware	" history.txt || fail "history shows: $(cat history.txt)"
[ "$(wc -l <history.txt)" -eq 2 ] || fail "history of one unit: $(cat history.txt)"
"$program" --ledger "$ledger" history --since 2000-01-01 --json >all.jsonl || fail "history --json"
[ "$(grep -c '"operation":"write".*"result":"ok".*"operator":"' all.jsonl)" -eq 2 ] ||
    fail "history --json: $(cat all.jsonl)"

# ---- export and import round trip; today's record lines go in too
"$program" --ledger "$ledger" ledger export >export.jsonl || fail "export ended with $?"
"$program" --ledger "$other" ledger import export.jsonl >import.txt || fail "import ended with $?"
grep -qx "imported 2 runs from export.jsonl" import.txt || fail "import said: $(cat import.txt)"
"$program" --ledger "$other" ledger export >again.jsonl || fail "second export"
cmp -s export.jsonl again.jsonl || fail "the round trip changed the runs: $(diff export.jsonl again.jsonl)"
# The record file holds the same two runs: they are not counted twice.
"$program" --ledger "$other" ledger import record.jsonl >import.txt || fail "record file import"
grep -qx "imported 0 runs from record.jsonl; 2 were in the ledger already" import.txt ||
    fail "record import said: $(cat import.txt)"
"$program" --ledger "$other" ledger export --format csv >export.csv || fail "csv export"
[ "$(wc -l <export.csv)" -eq 3 ] && head -n 1 export.csv | grep -q '^time,host,operator,' ||
    fail "csv: $(cat export.csv)"
printf '%s\n' '{"time":"2026-01-01T00:00:00Z","operation":"write","result":"ok"}' '{"time":' >bad.jsonl
"$program" --ledger "$other" ledger import bad.jsonl 2>bad.txt && fail "a bad line was imported"
grep -q "bad.jsonl:2: .*nothing imported" bad.txt || fail "bad import said: $(cat bad.txt)"
"$program" --ledger "$other" ledger export >after-bad.jsonl
[ "$(wc -l <after-bad.jsonl)" -eq 2 ] || fail "a refused import left runs behind"

# ---- two benches name 8 factory-fresh converters each at once
for bench in 1 2; do
    SIM4180="units=8,speed=20,flash=$work/name-$bench.bin,eeprom=factory" "$program" --ledger "$ledger" \
        --all --quiet --operator "bench$bench" name --serial-pattern 'TX41N{n}' \
        >"named-$bench.txt" 2>"name-errors-$bench.txt" &
done
wait
for bench in 1 2; do
    [ "$(grep -c '	ok	name	' "named-$bench.txt")" -eq 8 ] ||
        fail "bench $bench named: $(cat "named-$bench.txt" "name-errors-$bench.txt")"
    SIM4180="units=8,flash=$work/name-$bench.bin" "$program" list >"listed-$bench.txt" ||
        fail "list of bench $bench"
done
distinct=$(cut -f 1 named-1.txt named-2.txt | grep '^TX41N' | sort -u | wc -l)
[ "$distinct" -eq 16 ] || fail "16 converters named, $distinct distinct serials: $(cat named-*.txt)"
cut -f 1 named-1.txt | grep '^TX41N' | while read -r serial; do
    grep -q "	$serial	FT232R	usable" listed-1.txt || fail "$serial is not listed: $(cat listed-1.txt)"
done || exit 1
"$program" --ledger "$ledger" history --serial TX41N16 --json >n16.jsonl || fail "history of TX41N16"
grep -q '"operation":"name".*"result":"ok".*"operator":"bench[12]"' n16.jsonl ||
    fail "TX41N16's history: $(cat n16.jsonl)"

# ---- the calibration vault: a protected unit unprotected, its page back
printf 'PCAL vault page of the bench\n' >vault-cal.bin
vault="speed=20,flash=$work/vault.bin,serial=TX41V1"
SIM4180=$vault "$program" --ledger "$ledger" --quiet --reset-hold 20 write --protect "$firmware" vault-cal.bin \
    >vault.txt 2>&1 || fail "write --protect: $(cat vault.txt)"
SIM4180=$vault "$program" --ledger "$ledger" --quiet --reset-hold 20 unprotect >vault.txt 2>&1 ||
    fail "unprotect: $(cat vault.txt)"
grep -q "	ok	unprotect	2048	passed	.*calibration restored from the vault" vault.txt ||
    fail "unprotect said: $(cat vault.txt)"
SIM4180=$vault "$program" --quiet --reset-hold 20 --address 0x1F000 --length 29 read vault-back.bin \
    >/dev/null 2>&1 || fail "read of the restored page"
cmp -s vault-cal.bin vault-back.bin || fail "the restored calibration differs"
"$program" --ledger "$ledger" history --serial TX41V1 --json >vault.jsonl || fail "history of TX41V1"
grep -q '"operation":"write".*"readout_protection":"on","calibration":"kept"' vault.jsonl &&
    grep -q '"operation":"unprotect".*"erase":"mass".*"readout_protection":"off","calibration":"restored"' vault.jsonl ||
    fail "the vault's runs: $(cat vault.jsonl)"

if [ "$kind" = sqlite ]; then
    echo "the SQLite ledger: 16 distinct serials from two benches, 16 converters named by two benches, history, round trip"
    exit 0
fi

# ---- the server's own cases
"$program" --ledger "postgresql://postgres:hunter2@localhost/postgres" history 2>secret.txt &&
    fail "a URI with a password was used"
grep -q "holds a password; give it in PGPASSFILE" secret.txt || fail "password refusal: $(cat secret.txt)"
grep -q hunter2 secret.txt && fail "the password was repeated"
psql -q -c 'CREATE DATABASE future' || fail "cannot create a third database"
"$program" --ledger postgresql:///future history >/dev/null || fail "a fresh database"
psql -q -d future -c 'UPDATE schema_version SET version = 99' || fail "psql update"
"$program" --ledger postgresql:///future history 2>future.txt && fail "a newer schema was used"
grep -q "schema is version 99, newer than this 4180flash knows" future.txt ||
    fail "newer schema: $(cat future.txt)"

# The server goes away while two units are being programmed.
cluster=$(pg_lsclusters -h | awk -v port="$PGPORT" '$3 == port { print $1 " " $2 }')
[ -n "$cluster" ] || fail "no cluster on port $PGPORT"
# The units' progress says when they are under way (the reset hold of 1.5 s
# keeps them so); a fixed wait would stop the server before the writer has
# even reached it on a loaded machine.
SIM4180="units=2,speed=5,flash=$work/stop.bin" "$program" --ledger "$ledger" --record stop.jsonl \
    --reset-hold 1500 --all write "$firmware" >stop-table.txt 2>stop-errors.txt &
writer=$!
tries=0
until grep -q ": connect" stop-errors.txt; do
    tries=$((tries + 1))
    [ $tries -le 600 ] || fail "the writer never started its units: $(cat stop-errors.txt)"
    sleep 0.05
done
# shellcheck disable=SC2086
pg_ctlcluster $cluster stop -m fast || fail "cannot stop the server"
wait $writer
status=$?
[ $status -eq 2 ] || fail "write with the server gone ended with $status: $(cat stop-table.txt stop-errors.txt)"
for unit in TX4180S1 TX4180S2; do
    grep -q "^$unit	failed	write	.*cannot be reached" stop-table.txt ||
        fail "$unit's row: $(cat stop-table.txt)"
    grep "\"serial\":\"$unit\"" stop.jsonl | grep -q '"result":"failed","error":".*not in the ledger' ||
        fail "$unit's record line: $(cat stop.jsonl)"
done
# No further unit is touched while the ledger cannot be reached.
SIM4180="units=2,speed=5,flash=$work/later.bin" "$program" --ledger "$ledger" --all --quiet \
    write "$firmware" >later.txt 2>later-errors.txt
[ $? -eq 1 ] || fail "a write without the ledger was not refused: $(cat later.txt later-errors.txt)"
grep -q "cannot connect" later-errors.txt || fail "refusal said: $(cat later-errors.txt)"
ls later*.bin >/dev/null 2>&1 && fail "a unit was programmed without its ledger"
"$program" --ledger "$ledger" ledger allocate 'TX4180S{n}' 2>alloc.txt && fail "allocated with the server gone"
grep -q "cannot connect" alloc.txt || fail "allocate said: $(cat alloc.txt)"
# shellcheck disable=SC2086
pg_ctlcluster $cluster start || fail "cannot start the server again"
echo "the PostgreSQL ledger: 16 distinct serials from two benches, 16 converters named by two benches, history, round trip, refusals, server stopped mid-run"
