// The board's STM32: its reset and start (ROM bootloader or the program in
// flash), its UART with the bootloader's rate detection, and the flash,
// SRAM and protection behind it. It runs on the unit's time line and meets
// the rest of the board only through ProcessorBoard.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bootloader.h"
#include "config.h"
#include "firmware.h"
#include "flash.h"
#include "instrument.h"
#include "line.h"
#include "time_line.h"

namespace sim {

// What the processor sees of its board.
class ProcessorBoard {
  public:
    virtual ~ProcessorBoard() = default;
    virtual bool resetHeld() const = 0;  // the converter's pins hold it in reset
    virtual bool boot0() const = 0;
    // A byte from its UART reaches the converter's receive pin.
    virtual void fromProcessor(std::uint8_t byte, const Framing& framing) = 0;
};

class Processor : BootloaderPort, FirmwarePort {
  public:
    // cfg (faults, parity checking) and the time line outlive it.
    Processor(TimeLine& line, const Config& cfg, const ProductInfo& product, ProcessorBoard& board);

    void enterReset();
    void release(bool loader);  // leaves reset into the bootloader or the program
    // A byte from the host reaches the receive pin.
    void receive(std::uint8_t byte, const Framing& from);
    // Power-up counts the bytes that reach it afresh.
    void resetCounts() { txArrived_ = 0; }

    CpuState state() const { return cpu_; }
    std::uint32_t bootloaderBaud() const { return cpu_ == CpuState::Bootloader ? lockedBaud_ : 0; }
    std::uint32_t firmwareBaud() const {
        return cpu_ == CpuState::Program && fwRunning_ ? uart_.baud : 0;
    }
    const std::vector<BootloaderEvent>& log() const { return log_; }
    void setUniqueId(const UniqueId& id) { bl_.setUniqueId(id); }

    Flash flash;
    std::vector<std::uint8_t> sram;
    OptionBytes optionBytes;  // protection: what outlives every reset

  private:
    void startProgram(std::uint32_t offset);
    void transmit(std::uint8_t byte);
    // Runs fn at t unless the processor has been reset or restarted since.
    void inThisRun(std::int64_t t, std::function<void()> fn);

    // BootloaderPort
    void send(const std::vector<std::uint8_t>& bytes) override;
    void busy(std::int64_t ns, std::function<void()> done) override;
    void systemReset() override;
    void go(std::uint32_t address) override;
    void log(const BootloaderEvent& event) override { log_.push_back(event); }
    // FirmwarePort
    void send(const std::string& bytes) override;
    void setBaud(std::uint32_t baud) override;

    TimeLine& line_;
    const Config& cfg_;
    const ProductInfo& product_;
    ProcessorBoard& board_;
    Bootloader bl_;
    Firmware fw_;
    std::vector<BootloaderEvent> log_;
    CpuState cpu_ = CpuState::Reset;
    std::uint64_t epoch_ = 0;  // counts resets and starts
    Framing uart_;
    bool uartOn_ = false;
    bool fwRunning_ = false;
    std::uint32_t lockedBaud_ = 0;
    std::int64_t wireFree_ = 0;  // when its transmit pin is next free
    std::uint64_t txArrived_ = 0;
};

}  // namespace sim
