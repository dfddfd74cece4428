#!/bin/bash
# The bash completions as bash-completion runs them: each case sets the words
# of a command line, calls the completion function and compares what it
# offers; then 4180flash's zsh and fish completions on the same cases. 4180flash's completion reads the real program's --help and list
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
check $f "backup-calibration|config|doctor|erase|history|identity|info|ledger|list|name|read|report|station|verify|write" "$flash" ""
check $f "write" "$flash" "wr"
check $f "--record|--report|--reset-hold|--restamp|--restore" "$flash" "--re"
check $f "--accept-new-identity|--address|--after|--all|--allow-factory-serial|--allow-unstamped|--description|--dry-run|--erase-all|--first|--force|--format|--help|--image|--json|--ledger|--ledger-timeout|--length|--mass|--max-units|--name-pattern|--no-verify|--operator|--output|--overwrite|--quiet|--record|--report|--reset-hold|--restamp|--restore|--serial|--serial-pattern|--set|--since|--slots|--uid|--until|--version|-V|-a|-d|-h|-o|-q|-s" "$flash" "-"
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
check $f "backup-calibration|config|doctor|erase|history|identity|info|ledger|list|name|read|report|station|verify|write" "$flash" "-s" "TX4180S1" ""
check $f "" "$flash" "--all" "info" ""
check $f "cal.bin" "$flash" "--record" "c"
# Once a command is typed, its own --help says which options it takes.
check $f "--mass" "$flash" "erase" "--m"
check $f "" "$flash" "write" "--ma"
check $f "--no-verify" "$flash" "write" "fw.bin" "--no"
check $f "--all|--allow-factory-serial|--allow-unstamped" "$flash" "write" "--al"
# The values and files of station, ledger, --format, --ledger and --image.
check $f "allocate|export|import" "$flash" "--ledger" "b.db" "ledger" ""
check $f "cal.bin" "$flash" "--ledger" "b.db" "ledger" "import" "c"
check $f "" "$flash" "--ledger" "b.db" "ledger" "export" ""
check $f "bin|elf|ihex|srec" "$flash" "write" "fw.bin" "--format" ""
check $f "csv|jsonl" "$flash" "ledger" "export" "--format" ""
check $f "cal.bin" "$flash" "--ledger" "c"
check $f "fw.bin|fw2.hex" "$flash" "--all" "name" "--image" "f"
check $f "write" "$flash" "help" "wr"
check $f "--report|--reset-hold" "$flash" "doctor" "--re"
check $f "cal.bin" "$flash" "doctor" "--report" "c"
check $f "cal.bin" "$flash" "report" "-o" "c"
check $f "html|json" "$flash" "report" "--format" ""
check $f "selftest" ./newer-4180flash "se"
check $f "--selftest-level" ./newer-4180flash "--selftest-l"
t=_4180term
check $t "-D|-S|-h|-l|-p|-r|-z" 4180term "-"
check $t "115200|9600" 4180term "-r" ""
check $t "fw.bin|fw2.hex" 4180term "-l" "fw"
check $t "cal.bin" 4180term "-r115200" "c"

# zsh and fish, from the same --help: each case is a command line, its last
# word the one completed (empty after a trailing space). fish runs its own
# completion machinery (complete -C) on a 4180flash found on PATH; zsh's
# function runs with its words set, compadd and _files recording what they
# are given, as bash's runs with COMP_WORDS.
ln -s "$flash" 4180flash
ln -s "$work/newer-4180flash" newer
# verdict SHELL LINE GOT WANTED
verdict() {
    if [ "$3" = "$4" ]; then
        echo "ok: $1: $2 -> $4"
    else
        echo "FAIL: $1: $2 -> \"$3\", wanted \"$4\""
        failures=$((failures + 1))
    fi
}
check_shells() {
    local wanted=$1 line=$2 got
    if command -v zsh >/dev/null; then
        got=$(PATH=$work:$PATH zsh -f -c '
            compadd() {
                local prefix="" w
                while [[ $1 == -* && $1 != -- ]]; do
                    if [[ $1 == -P ]]; then prefix=$2; shift 2; else shift; fi
                done
                [[ $1 == -- ]] && shift
                for w in "$@"; do [[ $w == ${cur}* ]] && print -r -- "$prefix$w"; done
            }
            _files() {
                local prefix="" f
                [[ $1 == -P ]] && prefix=$2
                for f in ${cur}*(N); do print -r -- "$prefix$f"; done
            }
            source "$1/_4180flash"
            words=(${(z)2})
            [[ $2 == *" " ]] && words+=("")
            CURRENT=${#words}
            _4180flash' _ "$completions/../zsh-completion" "$line" | sort -u | paste -sd "|")
        verdict zsh "$line" "$got" "$wanted"
    else
        echo "FAIL: no zsh (install-deps.sh test installs it)"
        failures=$((failures + 1))
    fi
    if command -v fish >/dev/null; then
        got=$(PATH=$work:$PATH fish --no-config -c '
            source $argv[1]/4180flash.fish
            complete -c newer -f -a "(__4180flash_complete)"
            complete -C $argv[2]' "$completions/../fish-completion" "$line" |
            cut -f1 | sort -u | paste -sd "|")
        verdict fish "$line" "$got" "$wanted"
    else
        echo "FAIL: no fish (install-deps.sh test installs it)"
        failures=$((failures + 1))
    fi
}
# Once through zsh's own completion system, as a user's shell loads it
# (compinit, the file autoloaded from fpath), in a pseudo-terminal: the
# typed "4180flash --aft" and Tab become "4180flash --after".
if command -v zsh >/dev/null; then
    cat >zsh-session.zsh <<'ZSH'
zmodload zsh/zpty
zpty shell 'PS1="> " zsh -f -i'
zpty -w shell "fpath=($1 \$fpath); autoload -U compinit; compinit -u -D"
zpty -w -n shell $'4180flash --aft\t'
seen=""
for i in {1..100}; do
    while zpty -r -t shell chunk; do seen+=$chunk; done
    [[ $seen == *"4180flash --after"* ]] && break
    sleep 0.1
done
zpty -d shell
[[ $seen == *"4180flash --after"* ]] && print completed
ZSH
    got=$(PATH=$work:$PATH timeout 60 zsh -f zsh-session.zsh "$completions/../zsh-completion")
    verdict "zsh (compinit)" "4180flash --aft<Tab>" "$got" completed
fi
check_shells "backup-calibration|config|doctor|erase|history|identity|info|ledger|list|name|read|report|station|verify|write" "4180flash "
check_shells "write" "4180flash wr"
check_shells "--record|--report|--reset-hold|--restamp|--restore" "4180flash --re"
check_shells "--mass" "4180flash erase --m"
check_shells "--no-verify" "4180flash write fw.bin --no"
check_shells "TX4180S1|TX4180S2|TX4180S3" "4180flash -s TX"
check_shells "loader|none|program" "4180flash --after "
check_shells "--after=loader" "4180flash --after=lo"
check_shells "fw.bin|fw2.hex" "4180flash --all write fw"
check_shells "fw.bin|fw2.hex" "4180flash station fw"
check_shells "cal.bin" "4180flash -s TX4180S1 backup-calibration c"
check_shells "allocate|export|import" "4180flash --ledger b.db ledger "
check_shells "cal.bin" "4180flash ledger import c"
check_shells "bin|elf|ihex|srec" "4180flash write fw.bin --format "
check_shells "csv|jsonl" "4180flash ledger export --format "
check_shells "cal.bin" "4180flash --ledger c"
check_shells "cal.bin" "4180flash doctor --report c"
check_shells "cal.bin" "4180flash report -o c"
check_shells "html|json" "4180flash report --format "
check_shells "write" "4180flash help wr"
check_shells "" "4180flash --all info "
check_shells "selftest" "newer se"
check_shells "--selftest-level" "newer --selftest-l"

if [ $failures -ne 0 ]; then
    echo "===== completion test: $failures failure(s)"
    exit 1
fi
echo "===== completion test passed"
