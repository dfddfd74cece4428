/*
 * Moves the processor between reset, bootloader, program and halt, and carries bytes between its
 * UART and the board. Delayed work is queued through inThisRun() under the current epoch, and
 * raising the epoch cancels what is still waiting. Received bytes go through receive() to the
 * bootloader or firmware model; their answers return through send() to transmit(), which lines
 * them up on the wire by moving wireFree_ forward. Resets, jumps and rate changes that the models
 * ask for are queued for wireFree_, the end of the last byte sent.
 */
#include "processor.h"

#include <algorithm>

#include "rom.h"

namespace sim {

namespace {

constexpr std::int64_t kBootloaderStartNs = 2'000'000;
constexpr std::uint32_t kAutobaudMin = 1200;
constexpr std::uint32_t kAutobaudMax = 115200;

}  // namespace

Processor::Processor(TimeLine& line, const Config& cfg, const ProductInfo& product,
                     ProcessorBoard& board)
    : flash(product.flashSize, product.pageSize),
      sram(product.sramSize, 0),
      optionBytes(product.flashSize),
      line_(line),
      cfg_(cfg),
      product_(product),
      board_(board),
      bl_(product, flash, sram, optionBytes, cfg.faults, *this),
      fw_(flash, *this) {}

void Processor::inThisRun(std::int64_t t, std::function<void()> fn) {
    line_.at(t, std::move(fn), &epoch_, epoch_);
}

void Processor::enterReset() {
    cpu_ = CpuState::Reset;
    ++epoch_;
    uartOn_ = false;
    fwRunning_ = false;
    lockedBaud_ = 0;
    // Bytes still queued died with the old epoch, so the wire is free at once.
    wireFree_ = line_.simNow;
    bl_.reset();
}

void Processor::release(bool loader) {
    ++epoch_;
    if (loader) {
        cpu_ = CpuState::Bootloader;
        bl_.reset();
        // The UART stays off until the start time has passed; bytes that arrive earlier are
        // dropped and not counted.
        inThisRun(line_.simNow + kBootloaderStartNs, [this] { uartOn_ = true; });
        return;
    }
    startProgram(0);
}

// Does not raise the epoch itself: release() and go() do so before calling it. The state is
// Program at once, but firmwareBaud() gives 0 until the delayed start has run.
void Processor::startProgram(std::uint32_t offset) {
    if (!holdsProgram(flash, product_, offset)) {
        cpu_ = CpuState::Halted;
        uartOn_ = false;
        return;
    }
    cpu_ = CpuState::Program;
    inThisRun(line_.simNow + kFirmwareStartNs, [this] {
        uart_ = Framing{kFirmwareBaud, 0};
        wireFree_ = line_.simNow;
        uartOn_ = true;
        fwRunning_ = true;
        fw_.start();
    });
}

void Processor::receive(std::uint8_t byte, const Framing& from) {
    if (!uartOn_ || (cpu_ != CpuState::Bootloader && cpu_ != CpuState::Program))
        return;
    // Counted before any framing check, so a corruptTx entry of 3 inverts the third byte to
    // arrive, whether or not it can be read.
    ++txArrived_;
    for (std::uint64_t n : cfg_.faults.corruptTx) {
        if (n == txArrived_)
            byte ^= 0xFF;
    }
    if (cpu_ == CpuState::Bootloader && bl_.waitingForSync()) {
        // Rate detection: the bootloader times the synchronisation byte
        // and sets its UART to that rate, 8 data bits, even parity.
        // The range is the nominal rates' range: a converter's divisor
        // lands near them, not on them (115200 is 115385 on an FT232R).
        const bool inRange = (from.baud >= kAutobaudMin || sameRate(from.baud, kAutobaudMin)) &&
                             (from.baud <= kAutobaudMax || sameRate(from.baud, kAutobaudMax));
        if (!inRange)
            return;
        // Parity 2 is even; data and stop bits keep their defaults of 8 and 1. Any other byte than
        // kSync leaves the bootloader waiting for the next one.
        Framing measured{from.baud, 2};
        if (receiveFrame(byte, from, measured, cfg_.checkParity) != kSync)
            return;
        uart_ = measured;
        wireFree_ = std::max(wireFree_, line_.simNow);
        lockedBaud_ = from.baud;
        bl_.onByte(kSync);
        return;
    }
    int value = receiveFrame(byte, from, uart_, cfg_.checkParity);
    if (value < 0)
        return;
    if (cpu_ == CpuState::Bootloader) {
        bl_.onByte(static_cast<std::uint8_t>(value));
    } else if (fwRunning_) {
        fw_.onByte(static_cast<std::uint8_t>(value));
    }
}

void Processor::transmit(std::uint8_t byte) {
    if (!uartOn_)
        return;
    // A byte starts when the one before it has ended: two 11-bit frames queued together at 115200
    // baud arrive after about 95 and 191 microseconds.
    const std::int64_t start = std::max(line_.simNow, wireFree_);
    const std::int64_t end = start + byteTimeNs(uart_);
    wireFree_ = end;
    // The framing is fixed here, so a later rate change does not touch bytes already on their way.
    const std::uint64_t framed = framedByte(byte, uart_);
    inThisRun(end, [this, framed] { board_.fromProcessor(byteOf(framed), framingOf(framed)); });
}

void Processor::send(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) transmit(b);
}

void Processor::busy(std::int64_t ns, std::function<void()> done) {
    inThisRun(line_.simNow + ns, std::move(done));
}

void Processor::systemReset() {
    inThisRun(wireFree_, [this] {
        enterReset();
        // With the reset pin held, the part stays in reset until release() is called from outside.
        if (!board_.resetHeld())
            release(board_.boot0());
    });
}

void Processor::go(std::uint32_t address) {
    inThisRun(wireFree_, [this, address] {
        ++epoch_;
        uartOn_ = false;
        // The lower bound is tested first, as the unsigned subtraction would wrap for an address
        // below flash.
        if (address >= kFlashBase && address - kFlashBase < flash.size()) {
            startProgram(address - kFlashBase);
        } else if (requestsSystemReset(sram, address)) {
            // A tool's reset routine (rom.h): the part resets, as SYSRESETREQ does.
            enterReset();
            if (!board_.resetHeld())
                release(board_.boot0());
        } else {
            cpu_ = CpuState::Halted;  // other code in SRAM: the model runs none
        }
    });
}

void Processor::send(const std::string& bytes) {
    for (char c : bytes) transmit(static_cast<std::uint8_t>(c));
}

void Processor::setBaud(std::uint32_t baud) {
    inThisRun(wireFree_, [this, baud] { uart_.baud = baud; });
}

}  // namespace sim
