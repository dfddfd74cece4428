#!/usr/bin/python3
"""Reads every attached FT232R's EEPROM with Debian's libftdi1 Python
binding (python3-ftdi1), a client nobody here wrote, and prints one line a
converter: location (bus-port), description, serial and whether libftdi1's
decoder found the checksum good. Exit 1 when a converter cannot be read."""
import sys

import ftdi1


def main():
    ctx = ftdi1.new()
    count, devices = ftdi1.usb_find_all(ctx, 0x0403, 0x6001)
    if count < 0:
        print("cannot list: %s" % ftdi1.get_error_string(ctx), file=sys.stderr)
        return 1
    status = 0
    node = devices
    while node:
        one = ftdi1.new()
        if ftdi1.usb_open_dev(one, node.dev) != 0:
            print("cannot open: %s" % ftdi1.get_error_string(one), file=sys.stderr)
            status = 1
        elif ftdi1.read_eeprom(one) != 0:
            print("cannot read the EEPROM: %s" % ftdi1.get_error_string(one), file=sys.stderr)
            status = 1
        else:
            good = ftdi1.eeprom_decode(one, 0) == 0
            got = ftdi1.eeprom_get_strings(one)
            serial = got[3] if good and len(got) > 3 else ""
            product = got[2] if good and len(got) > 2 else ""
            print("%s\t%s\t%s" % (product, serial, "checksum-good" if good else "checksum-bad"))
            ftdi1.usb_close(one)
        ftdi1.free(one)
        node = node.next
    ftdi1.free(ctx)
    return status


if __name__ == "__main__":
    sys.exit(main())
