// The serial line between the converter and the processor's UART: how long a
// byte takes, and what a receiver makes of a frame sent with other settings.
#pragma once

#include <cstdint>

namespace sim {

struct Framing {
    std::uint32_t baud = 9600;
    std::uint8_t parity = 0;  // D2XX codes: 0 none, 1 odd, 2 even
};

// Start bit, 8 data bits, the parity bit if any, one stop bit.
int frameBits(const Framing& framing);
std::int64_t byteTimeNs(const Framing& framing);
bool sameRate(std::uint32_t a, std::uint32_t b);

// The byte a receiver set to `to` takes from a frame sent with `from`, or -1
// when it takes nothing (framing or parity error). Settings that differ never
// deliver the byte that was sent. checkParity false ignores parity entirely.
int receiveFrame(std::uint8_t byte, const Framing& from, const Framing& to, bool checkParity);

}  // namespace sim
