// Where each converter of a bench is plugged in, as the host's USB stack
// sees it: unit k (from 1) on port k of bus 1's root hub. Fixed by the unit
// number, so that a converter keeps its place across runs and replugs while
// its device address moves on, as on a bench; a program that names a
// converter by its location (such as a D2XX LocId made from bus and port)
// finds the same one every time.
#pragma once

#include <cstdint>

namespace sim {

constexpr std::uint8_t kUsbBus = 1;

constexpr std::uint8_t usbPortOf(int unit) {
    return static_cast<std::uint8_t>(unit);
}

}  // namespace sim
