# Shared by the interactive session tests: a private tmux server, a shell in
# a pane, and waits for what the pane shows. Waits have generous limits: they
# guard against a hang, they do not judge speed.

fail() {
    echo "FAIL: $*" >&2
    if [ -n "${TMUX_CMD:-}" ]; then
        echo "---- pane ----" >&2
        $TMUX_CMD capture-pane -p -J -t s -S -100 >&2 || true
    fi
    exit 1
}

skip() {
    echo "SKIP: $*"
    exit 77
}

# start_pane DIR: a tmux server of our own with one plain shell in DIR.
start_pane() {
    command -v tmux >/dev/null || skip "tmux is not installed"
    TMUX_SOCKET="term4180-$$-$RANDOM"
    TMUX_CMD="tmux -L $TMUX_SOCKET -f /dev/null"
    trap 'stop_pane' EXIT
    $TMUX_CMD new-session -d -s s -x 160 -y 50 -c "$1" "env -u TMUX PS1='$ ' bash --norc --noprofile" ||
        fail "tmux does not start"
    $TMUX_CMD set -g set-clipboard on
    wait_for '$ '
}

stop_pane() {
    [ -n "${TMUX_CMD:-}" ] && $TMUX_CMD kill-server 2>/dev/null
    [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null
    return 0
}

# start_xvfb: an X server of our own on a free display, for the clipboard
# checks. Sets HAVE_X=yes and DISP when it answers with xclip.
start_xvfb() {
    HAVE_X=no
    DISP=
    command -v Xvfb >/dev/null && command -v xclip >/dev/null || return 0
    rm -f xvfb.display
    Xvfb -displayfd 9 -nolisten tcp 9>xvfb.display >/dev/null 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 100); do
        [ -s xvfb.display ] && break
        sleep 0.1
    done
    [ -s xvfb.display ] || return 0
    DISP=":$(head -1 xvfb.display)"
    for _ in $(seq 100); do
        # "target STRING not available": the server answers, its clipboard
        # is empty.
        if DISPLAY=$DISP xclip -selection clipboard -o 2>&1 | grep -q "not available"; then
            HAVE_X=yes
            return 0
        fi
        sleep 0.1
    done
}

pane_text() { $TMUX_CMD capture-pane -p -J -t s -S -200; }

# wait_for TEXT [SECONDS]: until the pane shows TEXT.
wait_for() {
    local limit=$(( ${2:-30} * 10 ))
    for _ in $(seq "$limit"); do
        pane_text | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    fail "the pane never showed: $1"
}

# wait_twice TEXT: until the pane shows TEXT on two lines (a second greeting).
wait_twice() {
    for _ in $(seq 300); do
        [ "$(pane_text | grep -cF -- "$1")" -ge 2 ] && return 0
        sleep 0.1
    done
    fail "the pane never showed a second: $1"
}

# wait_file FILE [SECONDS]: until FILE exists and is not empty.
wait_file() {
    local limit=$(( ${2:-30} * 10 ))
    for _ in $(seq "$limit"); do
        [ -s "$1" ] && return 0
        sleep 0.1
    done
    fail "$1 never appeared"
}

type_text() { $TMUX_CMD send-keys -t s -l -- "$1"; }
press() { $TMUX_CMD send-keys -t s "$@"; }

# run_in_pane COMMAND...: runs the program in the pane with the shell's
# terminal settings recorded before and after, its pid in pid.txt and its
# exit status in exit.txt.
run_in_pane() {
    rm -f pid.txt exit.txt before.txt after.txt
    # Keys the last program left unread must not reach this command line,
    # and nothing of the last run may stay on the screen.
    press C-u
    press "clear" Enter
    sleep 0.3
    $TMUX_CMD clear-history -t s
    press "stty -g > before.txt; sh -c 'echo \$\$ > pid.txt; exec \"\$@\"' run $*; echo \$? > exit.txt; stty -g > after.txt" Enter
    wait_file pid.txt
}

# end_of_run EXPECTED_STATUS: the program ended with that status and left
# the terminal as the shell had it.
end_of_run() {
    wait_file after.txt
    [ "$(cat exit.txt)" = "$1" ] || fail "exit status $(cat exit.txt), expected $1"
    cmp -s before.txt after.txt || fail "terminal settings changed: $(cat before.txt) -> $(cat after.txt)"
}

# make_flash FILE SERIAL: a 128 KB flash for product 0x420 that holds a
# program (stack pointer in SRAM, reset vector in flash) and the
# identification with the serial number.
make_flash() {
    head -c 131072 /dev/zero | tr '\0' '\377' > "$1"
    printf '\000\040\000\040\001\001\000\010' | dd of="$1" conv=notrunc status=none
    printf 'Terix Technology, 4180, %s\000' "$2" | dd of="$1" bs=1 seek=1024 conv=notrunc status=none
}

# cap_text FILE: the text the simulated firmware frames for the clipboard on
# "CAP" (67 bytes).
cap_text() { printf 'PCAL 4180\r\nREF 10.000000 MHz\r\nOFFSET +0.000012 ppm\r\nGAIN 1.000031\r\n' > "$1"; }
CAP_LEN=67

# fresh_workdir DIR: an empty work folder, made the current directory.
fresh_workdir() {
    rm -rf "$1" && mkdir -p "$1" && cd "$1" || exit 1
}

# terminal_session_files: what a terminal session starts from in its work
# folder: flash.bin, whose program greets with the serial number SN00042, and
# cap-expected.txt, the block that "CAP" frames.
terminal_session_files() {
    make_flash flash.bin SN00042
    cap_text cap-expected.txt
}

# wine_workdir PROGRAM.exe FTD2XX.dll WORKDIR: a fresh work folder that holds
# the program beside the simulated driver, made the current directory.
wine_workdir() {
    command -v wine >/dev/null || skip "wine is not installed"
    fresh_workdir "$3"
    cp "$1" 4180term.exe && cp "$2" ftd2xx.dll || fail "cannot copy the program"
}

# wine_start PROGRAM.exe FTD2XX.dll WORKDIR WINEPREFIX: the start the Wine
# scripts share: their arguments as PROGRAM, DLL and WORK, Wine quiet and in
# the test's own prefix, and the work folder with the program beside the
# simulated driver, made the current directory.
wine_start() {
    PROGRAM=$1
    DLL=$2
    WORK=$3
    export WINEPREFIX=$4
    export WINEDEBUG=-all
    wine_workdir "$PROGRAM" "$DLL" "$WORK"
}

# wine_prefix: the test's own $WINEPREFIX, made on first use, with no server
# left running. Wine's desktop process, which carries the clipboard over to
# X, takes its display from the first program of a server, so no server may
# be left from programs started without one.
wine_prefix() {
    mkdir -p "$WINEPREFIX"
    wineserver -k >/dev/null 2>&1
    [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1 </dev/null
    wineserver -k >/dev/null 2>&1
}

# talk_to_instrument: the part of a session that both builds share: typed
# text echoed by the instrument, Ctrl-F and Ctrl-S with text echoed at each
# new rate (so both ends switched), and a framed block from "CAP" delivered
# to the clipboard.
talk_to_instrument() {
    type_text "hello"
    wait_for "hello"
    press C-f
    sleep 0.5
    type_text "fast"
    wait_for "fast 115200"
    press C-s
    sleep 0.5
    type_text "slow"
    wait_for "slow 9600"
    press C-m
    type_text "CAP"
    press C-m
    wait_for "***** Wrote $CAP_LEN characters to the clipboard buffer ****"
}

# talk_log_expected: the log of a session that greets and runs
# talk_to_instrument, after its first line: the banner with CR LF, then the
# instrument's bytes as received (its echo of every key, the baud commands at
# the old rate, the block).
talk_log_expected() {
    printf 'Development version for internal use only!  CNTL-BREAK or char 3 (^C) to exit.\r\n'
    printf 'CNTL-R to reset processor.\r\nCNTL-F to switch to fast baud rate.\r\nUsing 9600 BAUD\r\n'
    printf 'Terix Technology, 4180, SN00042\r\n'
    printf 'hello\rBAUD 115200\r\rfast\rBAUD 9600\r\rslow\rCAP\r@-CaP%%$\r\n'
    cat cap-expected.txt
    printf '@-Ecp%%$\r\n'
}

# check_log LOG EXPECTED: LOG starts with the program's name, version and
# build time, and the rest of it is EXPECTED byte for byte.
check_log() {
    head -1 "$1" | grep -q $'^Zentor: Serial terminal/4180/4190 programmer V0.7 (... .. .... ..:..:..).\r$' ||
        fail "first log line: $(head -1 "$1" | cat -A)"
    tail -n +2 "$1" > log-rest.txt
    cmp -s log-rest.txt "$2" || {
        diff <(cat -A "$2") <(cat -A log-rest.txt) >&2
        fail "the log differs"
    }
}
