// The D2XX front of the board: the vendor's driver in front of the chip.
#pragma once

#include "front.h"

namespace sim {

// The driver's transmit queue; its read buffer, sized from its largest USB
// transfer (64 KiB), and the chip's own 256 bytes behind it (it stops asking
// the chip for more while the read buffer is full). A received byte becomes
// readable when the chip sends it: one latency time after it came, or at
// once after the event character (host_delivery.h).
constexpr Front kD2xxFront{4096, 64 * 1024 + 256, false};

}  // namespace sim
