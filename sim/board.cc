#include "board.h"

namespace sim {

namespace {

// Board wiring: D3 and D5 hold the processor in reset when driven high, D6
// is BOOT0. Pins that are not driven read as the board leaves them: D3, D5
// and D6 pulled low, the others high.
constexpr std::uint8_t kResetPins = 0x28;
constexpr std::uint8_t kBoot0Pin = 0x40;
constexpr std::uint8_t kUndrivenLevels = 0xFF & ~(0x08 | 0x20 | 0x40);

}  // namespace

Board::Board(TimeLine& line, const Config& cfg, const ProductInfo& product, Receiver& receiver)
    : processor(line, cfg, product, *this), cfg_(cfg), receiver_(receiver) {}

std::uint8_t Board::pins() const {
    const std::uint8_t driven = bitBang_ ? mask_ : 0;
    return static_cast<std::uint8_t>((latch_ & driven) | (kUndrivenLevels & ~driven));
}

bool Board::resetHeld() const {
    return bitBang_ && (mask_ & latch_ & kResetPins) != 0;
}

bool Board::boot0() const {
    if (bitBang_ && (mask_ & kBoot0Pin) != 0)
        return (latch_ & kBoot0Pin) != 0;
    return cfg_.boot == Boot::Loader;
}

void Board::update() {
    if (!powered_)
        return;  // no power: the pins drive nothing
    const bool held = resetHeld();
    if (held && processor.state() != CpuState::Reset)
        processor.enterReset();
    if (!held && processor.state() == CpuState::Reset)
        processor.release(boot0());
}

void Board::startBitBang(std::uint8_t mask) {
    bitBang_ = true;
    mask_ = mask;
    latch_ = 0;
    update();
}

void Board::stopBitBang(bool reset) {
    bitBang_ = false;
    if (reset)
        mask_ = 0;
    update();
}

void Board::latch(std::uint8_t byte) {
    latch_ = byte;
    update();
}

void Board::powerOff() {
    powered_ = false;
    bitBang_ = false;
    processor.enterReset();
}

void Board::powerOn() {
    powered_ = true;
    bitBang_ = false;
    mask_ = 0;
    latch_ = 0;
    processor.resetCounts();
    processor.enterReset();
    processor.release(boot0());
}

}  // namespace sim
