// The serial line between the converter and the processor's UART: how long a
// byte takes, and what a receiver makes of a frame sent with other settings.
#pragma once

#include <cstdint>

namespace sim {

// Parity as the D2XX codes number it.
enum : std::uint8_t {
    kParityNone = 0,
    kParityOdd = 1,
    kParityEven = 2,
    kParityMark = 3,   // the parity bit always 1
    kParitySpace = 4,  // the parity bit always 0
};

struct Framing {
    std::uint32_t baud = 9600;
    std::uint8_t parity = kParityNone;
    std::uint8_t dataBits = 8;  // 7 or 8
    std::uint8_t stopBits = 1;  // 1 or 2
};

// Why a receiver took nothing from a frame.
enum class FrameError { None, Framing, Parity };

// Start bit, the data bits, the parity bit if any, the stop bits.
int frameBits(const Framing& framing);
std::int64_t byteTimeNs(const Framing& framing);
bool sameRate(std::uint32_t a, std::uint32_t b);

// The byte a receiver set to `to` takes from a frame sent with `from`, or -1
// when it takes nothing (*why, when given, says which error). The receiver
// samples the frame at its own bit times and checks its first stop bit
// only, as UARTs do: a frame with two stop bits reads as one with one.
// Settings that differ otherwise never deliver the byte that was sent.
// checkParity false ignores parity entirely.
int receiveFrame(std::uint8_t byte, const Framing& from, const Framing& to, bool checkParity,
                 FrameError* why = nullptr);

}  // namespace sim
