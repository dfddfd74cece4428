#!/bin/sh
# 4180flash station as a person runs it, on simulated converters:
#   signals   Ctrl-C once (the units in progress finish, no new one is
#             taken), SIGTERM as once, Ctrl-C twice (the units stop at their
#             next block); the plain lines on a pipe.
#   plugging  converters plugged in and pulled out through the simulation's
#             schedule (plug=K@MS) and control file (control=PATH): each plug
#             written once, one that stays never again, one plugged back
#             or replugged written again. Skipped while the simulation
#             refuses plug=.
#   naming    --name-pattern: two factory-fresh converters among named ones
#             are named (EEPROM, port cycled) and written under their new
#             serials; the named one is written as it is.
#   hour      (bench/station_hour.sh) a scripted hour of simulated plugging
#             on 8 units (HOUR_MINUTES, HOUR_SPEED and HOUR_STAY, the polls a
#             unit stays, change it): every plug
#             written exactly once, each unit with its own serial; with
#             HOUR_LEDGER every run also goes into that ledger.
#   station_program.sh signals|plugging|naming|hour PROGRAM FIRMWARE STAMPED_FLASH_PY WORKDIR [RUNNER [RUNNER_ARG]]
# With RUNNER scripts/usbsim-run.sh the program is the real Linux 4180flash,
# run through the simulated libusb (USBSIM_LIB_DIR names its folder); with
# RUNNER cmake/wine-run.sh and RUNNER_ARG its prefix, 4180flash.exe under
# Wine beside the simulated ftd2xx.dll (WINEPATH names its folder); else
# 4180flash-sim.
set -u
part=$1 program=$2 firmware=$3 stamped=$4 work=$5 usbsim_run=${6:-} runner_arg=${7:-}
# Under Wine the program names this machine's files from drive Z:.
drive=
case $usbsim_run in
    *wine-run.sh) drive=Z: ;;
esac
station_pid=
fail() {
    # A station left running would keep the test's output open.
    [ -n "$station_pid" ] && kill -9 "$station_pid" 2>/dev/null
    echo "FAIL: $*" >&2
    [ -f "$work/lines.txt" ] && sed 's/^/  | /' "$work/lines.txt" >&2
    exit 1
}
command -v python3 >/dev/null || {
    echo "SKIPPED: no python3"
    exit 77
}
rm -rf "$work" && mkdir -p "$work" || fail "cannot make $work"

# The libftdi1 backend must read the chip's small receive buffer in time:
# speed 2 there, as in usbsim_bench.sh.
speed=4
[ -n "$usbsim_run" ] && [ -z "$drive" ] && speed=2

run() {
    if [ -n "$usbsim_run" ]; then
        sh "$usbsim_run" ${runner_arg:+"$runner_arg"} "$program" "$@"
    else
        "$program" "$@"
    fi
}



# Waits (at most two minutes) until FILE holds COUNT lines matching PATTERN.
wait_for() {
    tries=0
    # A file not there yet holds no line (grep -c then prints nothing).
    while n=$(grep -c -- "$2" "$1" 2>/dev/null); [ "${n:-0}" -lt "$3" ]; do
        tries=$((tries + 1))
        [ $tries -lt 1200 ] || fail "no $3 lines '$2' in $1"
        sleep 0.1
    done
}

records_of() {
    grep -c "\"serial\":\"$1\"" "$work/record.jsonl" || true
}

# The station in the background, its lines in lines.txt; `station_pid`.
# A command in the background of a script starts with Ctrl-C ignored: the
# station starts as from a terminal, with it back (python3 puts it back and
# becomes the program, so that the pid is the program's).
start_station() {
    if [ -n "$usbsim_run" ]; then
        set -- sh "$usbsim_run" ${runner_arg:+"$runner_arg"} "$program" station "$@"
    else
        set -- "$program" station "$@"
    fi
    # lines.txt is emptied here, not by the background command's own
    # redirection, which may come after the caller's first look at it: a
    # wait_for would then count the last station's lines.
    : >"$work/lines.txt"
    python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])' "$@" --record "$drive$work/record.jsonl" 2>>"$work/lines.txt" &
    station_pid=$!
}

end_status() {
    wait "$station_pid"
}

signals() {
    # A large image, so that a write lasts long enough to be interrupted:
    # the firmware's vector table and marker, then 60 KiB of filler.
    { cat "$firmware" && head -c 61440 /dev/urandom; } >"$work/big.bin"
    for signal in INT TERM; do
        rm -f "$work/record.jsonl" "$work"/flash*
        SIM4180="units=2,flash=$drive$work/flash.bin,speed=$speed" start_station "$drive$firmware"
        wait_for "$work/lines.txt" ": arrived" 2
        kill -$signal $station_pid
        end_status
        status=$?
        [ $status -eq 0 ] || fail "SIG$signal once: exit $status"
        grep -q "^station: FINISHING" "$work/lines.txt" || fail "SIG$signal: no FINISHING line"
        [ "$(grep -c '"result":"ok"' "$work/record.jsonl")" -eq 2 ] ||
            fail "SIG$signal: records $(cat "$work/record.jsonl")"
        for unit in 1 2; do
            python3 "$stamped" "$firmware" "$work/flash-TX4180S$unit.bin" "TX4180S$unit" ||
                fail "SIG$signal: unit $unit's flash"
        done
    done
    echo "Ctrl-C and SIGTERM once: both units in progress finished and passed"

    rm -f "$work/record.jsonl"
    SIM4180="units=2,flash=$drive$work/flash.bin,speed=$speed" start_station "$drive$work/big.bin"
    wait_for "$work/lines.txt" ": write$" 2
    kill -INT $station_pid
    sleep 0.3
    kill -INT $station_pid
    end_status
    status=$?
    [ $status -eq 2 ] || fail "Ctrl-C twice: exit $status"
    grep -q "^station: STOPPING" "$work/lines.txt" || fail "Ctrl-C twice: no STOPPING line"
    [ "$(grep -c '"error":"stopped by Ctrl-C after' "$work/record.jsonl")" -eq 2 ] ||
        fail "Ctrl-C twice: records $(cat "$work/record.jsonl")"
    echo "Ctrl-C twice: both units stopped at a block boundary, exit 2"
}

plugging() {
    control=$work/control.txt
    # Units 1 and 2 are there from the start, 3 and 4 come after 2 s.
    SIM4180="units=4,flash=$drive$work/flash.bin,speed=$speed,control=$drive$control,plug=3@2000,plug=4@2000" \
        start_station "$drive$firmware" --slots 4 --max-units 7
    wait_for "$work/record.jsonl" '"result":"ok"' 4
    # 1 and 3 out and in again, one after the other, 2 replugged; 4 stays.
    # (1 and 3 stay out until the station has seen them leave; a replug is
    # out for longer than the station's poll, so that it sees 2 leave too.)
    written=4
    for unit in 1 3 2; do
        if [ $unit -eq 2 ]; then
            echo "replug $unit" >>"$control"
        else
            echo "unplug $unit" >>"$control"
            wait_for "$work/lines.txt" "TX4180S$unit: left" 1
            echo "plug $unit" >>"$control"
        fi
        written=$((written + 1))
        wait_for "$work/record.jsonl" '"result":"ok"' $written
    done
    grep -q "TX4180S2: left" "$work/lines.txt" || fail "the replug of unit 2 was not seen"
    end_status
    status=$?
    [ $status -eq 0 ] || fail "the station ended with $status"
    for unit in 1 2 3 4; do
        want=1
        [ $unit -ne 4 ] && want=2
        [ "$(records_of "TX4180S$unit")" -eq $want ] ||
            fail "unit $unit: $(records_of "TX4180S$unit") records, not $want"
        python3 "$stamped" "$firmware" "$work/flash-TX4180S$unit.bin" "TX4180S$unit" ||
            fail "unit $unit's flash"
    done
    echo "seven plugs of four units: each written once a plug, the one that stayed never again"
}

naming() {
    # A pattern that name would refuse ends the station before any unit.
    run station "$drive$firmware" --name-pattern 'TX-{n}' 2>"$work/refused.txt"
    status=$?
    [ $status -eq 1 ] && grep -q "name-pattern: serial pattern 'TX-{n}': letters and digits" \
        "$work/refused.txt" || fail "--name-pattern TX-{n}: exit $status, $(cat "$work/refused.txt")"
    # Units 2 and 3 come as FTDI ships the chip; TX4180N1 is in the record
    # already, so the pattern's first free serials are TX4180N2 and N3.
    echo '{"time":"2026-01-01T00:00:00Z","operation":"write","serial":"TX4180N1","result":"ok"}' \
        >"$work/record.jsonl"
    SIM4180="units=3,flash=$drive$work/flash.bin,speed=$speed,eeprom=factory@2,eeprom=factory@3" \
        start_station "$drive$firmware" --name-pattern 'TX4180N{n}' --max-units 3
    end_status
    status=$?
    [ $status -eq 0 ] || fail "the station ended with $status"
    [ "$(grep -c ': named TX4180N[23]$' "$work/lines.txt")" -eq 2 ] || fail "not two named lines"
    # Every line of the station's (two names, three writes) says who worked the bench.
    [ "$(grep -c "\"operator\":\"$(id -un)\"" "$work/record.jsonl")" -eq 5 ] ||
        fail "not five record lines by $(id -un): $(cat "$work/record.jsonl")"
    python3 "$stamped" "$firmware" "$work/flash-TX4180S1.bin" TX4180S1 || fail "unit 1's flash"
    [ "$(records_of TX4180S1)" -eq 1 ] || fail "unit 1: $(records_of TX4180S1) records"
    # Each named serial: one good name line and one good write line, and
    # the flash of one factory unit stamped with it.
    for serial in TX4180N2 TX4180N3; do
        for operation in name write; do
            [ "$(grep -c "\"operation\":\"$operation\",.*\"serial\":\"$serial\".*\"result\":\"ok\"" \
                "$work/record.jsonl")" -eq 1 ] || fail "$serial: not one good $operation line"
        done
        holders=0
        for unit in 2 3; do
            python3 "$stamped" "$firmware" "$work/flash-TX4180S$unit.bin" "$serial" 2>/dev/null &&
                holders=$((holders + 1))
        done
        [ $holders -eq 1 ] || fail "$serial stamped into $holders flashes"
    done
    echo "two factory-fresh converters named TX4180N2 and TX4180N3, each written once under it"
}

hour() {
    minutes=${HOUR_MINUTES:-60}
    hour_speed=${HOUR_SPEED:-$((speed * 5))}
    stay=${HOUR_STAY:-40-160}
    # The schedule: each unit in for HOUR_STAY (40 to 160) polls' worth of
    # simulated time and out for 4 to 12 (a poll is 250 ms of real time, so
    # 250 * speed ms of simulated time), from a fixed seed; plugs=N on the
    # last line.
    python3 - "$minutes" "$hour_speed" "$stay" >"$work/schedule" <<'PY'
import random, sys
minutes, speed = int(sys.argv[1]), int(sys.argv[2])
least, most = (int(n) for n in sys.argv[3].split("-"))
poll = 250 * speed
end = minutes * 60000
rng = random.Random(21)
events, plugs = [], 0
for k in range(1, 9):
    t = rng.randrange(0, 10 * poll)
    while t + least * poll < end:
        events.append("plug=%d@%d" % (k, t))
        plugs += 1
        t += rng.randrange(least, most) * poll
        events.append("unplug=%d@%d" % (k, min(t, end)))
        t += rng.randrange(4, 12) * poll
print(",".join(events))
print("plugs=%d" % plugs)
PY
    schedule=$(sed -n 1p "$work/schedule")
    plugs=$(sed -n 's/^plugs=//p' "$work/schedule")
    [ "$plugs" -gt 0 ] || fail "$minutes minutes at speed $hour_speed leave no time for a plug"
    started=$(date +%s)
    SIM4180="units=8,flash=$drive$work/flash.bin,speed=$hour_speed,$schedule" \
        start_station "$drive$firmware" --slots 8 --max-units "$plugs" \
        ${HOUR_LEDGER:+--ledger "$drive$HOUR_LEDGER"}
    end_status
    status=$?
    # The figures first: a plug without its record is missed, a record
    # more than the unit's plugs a duplicate.
    passed=$(grep -c '"result":"ok"' "$work/record.jsonl")
    missed=0 duplicates=0
    for unit in 1 2 3 4 5 6 7 8; do
        want=$(echo "$schedule" | tr ',' '\n' | grep -c "^plug=$unit@")
        got=$(records_of "TX4180S$unit")
        [ "$got" -lt "$want" ] && missed=$((missed + want - got))
        [ "$got" -gt "$want" ] && duplicates=$((duplicates + got - want))
    done
    echo "$minutes simulated minutes at speed $hour_speed in $(($(date +%s) - started)) s:" \
        "plugs $plugs, programmed $passed, duplicates $duplicates, missed $missed"
    [ $status -eq 0 ] || fail "the station ended with $status"
    [ "$passed" -eq "$plugs" ] || fail "$passed units passed, not $plugs"
    [ $missed -eq 0 ] && [ $duplicates -eq 0 ] || fail "$missed missed, $duplicates duplicates"
    for unit in 1 2 3 4 5 6 7 8; do
        python3 "$stamped" "$firmware" "$work/flash-TX4180S$unit.bin" "TX4180S$unit" ||
            fail "unit $unit's flash"
    done
    echo "each of the 8 units written exactly once a plug, under its own serial"
}

"$part"
