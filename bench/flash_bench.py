#!/usr/bin/env python3
"""How fast 4180flash programs, measured on the simulated instrument in real
time (speed=1), against a floor computed from the wire, the USB frames and
the flash times of the simulation (sim/tests/floor_test.cc checks that an
ideal host takes exactly this floor on the simulation's virtual clock), and side by side with the terminal's own
Ctrl-L run and with Debian's stm32flash on 4180sim --pty, all in one run.

Usage: flash_bench.py BINDIR SIMDIR WORKDIR
  BINDIR   where 4180flash-sim, 4180term-sim and 4180sim are
  SIMDIR   where demo-firmware.bin is (the image grows from it)
  WORKDIR  scratch folder for images and flash files

Prints each figure and each ratio; ends with 1 when a bound of 4180flash
does not hold or a run failed."""
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time

# ---- the simulation's model: sim/README.md, "What is simulated" ----
BAUD = 115200
BITS_8E1 = 11
BYTE_S = BITS_8E1 / BAUD  # one byte on the wire, either way
USB_FRAME_S = 0.001  # an answer the host waits for reaches it within one frame
PAGE_ERASE_S = 0.020
HALF_WORD_S = 52.5e-6
PIN_CLOCK_S = 1 / (16 * BAUD)  # one bit-bang byte
RESET_LOADER_HOLDS_S = 0.5 + 0.5  # the terminal's pins and holds, kept by default
RESET_PROGRAM_HOLDS_S = 0.5

# ---- the part and the image ----
PRODUCT = 0x420
PAGE = 1024
IMAGE_BYTES = 120 * 1024
BLOCK = 256
GET_COMMANDS = 11  # what the 0x420's bootloader 2.2 offers: Get answers with each
SERIAL = "TX4180S1"
GREETING = b"Terix Technology, 4190, " + SERIAL.encode()

BOUND_WRITE = 1.05
BOUND_VERIFY = 1.05
BOUND_UNITS = 1.10
# Through libftdi1 on usbsim: the chip model charges what the floor does and
# the Linux backend's FT_Read wakes when its reader brings an answer; it
# must never run below the floor.
BOUND_USB = 1.05
UNITS = 4


class Step:
    """One kind of exchange of the flow: bytes each way, the answers the host
    waits for, and what the processor spends besides the wire."""

    def __init__(self, name, times, out, back, answers, busy_s=0.0, pins=0):
        self.name, self.times = name, times
        self.out, self.back, self.answers = out, back, answers
        self.busy_s, self.pins = busy_s, pins

    def seconds(self):
        one = ((self.out + self.back) * BYTE_S + self.answers * USB_FRAME_S + self.busy_s +
               self.pins * PIN_CLOCK_S)
        return self.times * one


def write_flow(image_bytes):
    pages = -(-image_bytes // PAGE)
    blocks = -(-image_bytes // BLOCK)
    half_words = BLOCK // 2
    return [
        # Two pin patterns, each held and then read back as one sample: a
        # held sample is there when the hold ends, so only the program
        # reset's second one, which is not held, waits for its USB frame.
        Step("reset into the bootloader", 1, 0, 0, 0, RESET_LOADER_HOLDS_S, pins=2),
        Step("synchronisation", 1, 1, 1, 1),
        Step("Get", 1, 2, 1 + 1 + 1 + GET_COMMANDS + 1, 1),
        Step("Get ID", 1, 2, 5, 1),
        # One Erase frame for every page: N - 1, the page numbers, checksum.
        Step("Erase of %d pages" % pages, 1, 2 + 1 + pages + 1, 2, 2, pages * PAGE_ERASE_S),
        # Command, address, then length, 256 bytes and checksum, each acknowledged.
        Step("Write Memory", blocks, 2 + 5 + 1 + BLOCK + 1, 3, 3, half_words * HALF_WORD_S),
        Step("reset into the program", 1, 0, 0, 1, RESET_PROGRAM_HOLDS_S, pins=2),
    ]


def read_back(image_bytes):
    blocks = -(-image_bytes // BLOCK)
    # Command, address, length and its complement; three answers, the last
    # the acknowledge with the 256 bytes.
    return Step("Read Memory", blocks, 2 + 5 + 2, 3 + BLOCK, 3)


def wire_only(step):
    return step.times * (step.out + step.back) * BYTE_S


def make_image(sim_dir, work):
    with open(os.path.join(sim_dir, "demo-firmware.bin"), "rb") as f:
        image = bytearray(f.read())
    # The demo firmware with its marker, grown to the size measured with a
    # filler that leaves no cell erased.
    for i in range(len(image), IMAGE_BYTES):
        image.append((i * 29 + 7) & 0xFF if (i * 29 + 7) & 0xFF != 0xFF else 0x5A)
    path = os.path.join(work, "bench-firmware.bin")
    with open(path, "wb") as f:
        f.write(image)
    return path


def fresh(path):
    for p in [path] + [path.replace(".bin", "-%s.bin" % s) for s in unit_serials(UNITS)]:
        if os.path.exists(p):
            os.remove(p)


def fresh_ledger(path):
    for tail in ("", "-wal", "-shm"):
        if os.path.exists(path + tail):
            os.remove(path + tail)
    return path


def unit_serials(n):
    return ["TX4180S%d" % k for k in range(1, n + 1)]


def timed(argv, env):
    start = time.monotonic()
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return time.monotonic() - start, done.returncode, done.stdout.decode(errors="replace")


def sim_env(settings):
    env = dict(os.environ)
    env["SIM4180"] = settings
    return env


def run_flash(bin_dir, work, image, extra, units=1):
    flash = os.path.join(work, "flash-bench.bin")
    fresh(flash)
    settings = "product=0x%x,speed=1,flash=%s" % (PRODUCT, flash)
    select_units = ["--serial", SERIAL]
    if units > 1:
        settings += ",units=%d" % units
        select_units = ["--all"]
    argv = [os.path.join(bin_dir, "4180flash-sim"), "write", "--quiet"] + extra + select_units + [
        image
    ]
    seconds, code, output = timed(argv, sim_env(settings))
    if code != 0:
        raise RuntimeError("%s ended with %d:\n%s" % (" ".join(argv), code, output))
    return seconds


def run_flash_usb(bin_dir, work, image):
    """The Linux 4180flash through the real libftdi1 on the simulated libusb
    (scripts/usbsim-run.sh): the FT232R chip model at the USB level, which
    hands answers over by the same model as the D2XX one
    (sim/host_delivery.h), so it has the same floor."""
    flash = os.path.join(work, "flash-usb.bin")
    fresh(flash)
    run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "usbsim-run.sh")
    argv = ["sh", run, os.path.join(bin_dir, "4180flash"), "write", "--quiet", "--no-verify",
            "--serial", SERIAL, image]
    env = sim_env("product=0x%x,speed=1,flash=%s" % (PRODUCT, flash))
    seconds, code, output = timed(argv, env)
    if code != 0:
        raise RuntimeError("%s ended with %d:\n%s" % (" ".join(argv), code, output))
    return seconds


def run_terminal(bin_dir, work, image):
    """The terminal's Ctrl-L, in a pseudo-terminal of its own: from the key to
    the restarted instrument's greeting (its firmware starts 100 ms after the
    reset and greets at 9600 baud: about 0.2 s of the figure)."""
    flash = os.path.join(work, "flash-term.bin")
    fresh(flash)
    env = sim_env("product=0x%x,speed=1,flash=%s" % (PRODUCT, flash))
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(os.path.join(bin_dir, "4180term-sim"), ["4180term-sim", image], env)
    seen = b""

    def read_until(pattern, seconds):
        nonlocal seen
        deadline = time.monotonic() + seconds
        while pattern not in seen:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    return False
        return True

    try:
        if not read_until(b"\n", 10):
            raise RuntimeError("the terminal did not start:\n" + seen.decode(errors="replace"))
        time.sleep(0.5)  # let it settle into its key loop
        seen = b""
        start = time.monotonic()
        os.write(fd, b"\x0c")
        if not read_until(GREETING, 300):
            raise RuntimeError("no greeting after Ctrl-L:\n" + seen.decode(errors="replace")[-2000:])
        return time.monotonic() - start
    finally:
        os.write(fd, b"\x03")
        for _ in range(50):
            if os.waitpid(pid, os.WNOHANG)[0] != 0:
                break
            time.sleep(0.1)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(fd)


def run_stm32flash(bin_dir, work, image):
    tool = shutil.which("stm32flash")
    if tool is None:
        raise RuntimeError("stm32flash is not installed (scripts/install-deps.sh installs it)")
    flash = os.path.join(work, "flash-stm32flash.bin")
    fresh(flash)
    sim = subprocess.Popen(
        [os.path.join(bin_dir, "4180sim"), "--pty", "--product", "0x%x" % PRODUCT, "--flash",
         flash, "--boot", "loader"],
        env=sim_env("speed=1"), stdout=subprocess.PIPE)
    try:
        path = sim.stdout.readline().decode().strip()
        seconds, code, output = timed([tool, "-b", str(BAUD), "-m", "8n1", "-w", image, path],
                                      dict(os.environ))
        if code != 0:
            raise RuntimeError("stm32flash ended with %d:\n%s" % (code, output))
        return seconds
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    bin_dir, sim_dir, work = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    image = make_image(sim_dir, work)

    flow = write_flow(IMAGE_BYTES)
    floor_write = sum(s.seconds() for s in flow)
    back = read_back(IMAGE_BYTES)
    # The bound with verify: 1.05 x (the write's floor plus the read-back by
    # the floor's own rule: its wire time and a USB frame for each answer
    # the host waits for). Without the frames the ratio sat near the bound
    # on noise alone.
    floor_verify = floor_write + back.seconds()
    print("Product 0x%x, %d-byte firmware, 115200 8E1, real time (speed=1)" % (PRODUCT, IMAGE_BYTES))
    print("Floor of a write, by step:")
    for s in flow:
        print("  %-28s x%-4d %8.3f s" % (s.name, s.times, s.seconds()))
    print("  %-34s %8.3f s" % ("floor without verify", floor_write))
    print("  %-34s %8.3f s" % ("read-back wire time", wire_only(back)))
    print("  %-34s %8.3f s" % ("read-back's answers (x%d)" % (back.times * back.answers),
                                back.times * back.answers * USB_FRAME_S))
    print("  %-34s %8.3f s" % ("floor with verify", floor_verify))
    print()

    failures = []
    results = {}
    flash_tool = os.path.join(bin_dir, "4180flash-sim")
    runs = []
    if os.access(flash_tool, os.X_OK):
        runs += [
            ("write, no verify", lambda: run_flash(bin_dir, work, image, ["--no-verify"])),
            ("write and verify", lambda: run_flash(bin_dir, work, image, [])),
            ("write and verify, %d units" % UNITS,
             lambda: run_flash(bin_dir, work, image, [], units=UNITS)),
            # With a ledger the calibration page is read after the write
            # for the vault: one more 2 KiB read.
            ("write and verify, --ledger (vault)",
             lambda: run_flash(bin_dir, work, image,
                               ["--ledger", fresh_ledger(os.path.join(work, "bench.db"))])),
        ]
    else:
        failures.append("%s is not built" % flash_tool)
    if os.access(os.path.join(bin_dir, "4180flash"), os.X_OK):
        runs.append(("write, no verify, libftdi1 on usbsim",
                     lambda: run_flash_usb(bin_dir, work, image)))
    runs += [
        ("terminal Ctrl-L", lambda: run_terminal(bin_dir, work, image)),
        ("stm32flash -m 8n1 on 4180sim --pty", lambda: run_stm32flash(bin_dir, work, image)),
    ]
    for name, run in runs:
        try:
            results[name] = run()
            print("%-40s %8.3f s" % (name, results[name]))
        except RuntimeError as e:
            failures.append("%s: %s" % (name, e))
            print("%-40s failed" % name)
    sys.stdout.flush()
    print()

    def ratio(label, value, bound=None):
        text = "%-52s %6.3f" % (label, value)
        if bound is not None:
            held = value <= bound
            text += "   (at most %.2f: %s)" % (bound, "holds" if held else "DOES NOT HOLD")
            if not held:
                failures.append("%s is %.3f, above %.2f" % (label, value, bound))
        print(text)

    nv = results.get("write, no verify")
    wv = results.get("write and verify")
    units = results.get("write and verify, %d units" % UNITS)
    term = results.get("terminal Ctrl-L")
    tool = results.get("stm32flash -m 8n1 on 4180sim --pty")
    if nv is not None:
        ratio("write without verify / its floor", nv / floor_write, BOUND_WRITE)
    if wv is not None:
        ratio("write with verify / its floor", wv / floor_verify, BOUND_VERIFY)
    usb = results.get("write, no verify, libftdi1 on usbsim")
    if usb is not None:
        # At or above the floor: the chip model charges what the floor does.
        ratio("write through libftdi1 on usbsim / its floor", usb / floor_write, BOUND_USB)
        if usb < floor_write:
            failures.append("the write through usbsim ran below its floor")
    if units is not None and wv is not None:
        ratio("%d units at once / one unit" % UNITS, units / wv, BOUND_UNITS)
    vault = results.get("write and verify, --ledger (vault)")
    if vault is not None and wv is not None:
        page = read_back(2048).seconds()
        print("%-52s %6.3f s (its floor %.3f s)" % ("the vault's page read, with the ledger",
                                                    vault - wv, page))
        ratio("write and verify with the ledger / without", vault / wv)
    if term is not None:
        ratio("terminal Ctrl-L / floor without verify", term / floor_write)
        if nv is not None:
            ratio("terminal Ctrl-L / 4180flash without verify", term / nv)
    if tool is not None:
        # On the pseudo-terminal the line is 8N1 (10 bits a byte) and there
        # are no reset pins, so stm32flash pays neither the parity bit nor
        # the reset holds of the floor.
        ratio("stm32flash / floor without verify (8N1, no resets)", tool / floor_write)
        if nv is not None:
            ratio("stm32flash / 4180flash without verify", tool / nv)

    for f in failures:
        print("FAILED: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
