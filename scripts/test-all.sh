#!/bin/sh
# Builds everything and runs the whole test suite: the Linux build, the
# Windows build under Wine, the clang build (warnings on the second
# compiler), and the Linux tests under ASan+UBSan and under TSan; the
# libFuzzer programs over their corpora and a few seconds beyond; then the packages made from the
# Linux and the Windows build.
# Fails when any build or test fails, or when a suite runs no test.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh test
# Installed just now: the PostgreSQL ledger tests may not skip for want of it.
export TERM4180_REQUIRE_POSTGRES=1
jobs=$(nproc)
for preset in linux windows clang asan tsan; do
    echo "===== $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset"
done
echo "===== fuzz"
# The libFuzzer programs only, each run once over its seed corpus and then
# fuzzed for a few seconds beyond it (the fuzz_run_* tests), so that a
# property that no longer holds fails here; longer runs are scripts/fuzz.sh's.
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs" --target fuzzers
ctest --preset fuzz
echo "===== packages"
sh tests/packages/package_test.sh build/linux build/windows
echo "===== all test suites passed"
