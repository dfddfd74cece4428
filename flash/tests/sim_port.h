// The test port and clock: one simulated converter (sim::Instrument) as a
// flash::Port, and that instrument's own clock as a flash::Clock. With
// Config::virtualTime each instrument has a virtual clock of its own, so N
// units run side by side in one process, each in its own simulated time,
// without waiting in real time.
#pragma once

#include "flash/link/clock.h"
#include "flash/link/port.h"
#include "sim/sim4180.h"

namespace flashtest {

class SimPort : public flash::Port {
  public:
    explicit SimPort(sim::Instrument& inst) : inst_(inst) {}
    ~SimPort() override { close(); }

    FT_STATUS open(const std::string& name, OpenBy by) override;
    void close() override;
    FT_STATUS setBaudRate(std::uint32_t baud) override;
    FT_STATUS setDataCharacteristics(std::uint8_t bits, std::uint8_t stop,
                                     std::uint8_t parity) override;
    FT_STATUS setLatencyTimer(std::uint8_t ms) override;
    FT_STATUS setTimeouts(std::uint32_t readMs, std::uint32_t writeMs) override;
    FT_STATUS setEventChar(std::uint8_t byte) override;
    FT_STATUS read(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) override;
    FT_STATUS write(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* done) override;
    FT_STATUS purge(bool receive, bool transmit) override;
    FT_STATUS setPinMode(std::uint8_t outputs, bool bitBang) override;
    FT_STATUS identity(Identity* out) override;
    FT_STATUS readEepromWord(std::uint32_t word, std::uint16_t* value) override;
    FT_STATUS writeEepromWord(std::uint32_t word, std::uint16_t value) override;
    FT_STATUS cyclePort() override;

  private:
    sim::Instrument& inst_;
};

class SimClock : public flash::Clock {
  public:
    explicit SimClock(sim::Instrument& inst) : inst_(inst) {}
    std::uint64_t nowMs() override { return inst_.nowUs() / 1000; }
    void sleepMs(std::uint32_t ms) override { inst_.advanceMs(ms); }
    std::uint64_t nowUs() override { return inst_.nowUs(); }

  private:
    sim::Instrument& inst_;
};

}  // namespace flashtest
