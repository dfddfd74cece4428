// What the libftdi1 driver backend shows beyond the driver functions of
// d2xx/d2xx.h: its status mapping and its device naming, for diagnostics
// and tests.
#pragma once

#include <cstdint>
#include <string>

#include "d2xx.h"

namespace ftdilinux {

// The libftdi operation whose result is being mapped: the same number means
// different things to different libftdi calls.
enum class Op {
    List,
    Open,
    Close,
    LatencyTimer,
    BaudRate,
    LineProperty,
    Purge,
    Read,
    Write,
    BitMode,
    Chars,
};

// FT_OK for a libftdi result of 0 or more, a nonzero status otherwise.
FT_STATUS statusOf(Op op, int result);

// FTDI's vendor id and the product ids searched, in search order.
constexpr std::uint16_t kFtdiVendor = 0x0403;
constexpr std::uint16_t kUsualProducts[] = {0x6001, 0x6010, 0x6011, 0x6014, 0x6015};

// Number of serial interfaces of a product: the dual and quad chips show each
// interface as a device of its own.
int interfaceCount(std::uint16_t product);

// The description and serial number of one interface as the vendor's driver
// names it: " A", " B"... appended to the description and "A", "B"... to the
// serial number on chips with more than one interface.
std::string interfaceDescription(const std::string& description, std::uint16_t product,
                                 int interfaceIndex);
std::string interfaceSerial(const std::string& serial, std::uint16_t product, int interfaceIndex);

// Overruns so far on the open device behind handle: bytes lost because the
// chip's buffer or the host buffer was full.
std::uint64_t overrunCount(FT_HANDLE handle);

// True while some thread holds the lock of the open device behind handle.
bool deviceLocked(FT_HANDLE handle);

}  // namespace ftdilinux
