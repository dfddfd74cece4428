#include "line.h"

#include <cstdlib>

namespace sim {

namespace {

int parityBit(std::uint8_t byte, int dataBits, std::uint8_t parity) {
    if (parity == kParityMark)
        return 1;
    if (parity == kParitySpace)
        return 0;
    int ones = 0;
    for (int i = 0; i < dataBits; ++i) ones += (byte >> i) & 1;
    // Even parity makes the count of ones even, odd parity makes it odd.
    return parity == kParityEven ? (ones & 1) : ((ones & 1) ^ 1);
}

std::uint8_t dataMask(const Framing& framing) {
    return static_cast<std::uint8_t>((1u << framing.dataBits) - 1u);
}

// Level of bit `index` of a frame on the wire; after the frame the line idles high.
int frameLevel(std::uint8_t byte, const Framing& framing, int index) {
    if (index == 0)
        return 0;
    if (index <= framing.dataBits)
        return (byte >> (index - 1)) & 1;
    if (index == framing.dataBits + 1 && framing.parity != kParityNone)
        return parityBit(byte, framing.dataBits, framing.parity);
    return 1;
}

// The same frame shape, as far as the receiver's checks can tell.
bool sameShape(const Framing& a, const Framing& b, bool checkParity) {
    return a.dataBits == b.dataBits && (!checkParity || a.parity == b.parity);
}

}  // namespace

int frameBits(const Framing& framing) {
    return 1 + framing.dataBits + (framing.parity != kParityNone ? 1 : 0) + framing.stopBits;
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

int receiveFrame(std::uint8_t byte, const Framing& from, const Framing& to, bool checkParity,
                 FrameError* why) {
    FrameError ignored;
    FrameError& error = why != nullptr ? *why : ignored;
    error = FrameError::None;
    const std::uint8_t sent = byte & dataMask(from);
    const bool rateMatches = sameRate(from.baud, to.baud);
    if (rateMatches && sameShape(from, to, checkParity))
        return sent & dataMask(to);
    // The receiver samples the middle of each of its own bit times, counted
    // from the falling edge of the start bit.
    const double ratio =
        rateMatches ? 1.0 : static_cast<double>(from.baud) / static_cast<double>(to.baud);
    auto sample = [&](int k) {
        return frameLevel(sent, from, static_cast<int>((k + 0.5) * ratio));
    };
    if (sample(0) != 0) {
        error = FrameError::Framing;
        return -1;
    }
    int value = 0;
    for (int k = 1; k <= to.dataBits; ++k) value |= sample(k) << (k - 1);
    int next = to.dataBits + 1;
    if (to.parity != kParityNone) {
        if (checkParity &&
            sample(next) != parityBit(static_cast<std::uint8_t>(value), to.dataBits, to.parity)) {
            error = FrameError::Parity;
            return -1;
        }
        ++next;
    }
    if (sample(next) != 1) {
        error = FrameError::Framing;
        return -1;
    }
    if (value == sent) {
        // Never mistaken for the byte that was sent: the receiver's check
        // that this model leaves out (the next frame's start bit, noise)
        // would have caught it.
        error = from.parity != to.parity ? FrameError::Parity : FrameError::Framing;
        return -1;
    }
    return value;
}

}  // namespace sim
