#!/usr/bin/env python3
# break_sweep.py: a write that breaks off inside the first page never leaves
# a bootable half image. The converter vanishes (the simulation's gone:N
# fault) at each boundary of the first page's 256-byte blocks, one byte
# before it and in the middle of the block's frame; after each break the
# flash holds either the whole image or an erased first block (no stack
# pointer, no reset vector), and the terminal then greets only on the whole
# image.
#
#   break_sweep.py SIM_PROGRAM FIRMWARE CALIBRATION WORKDIR
#                  [--real PROGRAM USBSIM_RUN] [--terminal TERM_SIM]
#
# The byte count at which the first page's first block lands is found on
# SIM_PROGRAM (4180flash-sim) by bisection; the breaks are then made there
# through it or, with --real, through the real Linux program on libftdi1
# over the simulated libusb (USBSIM_LIB_DIR names its folder).
import os
import pty
import select
import shutil
import subprocess
import sys
import time

PAGE = 1024  # product 0x420
BLOCK = 256
# A Write Memory block on the wire: command 2, address 5, data frame 1 + 256 + 1.
BLOCK_FRAME = 2 + 5 + BLOCK + 2
SERIAL = "ZZ99YY88"
ERASED = b"\xff" * BLOCK


def fail(why):
    print("FAIL: " + why, file=sys.stderr)
    sys.exit(1)


def parse(argv):
    if len(argv) < 5:
        fail("usage: break_sweep.py SIM_PROGRAM FIRMWARE CALIBRATION WORKDIR "
             "[--real PROGRAM USBSIM_RUN] [--terminal TERM_SIM]")
    args = {"sim": argv[1], "firmware": argv[2], "calibration": argv[3], "work": argv[4],
            "real": None, "terminal": None}
    rest = argv[5:]
    while rest:
        if rest[0] == "--real" and len(rest) >= 3:
            args["real"] = rest[1:3]
            rest = rest[3:]
        elif rest[0] == "--terminal" and len(rest) >= 2:
            args["terminal"] = rest[1]
            rest = rest[2:]
        else:
            fail("unknown argument " + rest[0])
    return args


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args["work"]
        self.flash = os.path.join(self.work, "flash.bin")
        self.old = None

    def run(self, command, serial, speed, fault=None, start=None):
        """Writes the load files with the flash starting as `start`; returns
        the exit status and the flash afterwards."""
        for leftover in (self.flash, self.flash + ".eeprom"):
            if os.path.exists(leftover):
                os.remove(leftover)
        if start is not None:
            with open(self.flash, "wb") as f:
                f.write(start)
        sim = "flash=%s,speed=%d,serial=%s" % (self.flash, speed, serial)
        if fault:
            sim += ",fault=" + fault
        env = dict(os.environ, SIM4180=sim)
        done = subprocess.run(command + ["write", self.args["firmware"], self.args["calibration"],
                                         "--reset-hold", "5", "--quiet"],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120)
        with open(self.flash, "rb") as f:
            return done.returncode, f.read(), done.stderr.decode(errors="replace")


def first_block_erased(flash):
    return flash[:BLOCK] == ERASED


def page_blocks_in(flash, whole):
    return sum(1 for at in range(0, PAGE, BLOCK) if flash[at:at + BLOCK] == whole[at:at + BLOCK])


def greets(term_sim, flash_bytes, work):
    """Whether 4180term-sim on this flash shows the firmware's greeting: the
    processor starts its program at power-up only over a vector table."""
    path = os.path.join(work, "term-flash.bin")
    with open(path, "wb") as f:
        f.write(flash_bytes)
    # Speed 2: the firmware greets about 70 ms of real time after power-up.
    # At 50 it greeted within 3 ms, while a TSan build was still opening and
    # setting up the port, and the greeting was purged with the rest.
    env = dict(os.environ, SIM4180="flash=%s,speed=2,serial=%s" % (path, SERIAL))
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execve(term_sim, [term_sim], env)
        os._exit(127)
    seen = b""
    # Two seconds after the banner are far beyond the greeting.
    deadline = time.monotonic() + 10
    banner_at = None
    while time.monotonic() < deadline:
        if banner_at is not None and time.monotonic() > banner_at + 2:
            break
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        if banner_at is None and b"BAUD" in seen:
            banner_at = time.monotonic()
        # The whole greeting line: it may come in more than one read.
        at = seen.find(b"Terix Technology")
        if at >= 0 and b"\n" in seen[at:]:
            break
    os.write(fd, b"\x03")
    for _ in range(50):
        finished, _ = os.waitpid(pid, os.WNOHANG)
        if finished:
            break
        time.sleep(0.1)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    os.close(fd)
    if banner_at is None and b"Terix Technology" not in seen:
        fail("4180term-sim showed no banner: %r" % seen[-300:])
    return ("Terix Technology, 4190, " + SERIAL).encode() in seen


def main():
    args = parse(sys.argv)
    args["terminal"] = args["terminal"] and os.path.abspath(args["terminal"])
    work = args["work"]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    bench = Bench(args)
    sim = [args["sim"]]
    speed = 200

    status, whole, err = bench.run(sim, SERIAL, speed)
    if status != 0:
        fail("the clean write ended with %d: %s" % (status, err))
    if first_block_erased(whole):
        fail("the clean write left the first block erased")
    # An old program in the flash before each write: bootable (the same
    # vector table), every other byte different.
    old = bytearray(whole)
    for i in range(8, len(old)):
        if old[i] != 0xFF:
            old[i] ^= 0x5A
    old = bytes(old)

    # The smallest N at which the first page's second block (offset 0x100)
    # is in: the page's writes lie around it.
    def landed(n):
        _, flash, _ = bench.run(sim, SERIAL, speed, "gone:%d" % n, old)
        return flash[BLOCK:2 * BLOCK] == whole[BLOCK:2 * BLOCK]

    low, high = 0, 8192
    while not landed(high):
        low, high = high, high * 2
        if high > 1 << 20:
            fail("the first page's block at 0x100 never lands")
    while high - low > 1:
        mid = (low + high) // 2
        if landed(mid):
            high = mid
        else:
            low = mid
    # The page's blocks, one frame apart, then the read-back.
    breaks = []
    for k in range(PAGE // BLOCK):
        end = high + k * BLOCK_FRAME
        breaks += [end - BLOCK_FRAME // 2, end - 1, end]
    breaks.append(breaks[-1] + 20)

    programs = [("4180flash-sim", sim, speed)]
    if args["real"]:
        real, usbsim_run = args["real"]
        # The chip's receive buffer must be read out in time: a bench in real
        # time (at speed 4 a sanitizer build on two busy cores lost bytes,
        # and the reads done again moved every break earlier).
        programs = [("4180flash on libftdi1", ["sh", usbsim_run, real], 1)]
    for name, command, program_speed in programs:
        counts = set()
        halted_sample = None
        for n in breaks:
            status, flash, err = bench.run(command, SERIAL, program_speed, "gone:%d" % n, old)
            if status != 2:
                fail("%s, gone after %d bytes: exit %d, not 2: %s" % (name, n, status, err))
            if flash != whole and not first_block_erased(flash):
                fail("%s, gone after %d bytes: the flash holds a vector table over an "
                     "incomplete image (%d of the first page's blocks in)"
                     % (name, n, page_blocks_in(flash, whole)))
            if flash == whole:
                counts.add("whole")
            else:
                counts.add(page_blocks_in(flash, whole))
                halted_sample = flash
        # The breaks fell between the page's blocks: each stage was seen.
        if not {0, 1, 2, 3, "whole"} <= counts:
            fail("%s: the breaks did not meet every block of the first page (seen %s)"
                 % (name, sorted(map(str, counts))))
        print("%s: %d breaks inside the first page, each leaving the whole image or an erased "
              "first block" % (name, len(breaks)), flush=True)

    if args["terminal"]:
        if not greets(args["terminal"], whole, work):
            fail("4180term-sim does not greet on the whole image")
        if greets(args["terminal"], halted_sample, work):
            fail("4180term-sim greets on a broken-off write")
        print("4180term-sim: greets on the whole image, silent on a broken-off one")


main()
