#!/usr/bin/env python3
# stamped_flash.py FIRMWARE FLASH SERIAL: the flash file (product 0x420)
# holds the demo firmware with SERIAL over the marker's placeholder, and
# erased cells after it. Exits 1 with what differs.
import sys

image = bytearray(open(sys.argv[1], "rb").read())
flash = open(sys.argv[2], "rb").read()
serial = sys.argv[3].encode()
at = image.find(b"Terix Technology, 4190, 12345678") + 24
image[at:at + len(serial)] = serial
n = len(image)
problems = []
if len(flash) != 0x20000:
    problems.append("flash size %d" % len(flash))
elif flash[:n] != bytes(image):
    first = next(i for i in range(n) if flash[i] != image[i])
    problems.append("image differs from byte 0x%x" % first)
elif set(flash[n:]) != {0xFF}:
    problems.append("rest not erased")
if problems:
    print("stamped_flash: " + "; ".join(problems), file=sys.stderr)
    sys.exit(1)
