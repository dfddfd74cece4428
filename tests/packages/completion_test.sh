#!/bin/bash
# The bash completions as bash-completion runs them: each case sets the words
# of a command line, calls the completion function and compares what it
# offers. 4180flash's completion reads the real program's --help and list
# (4180flash-sim on a simulated bench of three units), and a program whose
# --help names a new command and option is completed with them unchanged.
# Usage: completion_test.sh COMPLETIONS_DIR FLASH_SIM_PROGRAM
set -u
completions=$(cd "$1" && pwd)
flash=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch fw.bin fw2.hex cal.bin
export SIM4180=units=3
failures=0

# A 4180flash of the future: its --help has one command and one option more.
cat >newer-4180flash <<EOS
#!/bin/sh
if [ "\$1" = --help ]; then
    "$flash" --help | sed -e 's/^Commands:$/&\n  selftest                a later command/' \\
        -e 's/^Options:$/&\n      --selftest-level N  a later option/'
else
    exec "$flash" "\$@"
fi
EOS
chmod +x newer-4180flash

# check FUNCTION "WANTED" WORD...: completing the last WORD offers WANTED
# (the words offered, sorted, "|" between them).
check() {
    local function=$1 wanted=$2
    shift 2
    local got
    got=$(bash --norc --noprofile -c '
        source "$1/4180flash" && source "$1/4180term" || { echo "cannot source $1"; exit; }
        function=$2; shift 2
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        "$function"
        printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd "|"' _ "$completions" "$function" "$@")
    if [ "$got" = "$wanted" ]; then
        echo "ok: $* -> $wanted"
    else
        echo "FAIL: $* -> \"$got\", wanted \"$wanted\""
        failures=$((failures + 1))
    fi
}

f=_4180flash
check $f "backup-calibration|erase|history|identity|info|ledger|list|name|read|report|station|verify|write" "$flash" ""
check $f "write" "$flash" "wr"
check $f "--record|--reset-hold|--restamp|--restore" "$flash" "--re"
check $f "--accept-new-identity|--address|--after|--all|--allow-factory-serial|--allow-unstamped|--description|--dry-run|--erase-all|--first|--force|--format|--help|--image|--json|--ledger|--length|--mass|--max-units|--name-pattern|--no-verify|--operator|--output|--overwrite|--quiet|--record|--reset-hold|--restamp|--restore|--serial|--serial-pattern|--set|--since|--slots|--uid|--until|--version|-V|-a|-d|-h|-o|-q|-s" "$flash" "-"
check $f "TX4180S1|TX4180S2|TX4180S3" "$flash" "-s" "TX"
check $f "Terix\\ USB\\ UART" "$flash" "-d" "Ter"
check $f "Terix\\ USB\\ UART" "$flash" "-d" "Terix\\ U"
check $f "" "$flash" "-d" "FT"
check $f "TX4180S2" "$flash" "--serial" "TX4180S2"
check $f "loader|none|program" "$flash" "--after" ""
check $f "loader" "$flash" "--after" "=" "lo"
check $f "loader|none|program" "$flash" "--after" "="
check $f "fw.bin|fw2.hex" "$flash" "--all" "write" "fw"
check $f "fw.bin|fw2.hex" "$flash" "station" "fw"
check $f "--allow-unstamped" "$flash" "write" "fw.bin" "--allow-u"
check $f "cal.bin" "$flash" "-s" "TX4180S1" "backup-calibration" "c"
check $f "backup-calibration|erase|history|identity|info|ledger|list|name|read|report|station|verify|write" "$flash" "-s" "TX4180S1" ""
check $f "" "$flash" "--all" "info" ""
check $f "cal.bin" "$flash" "--record" "c"
check $f "cal.bin" "$flash" "report" "-o" "c"
check $f "selftest" ./newer-4180flash "se"
check $f "--selftest-level" ./newer-4180flash "--selftest-l"
t=_4180term
check $t "-D|-S|-h|-l|-p|-r|-z" 4180term "-"
check $t "115200|9600" 4180term "-r" ""
check $t "fw.bin|fw2.hex" 4180term "-l" "fw"
check $t "cal.bin" 4180term "-r115200" "c"

if [ $failures -ne 0 ]; then
    echo "===== completion test: $failures failure(s)"
    exit 1
fi
echo "===== completion test passed"
