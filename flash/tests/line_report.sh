#!/bin/sh
# The report as a person sees it: a ledger filled by a scripted station run
# through the simulation (two units pass, one refused for its readout
# protection, one silent) and by an import of three earlier days (reworked
# units, failures of every kind, and ledger text that tries to be HTML),
# made into a page that Debian's chromium loads in headless mode under
# chromium-driver (line_report_check.py): no console error, no script run,
# the figures equal those computed from the ledger's own export, one bar a
# day of data; the screenshot is kept in WORKDIR (and copied to
# $LINE_REPORT_SCREENSHOT where that is set, as the README's is made).
#   line_report.sh browser PROGRAM FIRMWARE WORKDIR
# The Windows program's page for the same ledger, byte for byte the Linux
# one's (run under Wine; LINUX_PROGRAM names the Linux build's):
#   line_report.sh wine PROGRAM.exe WINE_RUN PREFIX LINUX_PROGRAM WORKDIR
# The same figures from both stores: 5000 runs of the benchmark's generator
# (FILL, flash_line_fill) and the earlier days imported into an SQLite file
# and into a throw-away PostgreSQL server (pg_virtualenv), their reports
# equal but for the ledger's name (skipped without a server, a failure
# under TERM4180_REQUIRE_POSTGRES):
#   line_report.sh postgres PROGRAM FILL WORKDIR
set -u
part=$1
fail() {
    echo "FAIL ($part): $*" >&2
    exit 1
}
here=$(cd "$(dirname "$0")" && pwd)

# Runs of three earlier days, in the export's form: a unit reworked after a
# link failure, a unit that failed twice, two images, two benches, and the
# escaping case in every text field the page shows.
earlier_days() {
    cat <<'EOF'
{"time":"2026-12-28T08:00:00Z","operation":"write","serial":"TX4180S101","uid":"3A0F00000000000000000101","files":["fw-1.2.hex","cal.bin"],"input_sha256":["aaaa000000000000000000000000000000000000000000000000000000000001","cccc000000000000000000000000000000000000000000000000000000000001"],"duration_ms":9100,"result":"ok","error":"","host":"bench-1","operator":"anna"}
{"time":"2026-12-28T08:01:00Z","operation":"write","serial":"TX4180S102","uid":"3A0F00000000000000000102","files":["fw-1.2.hex"],"input_sha256":["aaaa000000000000000000000000000000000000000000000000000000000001"],"duration_ms":2300,"result":"failed","error":"block at 0x08004100: no answer to the data block (200 ms)","host":"bench-1","operator":"anna"}
{"time":"2026-12-28T08:05:00Z","operation":"write","serial":"TX4180S102","uid":"3A0F00000000000000000102","files":["fw-1.2.hex"],"input_sha256":["aaaa000000000000000000000000000000000000000000000000000000000001"],"duration_ms":9900,"result":"ok","error":"","host":"bench-1","operator":"anna"}
{"time":"2026-12-28T09:00:00Z","operation":"write","serial":"TX4180S103","uid":"3A0F00000000000000000103","files":["fw-1.2.hex"],"input_sha256":["aaaa000000000000000000000000000000000000000000000000000000000001"],"duration_ms":12000,"result":"ok","error":"","host":"bench-2","operator":"bo"}
{"time":"2026-12-29T10:00:00Z","operation":"write","serial":"TX4180S104","uid":"3A0F00000000000000000104","files":["fw-1.3.hex"],"input_sha256":["bbbb000000000000000000000000000000000000000000000000000000000002"],"duration_ms":4000,"result":"failed","error":"verify failed: the firmware differs at 0x08003a10","host":"bench-2","operator":"bo"}
{"time":"2026-12-29T10:10:00Z","operation":"write","serial":"TX4180S104","uid":"3A0F00000000000000000104","files":["fw-1.3.hex"],"input_sha256":["bbbb000000000000000000000000000000000000000000000000000000000002"],"duration_ms":3000,"result":"failed","error":"erase of 62 pages failed: NACK to the page list","host":"bench-2","operator":"bo"}
{"time":"2026-12-29T11:00:00Z","operation":"write","serial":"TX4180S105","uid":"3A0F00000000000000000105","files":["fw-1.3.hex"],"input_sha256":["bbbb000000000000000000000000000000000000000000000000000000000002"],"duration_ms":10400,"result":"ok","error":"","host":"bench-1","operator":"anna"}
{"time":"2026-12-29T11:30:00Z","operation":"backup-calibration","serial":"TX4180S105","uid":"3A0F00000000000000000105","files":["cal-TX4180S105.bin"],"input_sha256":[],"duration_ms":800,"result":"ok","error":"","host":"bench-1","operator":"anna"}
{"time":"2026-12-30T07:00:00Z","operation":"write","serial":"<script>alert(1)</script>","uid":"3A0F000000000000000001FF","files":["fw-<img src=x onerror=alert(4)>.hex"],"input_sha256":["dddd000000000000000000000000000000000000000000000000000000000003"],"duration_ms":11100,"result":"ok","error":"","host":"bench-<i>3</i>","operator":"\"><img src=x onerror=alert(2)>"}
{"time":"2026-12-30T07:02:00Z","operation":"write","serial":"<script>alert(1)</script>","uid":"3A0F000000000000000001FF","files":["fw-<img src=x onerror=alert(4)>.hex"],"input_sha256":["dddd000000000000000000000000000000000000000000000000000000000003"],"duration_ms":1500,"result":"failed","error":"serial taken: </td><script>alert(3)</script> & more","host":"bench-<i>3</i>","operator":"\"><img src=x onerror=alert(2)>"}
EOF
}

# The python that has selenium: Debian's, where another one comes first on PATH.
selenium_python() {
    for p in python3 /usr/bin/python3; do
        if command -v "$p" >/dev/null && "$p" -c 'import selenium' 2>/dev/null; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

if [ "$part" = browser ]; then
    program=$2 firmware=$3 work=$4
    py=$(selenium_python) || {
        echo "SKIPPED: no python3-selenium (install-deps.sh test installs it)"
        exit 77
    }
    command -v "${CHROMIUM:-chromium}" >/dev/null && command -v "${CHROMEDRIVER:-chromedriver}" >/dev/null || {
        echo "SKIPPED: no chromium and chromedriver (install-deps.sh test installs chromium-driver)"
        exit 77
    }
    rm -rf "$work" && mkdir -p "$work" && cd "$work" || fail "cannot make $work"

    # ---- the scripted station run: four units at once on the simulated bench
    SIM4180="units=4,speed=20,flash=$work/flash.bin,rdp=on@3,fault=silent@4" \
        "$program" station "$firmware" --slots 4 --max-units 4 --ledger line.db --operator alice \
        >station.txt 2>station-lines.txt
    status=$?
    [ $status -eq 2 ] || fail "the station ended with $status: $(cat station-lines.txt)"
    grep -q "ended: 2 passed, 2 failed" station-lines.txt || fail "station: $(tail -n 3 station-lines.txt)"
    earlier_days >earlier.jsonl
    "$program" --ledger line.db ledger import earlier.jsonl >/dev/null || fail "import of the earlier days"
    "$program" --ledger line.db ledger export >export.jsonl || fail "export"

    # ---- the page, the JSON, one unit's page
    "$program" report --ledger line.db -o page.html || fail "report ended with $?"
    "$program" report --ledger line.db --format json -o - >page.json || fail "report --format json"
    "$program" report --ledger line.db --serial '<script>alert(1)</script>' -o unit.html ||
        fail "report --serial"
    "$program" report --ledger line.db --uid 3A0F00000000000000000105 --format json -o unit.json ||
        fail "report --uid --format json"
    # A period: the middle day alone.
    "$program" report --ledger line.db --since 2026-12-29 --until 2026-12-29 --format json \
        -o day.json || fail "report of one day"

    # ---- what a user can get wrong: a message each, and no page
    "$program" report --ledger line.db 2>no-output.txt
    [ $? -eq 1 ] && grep -q "report needs -o FILE" no-output.txt || fail "no -o: $(cat no-output.txt)"
    "$program" report --ledger line.db --since 2026-12-30 --until 2026-12-29 -o late.html 2>late.txt
    [ $? -eq 1 ] && grep -q "comes after --until" late.txt && [ ! -e late.html ] ||
        fail "--since after --until: $(cat late.txt)"
    "$program" report --ledger line.db --until yesterday -o bad.html 2>bad.txt
    [ $? -eq 1 ] && grep -q "takes a UTC date" bad.txt || fail "bad --until: $(cat bad.txt)"
    "$program" report --ledger line.db -o "$work/missing/page.html" 2>folder.txt
    [ $? -eq 1 ] && grep -q "missing/page.html" folder.txt || fail "no folder: $(cat folder.txt)"
    "$program" report --ledger typo.db -o typo.html 2>typo.txt
    [ $? -eq 1 ] && grep -q "typo.db: no ledger there" typo.txt && [ ! -e typo.db ] ||
        fail "a ledger that is not there: $(cat typo.txt)"
    echo "not a database" >notes.db
    "$program" report --ledger notes.db -o notes.html 2>notes.txt
    [ $? -eq 1 ] && [ ! -e notes.html ] || fail "a file that is no ledger: $(cat notes.txt)"

    "$py" "$here/line_report_check.py" "$work" || exit 1
    if [ -n "${LINE_REPORT_SCREENSHOT:-}" ]; then
        cp "$work/line-report.png" "$LINE_REPORT_SCREENSHOT" || fail "cannot copy the screenshot"
    fi
    exit 0
fi

if [ "$part" = wine ]; then
    exe=$2 wine_run=$3 prefix=$4 linux=$5 work=$6
    [ -x "$linux" ] || {
        echo "SKIPPED: no Linux 4180flash at $linux to compare with (the linux preset builds it)"
        exit 77
    }
    rm -rf "$work" && mkdir -p "$work/linux" "$work/windows" && cd "$work" || fail "cannot make $work"
    earlier_days >earlier.jsonl
    # The same ledger's page from both programs, the ledger named alike.
    export SOURCE_DATE_EPOCH=1798761600
    (cd linux && "$linux" --ledger line.db ledger import ../earlier.jsonl >/dev/null) ||
        fail "Linux import"
    cp linux/line.db windows/line.db
    for form in html json; do
        (cd linux && "$linux" report --ledger line.db --format $form -o page.$form) ||
            fail "Linux report --format $form"
        (cd windows && sh "$wine_run" "$prefix" "$exe" report --ledger line.db --format $form \
            -o page.$form) || fail "Windows report --format $form"
        cmp linux/page.$form windows/page.$form ||
            fail "the pages differ: $(diff linux/page.$form windows/page.$form | head -n 20)"
    done
    # Standard output carries the same bytes (no CR added by the console's
    # text mode).
    (cd windows && sh "$wine_run" "$prefix" "$exe" report --ledger line.db -o - >stdout.html) ||
        fail "Windows report -o -"
    cmp linux/page.html windows/stdout.html || fail "the page on standard output differs"
    # A ledger the Windows program wrote itself, by its own import.
    rm -f windows/line.db*
    (cd windows && sh "$wine_run" "$prefix" "$exe" --ledger own.db ledger import ../earlier.jsonl \
        >/dev/null && sh "$wine_run" "$prefix" "$exe" report --ledger own.db -o own.html) ||
        fail "Windows import and report"
    (cd linux && "$linux" --ledger own.db ledger import ../earlier.jsonl >/dev/null &&
        "$linux" report --ledger own.db -o own.html) || fail "Linux own ledger"
    cmp linux/own.html windows/own.html || fail "own ledgers' pages differ"
    echo "the Windows program's page and JSON equal the Linux program's, for one ledger and for each one's own"
    exit 0
fi
if [ "$part" = postgres ]; then
    program=$2 fill=$3 work=$4
    if ! command -v pg_virtualenv >/dev/null || ! ls /usr/lib/postgresql/*/bin/postgres >/dev/null 2>&1; then
        [ -z "${TERM4180_REQUIRE_POSTGRES:-}" ] ||
            fail "no PostgreSQL server (pg_virtualenv and postgres) although install-deps.sh test installs it"
        echo "SKIPPED: no PostgreSQL server here (install-deps.sh test installs postgresql)"
        exit 77
    fi
    rm -rf "$work" && mkdir -p "$work" && cd "$work" || fail "cannot make $work"
    { "$fill" - 5000 --export && earlier_days; } >runs.jsonl || fail "the generator"
    "$program" --ledger line.db ledger import runs.jsonl >/dev/null || fail "SQLite import"
    export SOURCE_DATE_EPOCH=1798761600 program
    # One cluster at a time on this machine (ledger_benches.sh takes the same lock).
    flock "${TMPDIR:-/tmp}/4180flash-pg_virtualenv.lock" pg_virtualenv sh -c '
        "$program" --ledger postgresql:///postgres ledger import runs.jsonl >/dev/null || exit 1
        for period in "" "--since 2026-01-03 --until 2026-01-05" "--since 2026-12-29T10:05:00Z"; do
            # shellcheck disable=SC2086
            "$program" report --ledger postgresql:///postgres $period --format json -o - >>pg.json &&
                "$program" report --ledger postgresql:///postgres $period -o - >>pg.html || exit 1
        done' >pg-virtualenv.txt 2>&1 || fail "on the server: $(tail -n 5 pg-virtualenv.txt)"
    for period in "" "--since 2026-01-03 --until 2026-01-05" "--since 2026-12-29T10:05:00Z"; do
        # shellcheck disable=SC2086
        "$program" report --ledger line.db $period --format json -o - >>sqlite.json &&
            "$program" report --ledger line.db $period -o - >>sqlite.html || fail "SQLite report"
    done
    for form in json html; do
        sed -e 's|postgresql:///postgres|LEDGER|g' pg.$form >pg-named.$form
        sed -e 's|line\.db|LEDGER|g' sqlite.$form >sqlite-named.$form
        cmp -s pg-named.$form sqlite-named.$form ||
            fail "the stores' $form differ: $(diff pg-named.$form sqlite-named.$form | head -n 20)"
    done
    grep -q '"runs":0,' pg.json && fail "a period came out empty: $(head -c 300 pg.json)"
    echo "SQLite and PostgreSQL: the same figures, page and JSON, for three periods of $(wc -l <runs.jsonl) runs"
    exit 0
fi
fail "unknown part"
