#!/bin/sh
# A scripted hour of simulated plugging (8 units in and out at random times
# from a fixed seed, through SIM4180 plug=K@MS and unplug=K@MS) through
# 4180flash-sim, through the real Linux 4180flash with libftdi1 on the
# simulated libusb, and through 4180flash.exe under Wine on the simulated
# ftd2xx.dll (the windows preset built here; left out without wine): every
# plug written exactly once, records to match; each run prints its plugs,
# units programmed, duplicates and missed plugs.
# HOUR_MINUTES (default 60), HOUR_SPEED (default 20, 10 on the simulated
# libusb) and HOUR_STAY (the polls a unit stays, default 40-160) change the
# hour. The 4180flash-sim run also fills a ledger, whose report (units
# programmed, passed, throughput) is printed and kept as
# build/linux/station-hour-report.html.
#   bench/station_hour.sh
set -eu
cd "$(dirname "$0")/.."
cmake --preset linux >/dev/null
cmake --build --preset linux -j 6 >/dev/null
b=build/linux
work="${TMPDIR:-/tmp}/4180-station-hour.$$"
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work"
HOUR_LEDGER=$work/hour.db sh flash/tests/station_program.sh hour $b/bin/4180flash-sim \
    $b/sim/demo-firmware.bin sim/tests/stamped_flash.py "$work/sim"
$b/bin/4180flash-sim --ledger "$work/hour.db" report --slots 8 -o $b/station-hour-report.html
$b/bin/4180flash-sim --ledger "$work/hour.db" report --slots 8 --format json -o "$work/hour.json"
python3 - "$work/hour.json" "${HOUR_SPEED:-20}" <<'PY'
import calendar, json, sys, time
f = json.load(open(sys.argv[1]))
t = f["totals"]
span = calendar.timegm(time.strptime(t["last_run"], "%Y-%m-%dT%H:%M:%SZ")) - \
    calendar.timegm(time.strptime(t["first_run"], "%Y-%m-%dT%H:%M:%SZ"))
print("the hour's report: %d units programmed, %d passed, %d failed, by %d distinct converters;"
      " mean %.1f s a unit" % (t["runs"], t["passed"], t["failed"], t["units"], t["mean_ms"] / 1000))
speed = int(sys.argv[2])
print("  %d units passed in %d s of real time at speed %d: %.0f units an hour of simulated time"
      % (t["passed"], span, speed, t["passed"] * 3600 / max(span * speed, 1)))
for b in f["throughput"]:
    print("  bench %s: %d passed in %d clock hour(s) of real time, at best %d in one"
          % (b["bench"], b["passed"], b["hours"], b["best_hour"]))
PY
echo "the hour's page: $b/station-hour-report.html"
sh flash/tests/station_program.sh hour $b/bin/4180flash $b/sim/demo-firmware.bin \
    sim/tests/stamped_flash.py "$work/usbsim" scripts/usbsim-run.sh
if command -v wine >/dev/null; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j 6 >/dev/null
    WINEPATH=$PWD/build/windows/sim-dll sh flash/tests/station_program.sh hour \
        build/windows/bin/4180flash.exe "$PWD/$b/sim/demo-firmware.bin" sim/tests/stamped_flash.py \
        "$work/wine" "$PWD/cmake/wine-run.sh" "$PWD/build/windows/wine-prefix"
else
    echo "no wine: the hour under Wine left out"
fi
