#include "line.h"

#include <cstdlib>

namespace sim {

namespace {

int parityBit(std::uint8_t byte, std::uint8_t parity) {
    int ones = 0;
    for (int i = 0; i < 8; ++i) ones += (byte >> i) & 1;
    // Even parity makes the count of ones even, odd parity makes it odd.
    return parity == 2 ? (ones & 1) : ((ones & 1) ^ 1);
}

// Level of bit `index` of a frame on the wire; after the frame the line idles high.
int frameLevel(std::uint8_t byte, const Framing& framing, int index) {
    if (index == 0)
        return 0;
    if (index <= 8)
        return (byte >> (index - 1)) & 1;
    if (index == 9 && framing.parity != 0)
        return parityBit(byte, framing.parity);
    return 1;
}

}  // namespace

int frameBits(const Framing& framing) {
    return framing.parity != 0 ? 11 : 10;
}

std::int64_t byteTimeNs(const Framing& framing) {
    std::uint32_t baud = framing.baud == 0 ? 1 : framing.baud;
    return static_cast<std::int64_t>(frameBits(framing)) * 1000000000LL / baud;
}

bool sameRate(std::uint32_t a, std::uint32_t b) {
    // UARTs tolerate a few percent between the two ends.
    return std::llabs(static_cast<long long>(a) - static_cast<long long>(b)) * 40 <=
           static_cast<long long>(b);
}

int receiveFrame(std::uint8_t byte, const Framing& from, const Framing& to, bool checkParity) {
    if (sameRate(from.baud, to.baud)) {
        if (!checkParity || from.parity == to.parity)
            return byte;
        return -1;  // the receiver flags a parity or framing error
    }
    // The receiver samples the middle of each of its own bit times, counted
    // from the falling edge of the start bit.
    const double ratio = static_cast<double>(from.baud) / static_cast<double>(to.baud);
    auto sample = [&](int k) {
        return frameLevel(byte, from, static_cast<int>((k + 0.5) * ratio));
    };
    if (sample(0) != 0)
        return -1;
    int value = 0;
    for (int k = 1; k <= 8; ++k) value |= sample(k) << (k - 1);
    int next = 9;
    if (to.parity != 0) {
        if (checkParity && sample(next) != parityBit(static_cast<std::uint8_t>(value), to.parity))
            return -1;
        ++next;
    }
    if (sample(next) != 1)
        return -1;
    if (value == byte)
        return -1;  // never mistaken for the byte that was sent
    return value;
}

}  // namespace sim
