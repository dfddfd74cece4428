#!/usr/bin/env python3
"""A serial client of 4180sim --pty --boot loader, speaking ST's AN3155
bootloader protocol as any flash tool does: identify the processor, erase,
write the whole flash, verify it by reading it back, and check that the
flash file holds what was written. Usage: pty_client.py 4180SIM WORKDIR"""
import os
import random
import select
import subprocess
import sys
import termios
import tty

ACK, NACK = 0x79, 0x1F


class Port:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[2] |= termios.PARENB  # 8E1, which the pseudo-terminal ignores
        attrs[4] = attrs[5] = termios.B115200
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)

    def write(self, data):
        os.write(self.fd, bytes(data))

    def read(self, count, timeout=2.0):
        got = b""
        while len(got) < count:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                break
            got += os.read(self.fd, count - len(got))
        return got

    def ack(self, what):
        answer = self.read(1)
        if answer != bytes([ACK]):
            raise SystemExit("no ACK for %s: %r" % (what, answer))


def with_xor(data):
    x = 0
    for b in data:
        x ^= b
    return bytes(data) + bytes([x])


def command(port, code):
    port.write([code, code ^ 0xFF])
    port.ack("command 0x%02x" % code)


def address(port, addr):
    port.write(with_xor(addr.to_bytes(4, "big")))
    port.ack("address 0x%08x" % addr)


def main():
    sim, work = sys.argv[1], sys.argv[2]
    # A comma in the name: the options go into the settings as they are.
    flash_file = os.path.join(work, "pty,flash.bin")
    if os.path.exists(flash_file):
        os.remove(flash_file)
    env = dict(os.environ, SIM4180="speed=20")
    proc = subprocess.Popen([sim, "--pty", "--boot", "loader", "--product", "0x410",
                             "--flash", flash_file], stdout=subprocess.PIPE, env=env)
    try:
        slave = proc.stdout.readline().decode().strip()
        port = Port(slave)
        port.write([0x7F])
        port.ack("sync")
        command(port, 0x00)
        get = port.read(14)
        assert get[0] == 11 and get[1] == 0x22 and get[-1] == ACK, get
        command(port, 0x02)
        pid = port.read(4)
        assert pid == bytes([1, 0x04, 0x10, ACK]), pid
        size = 0x10000

        command(port, 0x43)
        port.write([0xFF, 0x00])
        port.ack("mass erase")

        rng = random.Random(4180)
        image = bytes(rng.randrange(256) for _ in range(size))
        for offset in range(0, size, 256):
            command(port, 0x31)
            address(port, 0x08000000 + offset)
            block = image[offset:offset + 256]
            port.write(with_xor(bytes([len(block) - 1]) + block))
            port.ack("write at 0x%x" % offset)

        back = b""
        for offset in range(0, size, 256):
            command(port, 0x11)
            address(port, 0x08000000 + offset)
            port.write([0xFF, 0x00])
            port.ack("read length")
            back += port.read(256)
        if back != image:
            raise SystemExit("read back differs from what was written")
        with open(flash_file, "rb") as f:
            if f.read() != image:
                raise SystemExit("the flash file does not hold what was written")
        print("identified 0x410, wrote, verified and read back %d bytes" % size)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    if proc.returncode != 0:
        raise SystemExit("4180sim ended with %d" % proc.returncode)


if __name__ == "__main__":
    main()
