#!/bin/bash
# A real session of the Windows build under Wine in a terminal (tmux), with
# the simulated instrument as ftd2xx.dll beside the program.
#   wine_session.sh PROGRAM.exe FTD2XX.dll WORKDIR WINEPREFIX
#
# Wine's console on a Unix terminal leaves the terminal's signal keys on:
# Ctrl-C reaches the program as the Ctrl-C event (not as the byte 3), and it
# does not complete the pending key read, Ctrl-Z stops the process, Ctrl-\
# and a hang-up end Wine at once. So the session cannot be ended from the
# keyboard; it ends through the terminal's other clean exit, a failed write
# of a typed key, which the simulated converter makes happen at a chosen
# write (fault=short:N). That also shows that every key is a write of its own.
set -u
. "$(dirname "$0")/session-lib.sh"

wine_start "$@"
terminal_session_files
wine_prefix

start_xvfb

start_pane "$WORK"

# Writes in the session: hello (5), Ctrl-F (announcement, CR), fast (4),
# Ctrl-S (2), slow (4), CR, CAP, CR: 22. The 23rd write is made short.
SIM="SIM4180=product=0x420,flash=Z:$WORK/flash.bin,serial=AB0CDEFG,fault=short:23"
if [ "$HAVE_X" = yes ]; then
    run_in_pane env DISPLAY=$DISP "$SIM" wine ./4180term.exe -l session.log
else
    run_in_pane env -u DISPLAY "$SIM" wine ./4180term.exe -l session.log
fi
wait_for "Using 9600 BAUD" 120
wait_for "Terix Technology, 4180, SN00042"
talk_to_instrument
if [ "$HAVE_X" = yes ]; then
    # Wine's clipboard is the X server's while the program runs; Wine hands
    # CF_TEXT to X programs with Unix line ends.
    # Wine takes the X selection a moment after the program's call.
    tr -d '\r' < cap-expected.txt > cap-expected-lf.txt
    for _ in $(seq 100); do
        DISPLAY=$DISP xclip -o -selection clipboard > cap-got.txt 2>/dev/null
        cmp -s cap-got.txt cap-expected-lf.txt && break
        sleep 0.1
    done
    cmp -s cap-got.txt cap-expected-lf.txt || fail "Win32 clipboard under Wine: $(cat -A cap-got.txt)"
    echo "Win32 clipboard (Wine on Xvfb, read back with xclip) holds the block"
else
    echo "no Xvfb/xclip: the clipboard was not read back"
fi
press C-c
wait_for "Ctrl-C event (0)"
type_text "q"
wait_for "*** Failed to write all bytes to the FTDI! (0: 1-->0) ***"
wait_for "*** Error sending byte to serial port!"
end_of_run 0

# The log as on Linux, then the failed write that ended the session.
{
    talk_log_expected
    printf '*** Failed to write all bytes to the FTDI! (0: 1-->0) ***\r\n'
    printf '\r\n*** Error sending byte to serial port!\r\n'
} > log-expected.txt
check_log session.log log-expected.txt
wineserver -k >/dev/null 2>&1
echo "PASS"
