#!/bin/sh
# exports.sh SIMULATED_LIB [SYSTEM_LIB]: the simulated libusb-1.0.so.0 defines
# every function that the system's libusb-1.0 exports (Debian 12: 1.0.26),
# and nothing else, so that any client of libusb loads on it.
set -eu
sim=$1
real=${2:-/usr/lib/x86_64-linux-gnu/libusb-1.0.so.0}
if [ ! -f "$real" ]; then
    echo "exports.sh: no system libusb at $real (install libusb-1.0-0)" >&2
    exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm -D --defined-only "$real" | awk '$2 == "T" { print $3 }' | sort >"$work/real"
nm -D --defined-only "$sim" | awk '$2 != "A" { print $3 }' | sort >"$work/sim"
[ -s "$work/real" ] || { echo "exports.sh: nm lists nothing in $real" >&2; exit 1; }
if ! diff -u "$work/real" "$work/sim" >"$work/diff"; then
    echo "exports.sh: the simulated library's exports differ from $real's (- missing, + extra):" >&2
    cat "$work/diff" >&2
    exit 1
fi
echo "exports.sh: $(wc -l <"$work/sim") functions, as $real"
