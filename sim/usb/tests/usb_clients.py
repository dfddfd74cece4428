"""pyusb (python3-usb) and python3-ftdi1 over the simulated libusb, a bench of
two converters: pyusb's backend loads, enumerates them at their own bus
locations, reads their strings and status by standard requests, sees the
device qualifier stall, and reads a packet from the bulk endpoint;
python3-ftdi1 opens one by serial number and sets what an FT232R offers:
7 data bits, 2 stop bits, mark and space parity, a break, asynchronous and
CBUS bit-bang, and reads the modem status of the board.

Run with LD_LIBRARY_PATH naming the simulated library's directory (as
scripts/usbsim-run.sh sets it) and Debian's python3, where the two modules live."""
import errno
import os
import re
import sys
import tempfile
import time
import unittest

import ftdi1
import usb.backend.libusb1
import usb.core
import usb.util

STATE = tempfile.mkdtemp(prefix="usbsim-clients-")
os.environ["SIM4180"] = "units=2,flash=%s/flash.bin" % STATE


class PyUsb(unittest.TestCase):
    def setUp(self):
        backend = usb.backend.libusb1.get_backend()
        self.assertIsNotNone(backend, "pyusb found no libusb-1.0 backend")
        self.devices = list(usb.core.find(find_all=True, idVendor=0x0403, idProduct=0x6001,
                                          backend=backend))

    def test_enumeration_and_locations(self):
        self.assertEqual(len(self.devices), 2)
        locations = [(d.bus, d.port_numbers) for d in self.devices]
        self.assertEqual(locations, [(1, (1,)), (1, (2,))])
        self.assertEqual([d.address for d in self.devices], [2, 3])
        self.assertEqual(self.devices[0].speed, usb.util.SPEED_FULL)
        self.assertEqual(self.devices[0].bcdDevice, 0x0600)

    def test_strings_by_standard_requests(self):
        d = self.devices[1]
        self.assertEqual((d.manufacturer, d.product, d.serial_number),
                         ("FTDI", "Terix USB UART", "TX4180S2"))
        self.assertEqual(usb.util.get_string(d, 2), "Terix USB UART")
        self.assertEqual(list(usb.util.get_langids(d)), [0x0409])
        with self.assertRaises(usb.core.USBError) as stalled:
            usb.util.get_string(d, 4)
        self.assertEqual(stalled.exception.errno, errno.EPIPE)

    def test_status_configuration_and_qualifier(self):
        d = self.devices[0]
        self.assertEqual(list(d.ctrl_transfer(0x80, 0x00, 0, 0, 2)), [0, 0])
        self.assertEqual(list(d.ctrl_transfer(0x80, 0x08, 0, 0, 1)), [1])
        self.assertEqual(d.get_active_configuration().bConfigurationValue, 1)
        self.assertEqual(d.get_active_configuration().bMaxPower, 45)
        with self.assertRaises(usb.core.USBError) as stalled:
            d.ctrl_transfer(0x80, 0x06, 0x0600, 0, 10)  # a device qualifier
        self.assertEqual(stalled.exception.errno, errno.EPIPE)

    def test_bulk_in_after_detaching_the_serial_driver(self):
        d = self.devices[1]  # libftdi1 leaves unit 1's driver detached, as on Linux
        self.assertTrue(d.is_kernel_driver_active(0))
        with self.assertRaises(usb.core.USBError) as busy:
            usb.util.claim_interface(d, 0)
        self.assertEqual(busy.exception.errno, errno.EBUSY)
        d.detach_kernel_driver(0)
        try:
            usb.util.claim_interface(d, 0)
            packet = d.read(0x81, 64, timeout=1000)
            self.assertEqual(list(packet[:2]), [0xB1, 0x60])  # CTS, DSR, DCD; idle
            usb.util.release_interface(d, 0)
        finally:
            usb.util.dispose_resources(d)
            d.attach_kernel_driver(0)


class Ftdi1(unittest.TestCase):
    def setUp(self):
        self.ftdi = ftdi1.new()
        self.assertEqual(ftdi1.usb_open_desc(self.ftdi, 0x0403, 0x6001, None, "TX4180S1"), 0,
                         ftdi1.get_error_string(self.ftdi))

    def tearDown(self):
        ftdi1.usb_close(self.ftdi)
        ftdi1.free(self.ftdi)

    def ok(self, result):
        self.assertEqual(result, 0, ftdi1.get_error_string(self.ftdi))

    def test_every_line_setting(self):
        for bits, stop, parity in [(ftdi1.BITS_7, ftdi1.STOP_BIT_1, ftdi1.NONE),
                                   (ftdi1.BITS_8, ftdi1.STOP_BIT_2, ftdi1.MARK),
                                   (ftdi1.BITS_7, ftdi1.STOP_BIT_2, ftdi1.SPACE),
                                   (ftdi1.BITS_8, ftdi1.STOP_BIT_1, ftdi1.EVEN)]:
            self.ok(ftdi1.set_line_property(self.ftdi, bits, stop, parity))
        self.ok(ftdi1.set_line_property2(self.ftdi, ftdi1.BITS_8, ftdi1.STOP_BIT_1, ftdi1.NONE,
                                         ftdi1.BREAK_ON))
        self.ok(ftdi1.set_line_property2(self.ftdi, ftdi1.BITS_8, ftdi1.STOP_BIT_1, ftdi1.NONE,
                                         ftdi1.BREAK_OFF))

    def test_modem_status_of_the_board(self):
        # CTS#, DSR# and DCD# pulled low: CTS, DSR and DCD asserted, RI not;
        # the transmitter empty. sim/README states the value: it must be
        # the model's.
        self.assertEqual(ftdi1.poll_modem_status(self.ftdi), [0, 0x60B1])
        notes = open(os.path.join(os.path.dirname(__file__), "..", "..", "README.md")).read()
        stated = re.search(r"ftdi_poll_modem_status: (0x[0-9A-Fa-f]{4})", notes)
        self.assertIsNotNone(stated, "sim/README.md states no modem status")
        self.assertEqual(int(stated.group(1), 16), ftdi1.poll_modem_status(self.ftdi)[1])
        self.assertIn("CTS, DSR and DCD asserted", " ".join(notes.split()))

    def test_bit_modes(self):
        self.ok(ftdi1.set_bitmode(self.ftdi, 0x29, ftdi1.BITMODE_BITBANG))
        self.assertEqual(ftdi1.write_data(self.ftdi, b"\x29"), 1)
        # The byte takes one pin clock (16 per bit time) to reach the pins.
        deadline = time.monotonic() + 2
        while ftdi1.read_pins(self.ftdi) != [0, b"\xbf"] and time.monotonic() < deadline:
            time.sleep(0.001)
        self.assertEqual(ftdi1.read_pins(self.ftdi), [0, b"\xbf"])
        self.ok(ftdi1.set_bitmode(self.ftdi, 0xF0, ftdi1.BITMODE_CBUS))
        # The factory CBUS functions: TXLED#, RXLED# high, TXDEN, PWREN# low.
        self.assertEqual(ftdi1.read_pins(self.ftdi), [0, b"\x03"])
        self.ok(ftdi1.set_bitmode(self.ftdi, 0, ftdi1.BITMODE_RESET))


if __name__ == "__main__":
    unittest.main(verbosity=2)
