// The STM32 ROM bootloader's USART protocol (ST AN3155): synchronisation,
// command frames with their complement, ACK 0x79 / NACK 0x1F, and the
// commands of the product: Get, Get Version, Get ID, Read Memory, Go, Write
// Memory, Erase or Extended Erase, Write Protect/Unprotect, Readout
// Protect/Unprotect. It sees received bytes one at a time and answers through
// a BootloaderPort; the rate detection is the UART's (processor.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "flash.h"
#include "instrument.h"
#include "option_bytes.h"

namespace sim {

constexpr std::uint8_t kAck = 0x79;
constexpr std::uint8_t kNack = 0x1F;
constexpr std::uint8_t kSync = 0x7F;

// Flash timings of the F0/F1 data sheets (typical values).
constexpr std::int64_t kPageEraseNs = 20'000'000;
constexpr std::int64_t kMassEraseNs = 30'000'000;
constexpr std::int64_t kHalfWordProgramNs = 52'500;
constexpr std::int64_t kOptionBytesNs = 40'000'000;

class BootloaderPort {
  public:
    virtual ~BootloaderPort() = default;
    virtual void send(const std::vector<std::uint8_t>& bytes) = 0;
    // The processor is busy for ns (flash work); bytes received meanwhile
    // are lost. Then `done` runs.
    virtual void busy(std::int64_t ns, std::function<void()> done) = 0;
    // Once what was sent has left the UART: a system reset, or a jump.
    virtual void systemReset() = 0;
    virtual void go(std::uint32_t address) = 0;
    virtual void log(const BootloaderEvent& event) = 0;
};

class Bootloader {
  public:
    Bootloader(const ProductInfo& product, Flash& flash, std::vector<std::uint8_t>& sram,
               OptionBytes& options, const Faults& faults, BootloaderPort& port);
    void reset();  // back to waiting for the synchronisation byte
    // The 96 bits that Read Memory finds at the product's unique-ID address.
    void setUniqueId(const UniqueId& id) { uniqueId_ = id; }
    bool waitingForSync() const { return state_ == State::Sync; }
    void onByte(std::uint8_t byte);

  private:
    enum class State { Sync, Command, Complement, Collect, Busy, Done };

    void dispatch(std::uint8_t cmd);
    // Collects count more bytes after `kept` in got_, then calls handler.
    void expect(std::size_t count, std::function<void()> handler,
                std::vector<std::uint8_t> kept = {});
    void ack() { port_.send({kAck}); }
    void nack(BootloaderEvent event);
    void finish(BootloaderEvent event);  // ACK, log, next command
    bool faultNack(std::uint8_t cmd);
    bool offers(std::uint8_t cmd) const;
    std::vector<std::uint8_t> commands() const;
    bool address(std::uint32_t* value);  // from the collected address frame
    bool readable(std::uint32_t address, std::uint32_t length) const;
    std::uint8_t readByte(std::uint32_t address) const;
    bool sectorProtected(std::uint32_t offset, std::uint32_t length) const;

    void readMemory();
    void goCommand();
    void writeMemory();
    void erase();
    void extendedErase();
    void erasePages(BootloaderEvent event);
    void writeProtect();
    void afterOptionChange(BootloaderEvent event, std::function<void()> change);

    const ProductInfo& product_;
    Flash& flash_;
    std::vector<std::uint8_t>& sram_;
    OptionBytes& options_;
    const Faults& faults_;
    BootloaderPort& port_;

    State state_ = State::Sync;
    std::uint8_t cmd_ = 0;
    std::size_t need_ = 0;
    std::vector<std::uint8_t> got_;
    std::function<void()> handler_;
    std::map<int, int> received_;  // command frames seen, per code
    UniqueId uniqueId_{};
};

}  // namespace sim
