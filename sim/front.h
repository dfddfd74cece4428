// A front of the board: what the host meets in front of the converter's
// line, pins and bit mode. Two exist: the D2XX driver's view of the
// converter (d2xx_front.h), and a model of the FT232R at the USB level
// (sim/usb/ft232r.h), which runs the chip's own timers. They differ in
// their buffers and in when a byte from the line becomes readable; each
// states that in its own file, and the converter between it and the line
// (instrument.cc) follows it.
#pragma once

#include <cstddef>

namespace sim {

struct Front {
    std::size_t transmitBytes;  // written bytes held before a write waits
    std::size_t receiveBytes;   // bytes from the line held before one is lost
    // Received bytes are readable at once, and the event character left to
    // the front: it runs the latency timer and the event character itself.
    // A pending bulk IN transfer of the host then also holds bytes
    // (Instrument::setHostTransferRoom).
    bool deliversItself;
};

}  // namespace sim
