// The 4180/4190 board behind the converter chip: its power, the chip's
// pins and bit mode as they reach the board's wiring (the processor's reset
// and BOOT0), and the processor on it. What the processor's UART sends goes
// to the chip's receive pin, the converter's (Board::Receiver).
#pragma once

#include <cstdint>

#include "config.h"
#include "line.h"
#include "processor.h"
#include "time_line.h"

namespace sim {

class Board : ProcessorBoard {
  public:
    class Receiver {
      public:
        virtual ~Receiver() = default;
        virtual void fromLine(std::uint8_t byte, const Framing& framing) = 0;
    };
    // cfg (BOOT0 without driven pins, faults) and the time line outlive it.
    Board(TimeLine& line, const Config& cfg, const ProductInfo& product, Receiver& receiver);

    // The pins as they read now: the outputs in bit-bang mode, the board's
    // levels elsewhere.
    std::uint8_t pins() const;
    bool bitBang() const { return bitBang_; }
    // Synchronous bit-bang with these outputs, the latch cleared.
    void startBitBang(std::uint8_t mask);
    // Back to the serial engine. The bit-mode reset also clears the
    // outputs' mask; a session's end leaves it.
    void stopBitBang(bool reset);
    // One clock of bit-bang: the outputs take the byte.
    void latch(std::uint8_t byte);

    bool powered() const { return powered_; }
    void powerOff();  // the processor held in reset, the chip's outputs gone
    void powerOn();   // everything at its power-on state, the processor started
    // Power on at first start: the processor leaves reset.
    void start() { processor.release(boot0()); }
    void startUnpowered() { powered_ = false; }

    Processor processor;

  private:
    // What the pins do to the processor, after they changed.
    void update();
    bool resetHeld() const override;
    bool boot0() const override;
    void fromProcessor(std::uint8_t byte, const Framing& framing) override {
        receiver_.fromLine(byte, framing);
    }

    const Config& cfg_;
    Receiver& receiver_;
    bool powered_ = true;
    bool bitBang_ = false;
    std::uint8_t mask_ = 0;
    std::uint8_t latch_ = 0;
};

}  // namespace sim
