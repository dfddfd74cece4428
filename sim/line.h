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

// A byte with the framing it was sent with, in one word: an event on the
// time line that carries it then needs no allocation.
inline std::uint64_t framedByte(std::uint8_t byte, const Framing& f) {
    return static_cast<std::uint64_t>(f.baud) << 32 | static_cast<std::uint64_t>(f.parity) << 24 |
           static_cast<std::uint64_t>(f.dataBits) << 16 |
           static_cast<std::uint64_t>(f.stopBits) << 8 | byte;
}
inline std::uint8_t byteOf(std::uint64_t framed) {
    return static_cast<std::uint8_t>(framed);
}
inline Framing framingOf(std::uint64_t framed) {
    Framing f;
    f.baud = static_cast<std::uint32_t>(framed >> 32);
    f.parity = static_cast<std::uint8_t>(framed >> 24);
    f.dataBits = static_cast<std::uint8_t>(framed >> 16);
    f.stopBits = static_cast<std::uint8_t>(framed >> 8);
    return f;
}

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
