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
    killed=postgresql:///killed
    full=postgresql:///fulldisk
    psql -q -c 'CREATE DATABASE copy' || fail "cannot create a second database"
    psql -q -c 'CREATE DATABASE killed' || fail "cannot create the killed stations' database"
    psql -q -c 'CREATE DATABASE fulldisk' || fail "cannot create the full disk's database"
else
    rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"
    ledger=$work/bench.db
    other=$work/copy.db
    killed=$work/killed.db
    full=$work/full.db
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

# ---- sixteen benches allocate from one pattern at once: all succeed
for bench in $(seq 1 16); do
    "$program" --ledger "$ledger" ledger allocate 'R{n}' 25 >"r-$bench.txt" 2>"r-errors-$bench.txt" &
done
wait
for bench in $(seq 1 16); do
    [ "$(wc -l <"r-$bench.txt")" -eq 25 ] ||
        fail "bench $bench of 16 got: $(cat "r-$bench.txt" "r-errors-$bench.txt")"
done
distinct=$(cat r-[0-9]*.txt | sort -u | wc -l)
[ "$distinct" -eq 400 ] || fail "400 serials asked for by 16 benches, $distinct distinct"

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
[ "$(wc -l <export.csv)" -eq 3 ] && head -n 1 export.csv | grep -q '^"time","host","operator",' ||
    fail "csv: $(cat export.csv)"
# The CSV is for spreadsheets: import says so, and takes nothing.
"$program" --ledger "$other" ledger import export.csv 2>csv-import.txt && fail "the CSV was imported"
grep -q "export.csv is a CSV export: ledger import takes JSON lines" csv-import.txt ||
    fail "CSV import said: $(cat csv-import.txt)"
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

# ---- serials are taken only as units are named, and none is lost
# A run refused before any unit is touched takes none: the next serial of
# the pattern is still its first.
SIM4180="units=2,speed=20,flash=$work/p.bin,eeprom=factory" "$program" --ledger "$ledger" --all \
    --quiet name --serial-pattern 'TX4190P{n}' --first 9 >refused.txt 2>&1
[ $? -eq 1 ] || fail "a name run whose serials do not fit was not refused: $(cat refused.txt)"
grep -q "serial 'TX4190P10' does not fit the firmware's field of 8" refused.txt ||
    fail "refusal: $(cat refused.txt)"
[ "$("$program" --ledger "$ledger" ledger allocate 'TX4190P{n}')" = TX4190P1 ] ||
    fail "a refused run reserved serials"
# A dry run shows what the ledger would hand out, and takes nothing.
"$program" --ledger "$ledger" ledger allocate 'DR{n}' 2 >/dev/null || fail "allocate DR"
for pass in 1 2; do
    SIM4180="units=2,speed=20,flash=$work/d.bin,eeprom=factory" "$program" --ledger "$ledger" \
        --all name --dry-run --serial-pattern 'DR{n}' >dry.txt 2>dry-errors.txt ||
        fail "dry run: $(cat dry.txt dry-errors.txt)"
    grep -q "would write serial=DR3 " dry.txt && grep -q "would write serial=DR4 " dry.txt ||
        fail "dry run $pass showed: $(cat dry.txt)"
done
grep -q "another bench may take them first" dry-errors.txt || fail "dry run said: $(cat dry-errors.txt)"
# A naming that fails before the EEPROM is written gives its serial to the
# next unit named; one whose EEPROM did not take keeps it void, with the
# reason in the history.
SIM4180="units=1,speed=20,flash=$work/v.bin,eeprom=factory,fault=refuse:GetDeviceInfo:1" \
    "$program" --ledger "$ledger" --all --quiet name --serial-pattern 'TX4190V{n}' >void.txt 2>&1
grep -q "TX4190V1 goes to the next unit" void.txt || fail "failed naming said: $(cat void.txt)"
SIM4180="units=1,speed=20,flash=$work/v.bin,eeprom=factory,fault=eeprom-stuck" \
    "$program" --ledger "$ledger" --all --quiet name --serial-pattern 'TX4190V{n}' >void.txt 2>&1
grep -q "TX4190V1 is kept void" void.txt || fail "failed naming said: $(cat void.txt)"
"$program" --ledger "$ledger" history --json >void.jsonl || fail "history after the failed namings"
grep -q '"operation":"name".*"result":"failed".*TX4190V1 is kept void' void.jsonl ||
    fail "the void serial is not in the history: $(cat void.jsonl)"
[ "$("$program" --ledger "$ledger" ledger allocate 'TX4190V{n}' 2 | tr '\n' ' ')" = "TX4190V2 TX4190V3 " ] ||
    fail "the void serial was handed out again"

# ---- history shows every field in its safe form; --json keeps it exact
printf '%s\n' '{"time":"2026-02-01T00:00:00Z","operation":"write","serial":"TX\u001b[2J","result":"failed","error":"lost\nline","files":["fw\n2026-01-01T00:00:00Z\tTX4180S9\tFAKE\twrite\tok\t\u001b[31mRED.bin"]}' >forged.jsonl
"$program" --ledger "$other" ledger import forged.jsonl >/dev/null || fail "import of the forged line"
"$program" --ledger "$other" history >forged.txt || fail "history of the forged line"
esc=$(printf '\033')
grep -q "$esc" forged.txt && fail "history sent a raw escape: $(cat -v forged.txt)"
grep -q "TX4180S9	FAKE" forged.txt && fail "history shows a forged row: $(cat forged.txt)"
grep -qF 'TX\x1b[2J	' forged.txt && grep -qF 'fw\x0a2026-01-01T00:00:00Z\x09TX4180S9' forged.txt &&
    grep -qF 'lost\x0aline' forged.txt || fail "history's escapes: $(cat forged.txt)"
[ "$(wc -l <forged.txt)" -eq 4 ] || fail "history of three runs: $(cat forged.txt)"
"$program" --ledger "$other" history --json |
    grep -qF '"files":["fw\u000a2026-01-01T00:00:00Z\u0009TX4180S9\u0009FAKE\u0009write\u0009ok\u0009\u001b[31mRED.bin"]' ||
    fail "history --json is not exact"

# ---- the reading commands take a ledger as it is, and make none
if [ "$kind" = sqlite ]; then
    python3 -c 'import sqlite3, sys; d = sqlite3.connect(sys.argv[1]); d.execute("CREATE TABLE moz_places (url TEXT)"); d.commit()' places.db ||
        fail "another program's database"
    cp places.db places-before.db
    for command in history "ledger export" "ledger import /dev/null" identity; do
        # shellcheck disable=SC2086
        SIM4180="units=1,speed=20,flash=$work/places.bin" "$program" --ledger places.db $command \
            >/dev/null 2>places.txt && fail "$command used another program's database"
        grep -q "places.db is not a ledger (it has tables moz_places" places.txt ||
            fail "$command on another program's database said: $(cat places.txt)"
    done
    cmp -s places.db places-before.db || fail "another program's database was changed"
    for command in history "ledger export" identity "verify $firmware"; do
        # shellcheck disable=SC2086
        SIM4180="units=1,speed=20,flash=$work/typo.bin" "$program" --ledger typo.db $command \
            >/dev/null 2>typo.txt && fail "$command took a ledger that does not exist"
        grep -q "typo.db: no ledger there" typo.txt || fail "$command on typo.db said: $(cat typo.txt)"
        [ -e typo.db ] && fail "$command made typo.db"
    done
    "$program" --ledger nosuchdir/l.db ledger allocate 'N{n}' 2>nodir.txt && fail "a ledger in no folder"
    grep -q "nosuchdir/l.db: cannot make the ledger: the folder nosuchdir does not exist" nodir.txt ||
        fail "ledger in a missing folder: $(cat nodir.txt)"
    "$program" --ledger record.jsonl history 2>jsonl.txt && fail "a record file taken for a ledger"
    grep -q "record.jsonl is a record file (JSON lines), not a ledger: .*ledger import record.jsonl" jsonl.txt ||
        fail "record file as ledger: $(cat jsonl.txt)"
    # The reader writes nothing: the ledger's file and its journal mode stay.
    cp "$ledger" reader-before.db
    "$program" --ledger "$ledger" history >/dev/null && "$program" --ledger "$ledger" ledger export >/dev/null ||
        fail "reading the ledger"
    cmp -s "$ledger" reader-before.db || fail "history or export changed the ledger's file"
fi

# ---- the bench's settings: FLASH4180_LEDGER and the user's file, in order
mkdir -p home/.config/4180flash || fail "cannot make a home"
printf '%s\n' '# bench 2' "ledger = $ledger" 'operator = confop' 'serial-pattern = CF{n}' \
    >home/.config/4180flash/config
HOME=$work/home XDG_CONFIG_HOME='' "$program" config >config.txt || fail "config: $(cat config.txt)"
grep -qxF "ledger	$ledger	$work/home/.config/4180flash/config:2" config.txt &&
    grep -qxF "serial-pattern	CF{n}	$work/home/.config/4180flash/config:4" config.txt ||
    fail "config showed: $(cat config.txt)"
HOME=$work/home XDG_CONFIG_HOME='' FLASH4180_LEDGER=$work/elsewhere.db "$program" config |
    grep -qxF "ledger	$work/elsewhere.db	FLASH4180_LEDGER" || fail "FLASH4180_LEDGER does not come first"
HOME=$work/home XDG_CONFIG_HOME='' SIM4180="units=1,speed=20,flash=$work/conf.bin,eeprom=factory" \
    "$program" --all --quiet name >conf-name.txt 2>&1 || fail "name from the settings: $(cat conf-name.txt)"
grep -q "^CF1	ok	name	" conf-name.txt || fail "name from the settings: $(cat conf-name.txt)"
"$program" --ledger "$ledger" history --serial CF1 --json | grep -q '"operator":"confop"' ||
    fail "the settings' operator is not in the ledger"
printf 'ledgr = x\n' >home/.config/4180flash/config
HOME=$work/home XDG_CONFIG_HOME='' "$program" config 2>bad-config.txt && fail "a bad setting was taken"
grep -q "config:1: not a setting" bad-config.txt || fail "bad setting: $(cat bad-config.txt)"
# Without a ledger or a record file, the bench is told what identity checks know.
HOME=$work/nohome SIM4180="units=1,speed=20,flash=$work/note.bin" "$program" write "$firmware" \
    >/dev/null 2>note.txt || fail "write without a ledger: $(cat note.txt)"
[ "$(grep -c "identities are checked against the attached converters only" note.txt)" -eq 1 ] ||
    fail "no word on the identity checks' scope: $(cat note.txt)"

# ---- imported runs are checked, every text and count once for both stores
future='{"time":"9999-12-31T23:59:59Z","operation":"write","serial":"TX4180S1","uid":"ATTACKER","result":"ok"}'
for line in "$future" \
    '{"time":"2026-13-01T00:00:00Z","operation":"write","result":"ok"}' \
    '{"time":"yesterday","operation":"write","result":"ok"}' \
    '{"time":"2026-01-01T00:00:00Z","operation":"write","serial":"NUL\u0000TAIL","result":"ok"}' \
    '{"time":"2026-01-01T00:00:00Z","operation":"write","operator":"\u00ff","error":"'"$(printf '%020000d' 0)"'","result":"ok"}' \
    '{"time":"2026-01-01T00:00:00Z","operation":"write","bytes_written":100000000000000000000000,"result":"ok"}'; do
    printf '%s\n' "$line" >checked.jsonl
    "$program" --ledger "$other" ledger import checked.jsonl >/dev/null 2>checked.txt &&
        fail "imported: $line"
    grep -q "in the future\|not a UTC time\|holds a zero byte at 4\|longer than 16384 bytes\|is not a count" checked.txt ||
        fail "refusal of $line: $(cat checked.txt)"
done
SIM4180="units=1,speed=20,flash=$work/op.bin" "$program" --ledger "$ledger" --operator "$(printf 'op\377')" \
    write "$firmware" >/dev/null 2>operator.txt
[ $? -eq 1 ] && grep -q "operator: the name is not UTF-8 text (byte 0xff at 3)" operator.txt ||
    fail "an operator name no ledger keeps: $(cat operator.txt)"
# A ledger that holds a serial bound in the future (an older 4180flash
# imported it): --accept-new-identity binds the serial to this processor,
# and the next write goes through.
bound="INSERT INTO instruments VALUES ('TX4180S1', 'ATTACKER', '9999-12-31T23:59:59Z', '9999-12-31T23:59:59Z') ON CONFLICT (serial) DO UPDATE SET uid = 'ATTACKER', last_seen = '9999-12-31T23:59:59Z'"
if [ "$kind" = postgres ]; then
    psql -q -d copy -c "$bound" || fail "psql: $bound"
else
    python3 -c 'import sqlite3, sys; d = sqlite3.connect(sys.argv[1]); d.execute(sys.argv[2]); d.commit()' \
        "$other" "$bound" || fail "sqlite: $bound"
fi
for accept in --accept-new-identity ""; do
    SIM4180="units=1,speed=20,flash=$work/bound.bin" "$program" --ledger "$other" --quiet $accept \
        write "$firmware" >bound.txt 2>&1 || fail "write ${accept:-after it}: $(cat bound.txt)"
done

# ---- a record line that cannot be written: the ledger says failed too
SIM4180="units=2,speed=20,flash=$work/full.bin" "$program" --ledger "$full" --record /dev/full \
    --all --quiet write "$firmware" >full-table.txt 2>&1
[ "$(grep -c "	failed	write	.*could not be written to /dev/full" full-table.txt)" -eq 2 ] ||
    fail "units with a full record disk: $(cat full-table.txt)"
"$program" --ledger "$full" history >full-history.txt || fail "history after a full record disk"
[ "$(grep -c "	write	failed	.*/dev/full" full-history.txt)" -eq 2 ] ||
    fail "the ledger's result differs from the table's: $(cat full-history.txt)"
"$program" --ledger "$full" ledger export | grep -q '"result":"ok"' &&
    fail "a unit failed in the table is ok in the ledger"

# ---- kill -9 in the middle of station runs: the record and the ledger
# never tell two results for one unit (a row whose process was killed
# before its result came is shown as interrupted)
# exec: in the background subshell the program itself is the process that
# is killed (call it in a subshell of its own in the foreground).
killable_station() {
    SIM4180="units=2,speed=50,flash=$work/kill.bin" exec "$program" --ledger "$killed" --record kill.jsonl \
        --reset-hold 10 station --max-units 2 "$firmware" >/dev/null 2>&1
}
# One run to its end first: it makes the ledger, and its length is the
# window the kills fall in (a sanitizer build on two cores takes many times
# a plain one's: a fixed 0.3 s killed every TSan run before it had opened
# the ledger, and the test then had nothing to check).
started=$(date +%s%N)
(killable_station) || fail "the station run without a kill ended with $?"
window_ms=$((($(date +%s%N) - started) / 1000000 + 1))
kills=0
while [ $kills -lt 50 ]; do
    killable_station &
    station=$!
    delay_ms=$(($(od -An -N4 -tu4 /dev/urandom) % window_ms))
    sleep "$((delay_ms / 1000)).$(printf '%03d' $((delay_ms % 1000)))"
    kill -9 $station 2>/dev/null
    wait $station 2>/dev/null
    kills=$((kills + 1))
done
"$program" --ledger "$killed" ledger export >kill-export.jsonl || fail "export after the kills"
"$program" --ledger "$killed" history >kill-history.txt || fail "history after the kills"
python3 - kill.jsonl kill-export.jsonl kill-history.txt <<'PY' || fail "the record and the ledger differ after 50 kills"
import collections, json, sys
records, exported, history = sys.argv[1:4]
def key(run):
    return (run["time"], run["serial"], run["operation"], run["duration_ms"], run["bytes_written"])
lines = [json.loads(l) for l in open(records) if l.strip()]
rows = [json.loads(l) for l in open(exported) if l.strip()]
recorded = collections.Counter((key(r), r["result"]) for r in lines)
kept = collections.Counter((key(r), r["result"]) for r in rows if r["result"] in ("ok", "failed"))
unfinished = collections.Counter(key(r) for r in rows if r["result"] in ("pending", "interrupted"))
bad = False
# Every finished row has its record line with the same result.
for k, n in kept.items():
    if recorded[k] < n:
        print("in the ledger, not in the record:", k, file=sys.stderr)
        bad = True
# Every record line of these runs has its row: finished alike, or interrupted.
for (k, result), n in recorded.items():
    if kept[(k, result)] + unfinished[k] < n and any(key(r) == k for r in rows):
        print("a different result in the ledger:", k, result, file=sys.stderr)
        bad = True
for (k, result), n in recorded.items():
    if not any(key(r) == k for r in rows):
        print("in the record, not in the ledger:", k, file=sys.stderr)
        bad = True
if any(r["result"] == "pending" for r in rows):
    print("a killed process's row is still pending, not interrupted", file=sys.stderr)
    bad = True
shown = sum(1 for l in open(history) if "\tinterrupted\t" in l)
if shown != sum(unfinished.values()):
    print("history shows", shown, "interrupted rows of", sum(unfinished.values()), file=sys.stderr)
    bad = True
print("kills: %d record lines, %d rows, %d interrupted" % (len(lines), len(rows), shown))
sys.exit(1 if bad else 0)
PY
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
"$program" --ledger postgresql:///future history 2>fresh.txt && fail "history made a ledger"
grep -q "is not a ledger (it holds no 4180flash ledger yet" fresh.txt || fail "fresh database: $(cat fresh.txt)"
"$program" --ledger postgresql:///future ledger import /dev/null >/dev/null || fail "a fresh database"
psql -q -d future -c 'UPDATE schema_version SET version = 99' || fail "psql update"
"$program" --ledger postgresql:///future history 2>future.txt && fail "a newer schema was used"
grep -q "schema is version 99, newer than this 4180flash knows" future.txt ||
    fail "newer schema: $(cat future.txt)"

# ---- a server that stops answering: time-outs, and a word on the screen
# This bench's own backend is stopped (by its process id, from the server's
# list of connections) while a unit waits in its reset: the unit fails
# after --ledger-timeout with the reason, and the bench is told meanwhile.
SIM4180="units=1,speed=5,flash=$work/stall.bin" "$program" \
    --ledger "postgresql:///postgres?application_name=stalled" --record stall.jsonl \
    --ledger-timeout 2 --reset-hold 1500 write "$firmware" >stall-table.txt 2>stall-errors.txt &
writer=$!
tries=0
backend=
while [ -z "$backend" ]; do
    tries=$((tries + 1))
    [ $tries -le 600 ] || fail "the writer never connected: $(cat stall-errors.txt)"
    backend=$(psql -Atq -c "SELECT pid FROM pg_stat_activity WHERE application_name = 'stalled'")
    [ -n "$backend" ] || sleep 0.05
done
kill -STOP "$backend" || fail "cannot stop the backend $backend"
wait $writer
status=$?
kill -CONT "$backend"
[ $status -eq 2 ] || fail "write with a stalled server ended with $status: $(cat stall-table.txt stall-errors.txt)"
grep -q "^TX4180S1	failed	write	.*the ledger did not answer in 2 s" stall-table.txt ||
    fail "the stalled unit's row: $(cat stall-table.txt)"
grep -q "waiting for the ledger postgresql:///postgres?application_name=stalled to answer (up to 2 s)" \
    stall-errors.txt || fail "nothing said while waiting: $(cat stall-errors.txt)"
# The server itself stopped: a connection fails after its connect time-out.
postmaster=$(head -n 1 "$(psql -Atq -c 'SHOW data_directory')/postmaster.pid")
kill -STOP "$postmaster" || fail "cannot stop the server $postmaster"
"$program" --ledger "postgresql:///postgres?connect_timeout=2" history >/dev/null 2>connect.txt
status=$?
kill -CONT "$postmaster"
[ $status -eq 1 ] && grep -q "cannot connect: the ledger did not answer in 2 s" connect.txt ||
    fail "connect to a stopped server: $status $(cat connect.txt)"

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
