// The faults a front's driver calls meet (refuse:CALL[:N], short:N,
// gone:N), counted by the front from the unit's power-up: each front counts
// its own calls, by the D2XX names of what they do.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "config.h"

namespace sim {

class DriverFaults {
  public:
    explicit DriverFaults(const Faults& faults) : faults_(faults) {}

    // Counts a call; true when the fault refuses it.
    bool refused(const char* call) {
        const int n = ++calls_[call];
        for (const Faults::Refuse& r : faults_.refusals) {
            if (r.call == call && (r.occurrence == 0 || r.occurrence == n))
                return true;
        }
        return false;
    }
    // How many bytes less the write just counted (refused("Write")) sends.
    int shortBy() const {
        const auto write = calls_.find("Write");
        const int n = write == calls_.end() ? 0 : write->second;
        int less = 0;
        for (int s : faults_.shortWrites) {
            if (s == n)
                ++less;
        }
        return less;
    }
    // How many more bytes the chip takes before it leaves the bus; 0: no
    // limit.
    std::uint64_t bytesUntilGone() const {
        return faults_.goneAfter > written_ ? faults_.goneAfter - written_ : 0;
    }
    void wrote(std::uint64_t bytes) { written_ += bytes; }
    // Plugged in again: everything counts afresh.
    void reset() {
        calls_.clear();
        written_ = 0;
    }

  private:
    const Faults& faults_;
    std::map<std::string, int> calls_;
    std::uint64_t written_ = 0;
};

}  // namespace sim
