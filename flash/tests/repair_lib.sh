# What the repair benches share (sourced): fail, the work folder made
# afresh, and run, which runs 4180flash with a short reset hold (the
# simulation's processor takes any) and leaves its standard output in $out,
# its status in $status and its standard error in errors.txt, carriage
# returns (Wine's) taken out.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
rm -rf "$work" && mkdir -p "$work" && cd "$work" || fail "cannot make $work"
run() {
    out=$("$@" --reset-hold 20 2>errors.raw)
    status=$?
    out=$(printf '%s\n' "$out" | tr -d '\r')
    tr -d '\r' <errors.raw >errors.txt
}
