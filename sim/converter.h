// The converter chip's serial engine, between a front and the board: the
// line's framing and rate, the bytes queued for the line with their timing,
// the pin clocks of bit-bang mode, the receive buffer and its losses, the
// purges, and the chip on and off the bus. It knows no driver: a front (the
// D2XX driver's view, d2xx_front.h, or the FT232R at the USB level,
// usb/ft232r.h) has the line while it is connected and states its buffers
// and when a received byte becomes readable to it.
//
// One lock guards the whole unit: the time line's. Every method expects it
// held (lock() takes it and runs what is due); the waits release it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "board.h"
#include "config.h"
#include "line.h"
#include "time_line.h"

namespace sim {

class Converter : public Board::Receiver {
  public:
    class Front {
      public:
        virtual ~Front() = default;
        virtual std::size_t transmitBytes() const = 0;  // written bytes held before a write waits
        virtual std::size_t receiveBytes() const = 0;   // bytes from the line held before one is lost
        // When a byte that came from the line at arrivalNs becomes readable.
        virtual std::int64_t readableAt(std::int64_t arrivalNs) const = 0;
        // The byte that stands for a frame lost to a framing or parity
        // error, or -1 when such a frame is dropped.
        virtual int errorCharacter() const = 0;
        // A byte came from the line (held or lost): the event character's
        // moment, for a front that hands it over by readability.
        virtual void received(std::uint8_t /*byte*/) {}
    };

    // cfg (the line's faults, parity checking) and the time line outlive it.
    Converter(TimeLine& line, const Config& cfg, Board& board);

    std::unique_lock<std::mutex> lock();
    std::int64_t now() const { return line_.simNow; }
    // The clock's present, after what is due by then has run.
    std::int64_t present() {
        line_.sync();
        return line_.simNow;
    }
    // Waits for the next event, for `also` or a change, not past deadline,
    // then runs what is due.
    void wait(std::unique_lock<std::mutex>& lock, std::int64_t deadline, std::int64_t also);
    void advanceTo(std::unique_lock<std::mutex>& lock, std::int64_t t) { line_.advanceTo(lock, t); }
    void changed() { line_.cv.notify_all(); }

    // A front takes the line (the receive buffer starts empty) and leaves
    // it (the buffer is dropped and bit-bang ends as when a session closes;
    // nothing when the front does not have it). Bytes from the line while
    // no front has it are lost.
    void connect(Front& front);
    void disconnect(const Front& front);
    bool connected(const Front& front) const { return front_ == &front; }
    bool hasFront() const { return front_ != nullptr; }

    void setFraming(const Framing& framing) { framing_ = framing; }
    const Framing& framing() const { return framing_; }

    // Sends up to n bytes of data to the line (or, in bit-bang mode, as pin
    // clocks), waiting for room in the front's transmit buffer until
    // deadline (kForever: no limit). With leaveAfter above 0 the chip leaves
    // the bus once that many more bytes have gone in (the gone fault).
    struct Sent {
        std::size_t count = 0;
        bool gone = false;  // the chip is off the bus after the last of them
    };
    Sent send(std::unique_lock<std::mutex>& lock, const Front& front, const std::uint8_t* data,
              std::size_t n, std::int64_t deadline, std::uint64_t leaveAfter);
    std::size_t transmitPending() const { return pending_; }

    // Waits until `wanted` bytes are readable, the deadline (kForever: no
    // limit) has passed, or, on the virtual clock, nothing can come; then
    // takes what is readable, up to size. Closed when the front lost the line
    // meanwhile, Gone when the chip left the bus.
    enum class Took { Ok, Closed, Gone };
    Took take(std::unique_lock<std::mutex>& lock, const Front& front, std::uint8_t* out,
              std::size_t wanted, std::size_t size, std::int64_t deadline, std::size_t* taken);
    // When the last byte taken had become readable.
    std::int64_t lastTakenReadableAt() const { return lastTakenReadableAt_; }
    // Everything held becomes readable by t at the latest.
    void readableBy(std::int64_t t);

    void purgeReceive() { rx_.clear(); }
    void purgeTransmit();
    std::uint64_t overruns() const { return overruns_; }
    // Frames from the line that the chip's receiver rejected, by the error
    // it flagged.
    std::uint64_t framingErrors() const { return framingErrors_; }
    std::uint64_t parityErrors() const { return parityErrors_; }

    // A break holds the transmit line low: while it lasts the processor's
    // UART takes no byte (it sees a framing error), and what the host sends
    // meanwhile goes out into the held line and is lost.
    void setBreak(bool on) { break_ = on; }
    bool breakOn() const { return break_; }

    // In bit-bang mode every byte sent clocks the board's pins. Synchronous
    // mode also queues one sample of the pins for each byte; asynchronous
    // mode only drives them (the host reads the pins by request).
    void startBitBang(std::uint8_t mask, bool synchronous = true);
    void stopBitBang(bool reset) { board_.stopBitBang(reset); }
    std::uint8_t pins() const { return board_.pins(); }

    // On the bus: it leaves by the gone fault (the board keeps its power)
    // or when pulled out (the board loses it, and what was on the wire is
    // lost); plugged in again the chip starts afresh, no front connected,
    // and the board powers up.
    bool onBus() const { return onBus_; }
    void leaveBus();
    void pullOut();
    void plugIn();
    void startOffBus() { onBus_ = false; }

  private:
    void fromLine(std::uint8_t byte, const Framing& from) override;
    void hold(std::uint8_t byte);
    std::size_t readable() const;

    TimeLine& line_;
    const Config& cfg_;
    Board& board_;
    Front* front_ = nullptr;
    bool onBus_ = true;
    Framing framing_;
    struct RxByte {
        std::int64_t readableAt;
        std::uint8_t byte;
    };
    std::deque<RxByte> rx_;
    std::int64_t lastTakenReadableAt_ = 0;
    std::int64_t wireFree_ = 0;  // when the line takes the next byte from the host
    std::size_t pending_ = 0;    // sent bytes not yet on the line
    std::uint64_t generation_ = 0;  // a purge or power loss drops what is in flight
    std::uint64_t delivered_ = 0;   // bytes from the line for the host, for corrupt-rx
    std::uint64_t overruns_ = 0;
    std::uint64_t framingErrors_ = 0;
    std::uint64_t parityErrors_ = 0;
    bool break_ = false;
    bool sampling_ = true;  // synchronous bit-bang
};

}  // namespace sim
