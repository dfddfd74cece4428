#!/bin/sh
# Runs one fuzz target with libFuzzer for a while:
#   sh scripts/fuzz.sh TARGET SECONDS
# TARGET is a file name of fuzz/ without .cc (the fuzz_run_* tests of the
# fuzz preset name them all). The run takes the target's libFuzzer options
# (its bounds) from fuzz/CMakeLists.txt, starts from the checked-in seeds in
# fuzz/corpus/TARGET and keeps what it finds in build/fuzz/corpus/TARGET;
# a crash is written to build/fuzz/artifacts/ and ends the run with its
# input, to be added to the seeds once mended.
set -eu
cd "$(dirname "$0")/.."
if [ $# -ne 2 ]; then
    echo "usage: sh scripts/fuzz.sh TARGET SECONDS" >&2
    exit 2
fi
target=$1
seconds=$2
sh scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target "${target}_fuzzer"
# Absolute paths: a target may change its working folder.
top=$(pwd)
work=$top/build/fuzz/corpus/$target
artifacts=$top/build/fuzz/artifacts
mkdir -p "$work" "$artifacts"
program=$top/build/fuzz/fuzz/${target}_fuzzer
flags=$(cat "$program.flags")
# $flags: the options, one word each.
# shellcheck disable=SC2086
exec "$program" $flags -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/${target}-" "$work" "$top/fuzz/corpus/$target"
