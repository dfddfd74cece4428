#!/bin/bash
# The real Linux program over the unmodified libftdi1 on the simulated
# libusb receives the instrument's echo of a paste of 3,600 lines of 64
# bytes (230 KB) at 115200 baud after Ctrl-F, reading at its own 60 ms pace:
# the log must hold every byte the instrument sent, in order.
#   usbsim_paste.sh PROGRAM USBSIM_RUN WORKDIR
set -u
PROGRAM=$1
RUN=$2
WORK=$3
. "$(dirname "$0")/session-lib.sh"
command -v python3 >/dev/null || skip "python3 is not installed"

rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
make_flash flash.bin SN00042
# The paste: numbered lines, none of them a command of the firmware. tmux
# sends each line end as CR, which the firmware echoes as it came.
python3 - <<'PY'
with open("paste.txt", "w") as f:
    for i in range(3600):
        f.write(("line %05d " % i + "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")[:63] + "\n")
PY
start_pane "$WORK"
run_in_pane env "SIM4180=product=0x420,flash=$WORK/flash.bin,serial=AB0CDEFG" "$RUN" "$PROGRAM" -l paste.log
wait_for "Terix Technology, 4180, SN00042"
press C-f
wait_for "BAUD 115200"
sleep 0.5
$TMUX_CMD load-buffer paste.txt
$TMUX_CMD paste-buffer -t s
# 230 KB at 115200 baud take 20 s each way, side by side.
for _ in $(seq 1200); do
    grep -q "line 03599" paste.log 2>/dev/null && break
    sleep 0.1
done
sleep 1
press C-c
end_of_run 0
python3 - <<'PY' || fail "the log lost bytes of the echo"
sent = open("paste.txt", "rb").read().replace(b"\n", b"\r")
log = open("paste.log", "rb").read()
if sent not in log:
    start = log.find(b"line 00000")
    got = log[start:] if start >= 0 else b""
    print("sent %d bytes; the log holds %d of the echo from its first line" % (len(sent), len(got)))
    raise SystemExit(1)
print("all %d bytes of the echo in the log" % len(sent))
PY
echo "PASS"
