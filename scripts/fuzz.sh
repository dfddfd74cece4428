#!/bin/sh
# Runs one fuzz target with libFuzzer for a while:
#   sh scripts/fuzz.sh TARGET SECONDS
# TARGET is a file name of fuzz/ without .cc (capture_matcher,
# image_preparation, bootloader_answers, command_line, sim_settings,
# sim_bootloader, flash_options, flash_record, flash_serial_text). The run
# starts from the checked-in seeds in fuzz/corpus/TARGET and keeps what it
# finds in build/fuzz/corpus/TARGET; a crash is written to
# build/fuzz/artifacts/ and ends the run with its input, to be added to the
# seeds once mended.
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
exec "$top/build/fuzz/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/${target}-" "$work" "$top/fuzz/corpus/$target"
