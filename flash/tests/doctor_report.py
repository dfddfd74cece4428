#!/usr/bin/env python3
"""Checks every field of a 4180flash doctor report against the simulated
bench it was made on: the driver libraries of the build (the simulated
D2XX, libftdi1 over the simulated libusb, or the simulated ftd2xx.dll
under Wine), each converter's EEPROM, and each unit's steps against the
unit's flash file.

doctor_report.py REPORT KIND FLASH_BASE UNITS
  KIND: sim, usbsim or wine; FLASH_BASE: SIM4180's flash file, whose
  units' files are FLASH_BASE without .bin plus -TX4180Sk.bin.
"""
import hashlib
import json
import re
import sys

report_path, kind, flash_base, units = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
failures = []


def expect(what, got, wanted):
    if got != wanted:
        failures.append(f"{what}: {got!r}, wanted {wanted!r}")


def expect_true(what, value):
    if not value:
        failures.append(what)


with open(report_path, "rb") as f:
    raw = f.read()
expect("the report ends its line", raw.endswith(b"\n"), True)
report = json.loads(raw.decode("utf-8").replace("\r\n", "\n"))

expect("tool", report["tool"], "4180flash doctor")
expect_true("version", re.fullmatch(r"\d+\.\d+\.\d+", report["version"]))
expect_true("time", re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", report["time"]))
expect("list_error", report["list_error"], "")
libraries = report["driver_libraries"]
names = [lib["name"] for lib in libraries]
if kind == "sim":
    expect("libraries", names, ["simulated D2XX"])
    expect("library_version", report["library_version"], "0.00.01")
elif kind == "usbsim":
    expect("libraries", names, ["libftdi1", "libusb"])
    ftdi = libraries[0]["version"]
    expect_true(f"libftdi1's version {ftdi!r}", re.match(r"\d+\.\d+", ftdi))
    major = ftdi.split(".")[0]
    expect_true("library_version is libftdi1's",
                report["library_version"].startswith(major + "."))
    expect("libusb", (libraries[1]["version"], libraries[1]["detail"]),
           ("1.0.26.0", "usbsim: 4180term's simulated libusb, not for hardware"))
else:
    expect("libraries", names, ["ftd2xx.dll"])
    expect("ftd2xx.dll's version", libraries[0]["version"], "0.00.01")
    expect_true("the ftd2xx.dll loaded is named with its folder",
                libraries[0]["detail"].lower().endswith("\\ftd2xx.dll"))
    expect("library_version", report["library_version"], "0.00.01")
expect("library_version_error", report["library_version_error"], "")

converters = report["converters"]
expect("converters", len(converters), units)
locations = set()
for k, c in enumerate(converters, 1):
    serial = f"TX4180S{k}"
    expect(f"converter {k} index", c["index"], k - 1)
    expect(f"converter {k} serial", c["serial"], serial)
    expect(f"converter {k} description", c["description"], "Terix USB UART")
    expect(f"converter {k} type", c["type"], "FT232R")
    expect(f"converter {k} usb_id", c["usb_id"], "0x0403:0x6001")
    expect(f"converter {k} access", c["access"], "usable")
    expect_true(f"converter {k} location {c['location']}", re.fullmatch(r"0x[0-9a-f]+", c["location"]))
    locations.add(c["location"])
    e = c["eeprom"]
    expect(f"converter {k} eeprom step", e["step"], {"result": "ok", "error": ""})
    expect(f"converter {k} eeprom state", e["state"], "good")
    expect(f"converter {k} checksums", e["stored_checksum"], e["computed_checksum"])
    for key, wanted in (("manufacturer", "FTDI"), ("description", "Terix USB UART"),
                        ("serial", serial), ("vendor_id", "0x0403"), ("product_id", "0x6001"),
                        ("max_power_ma", 90), ("self_powered", False), ("remote_wakeup", True),
                        ("serial_enabled", True), ("driver", "vcp"), ("invert", "0x00"),
                        ("cbus", ["txled", "rxled", "txden", "pwren", "sleep"])):
        expect(f"converter {k} eeprom {key}", e[key], wanted)
    d = c["driver"]
    if kind == "usbsim":
        expect(f"converter {k} driver", d["step"],
               {"result": "not-tried", "error": "the driver gives no version for a device"})
    else:
        expect(f"converter {k} driver", (d["version"], d["step"]["result"]), ("0.00.02", "ok"))
expect("one location a converter", len(locations), units)

expect("units", len(report["units"]), units)
uids = set()
for k, u in enumerate(report["units"], 1):
    serial = f"TX4180S{k}"
    name = f"unit {serial}"
    with open(re.sub(r"\.bin$", "", flash_base) + f"-{serial}.bin", "rb") as f:
        flash = f.read()
    expect(f"{name} serial", u["serial"], serial)
    expect(f"{name} result", u["result"], "ok")
    ok = {"result": "ok", "error": ""}
    for step in ("open", "port_setup", "sync"):
        expect(f"{name} {step}", u[step], ok)
    for step in ("reset_into_loader", "get", "get_version", "get_id", "readout_protection",
                 "unique_id", "option_bytes", "flash_size_register", "get_latency",
                 "calibration_page", "reset_into_program", "program_output"):
        expect(f"{name} {step}", u[step]["step"], ok)
    expect(f"{name} loader pins", u["reset_into_loader"]["pins"], ["0x69", "0x41"])
    expect(f"{name} loader samples", len(u["reset_into_loader"]["samples"]), 2)
    expect(f"{name} program pins", u["reset_into_program"]["pins"], ["0x29", "0x01"])
    expect(f"{name} program samples", len(u["reset_into_program"]["samples"]), 2)
    expect(f"{name} Get version", u["get"]["version"], "0x22")
    expect(f"{name} Get commands", u["get"]["commands"],
           ["0x00", "0x01", "0x02", "0x11", "0x21", "0x31", "0x43", "0x63", "0x73", "0x82", "0x92"])
    expect(f"{name} Get Version", u["get_version"]["version"], "0x22")
    expect(f"{name} Get Version's option bytes", len(u["get_version"]["option_bytes"]), 2)
    expect(f"{name} product", u["get_id"]["product"], "0x420")
    expect(f"{name} programmable", (u["get_id"]["programmable"], u["get_id"]["note"]), (True, ""))
    expect(f"{name} protection", u["readout_protection"]["on"], False)
    uid = u["unique_id"]["uid"]
    expect_true(f"{name} uid {uid!r}", re.fullmatch(r"[0-9A-F]{24}", uid))
    uids.add(uid)
    expect(f"{name} option bytes", u["option_bytes"]["bytes"],
           ["0xa5", "0x5a", "0xff", "0x00", "0x00", "0xff", "0x00", "0xff"] + ["0xff", "0x00"] * 4)
    expect(f"{name} flash size", u["flash_size_register"]["kib"], 128)
    cal = u["calibration_page"]
    expect(f"{name} calibration", (cal["address"], cal["length"], cal["pcal"]),
           ("0x801f000", 2048, True))
    expect(f"{name} calibration SHA-256", cal["sha256"],
           hashlib.sha256(flash[0x1F000:0x1F800]).hexdigest())
    latency = u["get_latency"]
    each = latency["each_us"]
    expect(f"{name} Gets", (latency["gets"], len(each), latency["usb_frame_us"]), (20, 20, 1000))
    expect(f"{name} min, median, max", (latency["min_us"], latency["max_us"]),
           (min(each), max(each)))
    expect_true(f"{name} 0 < min <= median <= max",
                0 < latency["min_us"] <= latency["median_us"] <= latency["max_us"])
    expect(f"{name} median", latency["median_us"], (sorted(each)[9] + sorted(each)[10]) // 2)
    out = u["program_output"]
    expect(f"{name} program output", (out["baud"], out["text"]),
           (9600, f"Terix Technology, 4190, {serial}\\x0d\\x0a"))
    expect(f"{name} program output hex", bytes.fromhex(out["hex"]),
           f"Terix Technology, 4190, {serial}\r\n".encode())
    # The calibration is in the report only as its digest.
    expect_true(f"{name}: no calibration bytes in the report", b"PCAL" not in raw)
expect("one unique ID a unit", len(uids), units)

if failures:
    print("FAIL: the doctor's report (" + kind + "):")
    for f in failures:
        print("  " + f)
    sys.exit(1)
print(f"the doctor's report ({kind}): every field as the bench holds it")
