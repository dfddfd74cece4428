// When an answer reaches the host: the one model both converter fronts use
// (the D2XX front in d2xx_front.cc, the FT232R chip at the USB level in
// usb/ft232r.cc).
//
// The FT232R (its datasheet) hands what it holds to the host's pending
// bulk IN transfer in 64-byte packets: when it holds a packet's worth, when
// its latency timer runs out, or, with the event character on, as soon as
// that character has arrived. The host controller moves packets in 1 ms
// USB frames and completes a transfer at the end of the frame that carried
// its short packet; the vendor's driver (the D2XX guide) then hands the
// data to FT_Read.
//
// - The latency timer counts in frames, so the packet it sends completes
//   the transfer as the timer runs out: the host has the bytes one latency
//   time after the first of them came.
// - The packet the event character sends goes in the next frame, and the
//   transfer completes at that frame's end: charged as one whole frame
//   after the character came.
// - Full packets stream into the pending transfer as they come: the bytes
//   are the host's while the transfer is still open, at no charge.
#pragma once

#include <cstdint>

namespace sim::delivery {

constexpr std::int64_t kMsNs = 1'000'000;
constexpr std::int64_t kUsbFrameNs = 1 * kMsNs;  // a full-speed frame

// A byte that came at arrivalNs, sent by the latency timer.
constexpr std::int64_t byLatencyTimer(std::int64_t arrivalNs, std::uint32_t latencyMs) {
    return arrivalNs + static_cast<std::int64_t>(latencyMs) * kMsNs;
}

// The event character that came at arrivalNs, and everything before it.
constexpr std::int64_t kEventCharacterNs = kUsbFrameNs;
constexpr std::int64_t byEventCharacter(std::int64_t arrivalNs) {
    return arrivalNs + kEventCharacterNs;
}

}  // namespace sim::delivery
