// Progress of every unit on standard error, reported by the units from their
// own threads. Progress is the interface the unit's work reports to;
// TerminalProgress redraws one line per unit in place (unit, phase, bar,
// percent, bytes, time left), PlainProgress writes plain lines at each phase
// change and every 10 %, QuietProgress nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace flash {

class Progress {
  public:
    virtual ~Progress() = default;
    // A unit begins a phase of `total` bytes (0: a phase without a count).
    virtual void phase(std::size_t unit, const char* name, std::uint64_t total) = 0;
    virtual void advance(std::size_t unit, std::uint64_t done) = 0;
    // The unit's last word: "done", or "failed: <cause>".
    virtual void finish(std::size_t unit, const std::string& outcome) = 0;
    // Leaves the display behind for good.
    virtual void close() {}

    struct State {
        std::string unit;
        std::string phase;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint64_t startMs = 0;
        int lastDecile = -1;
    };
};

class QuietProgress : public Progress {
  public:
    void phase(std::size_t, const char*, std::uint64_t) override {}
    void advance(std::size_t, std::uint64_t) override {}
    void finish(std::size_t, const std::string&) override {}
};

// The units' states under one lock, for the two displays.
class SharedProgress : public Progress {
  protected:
    SharedProgress(const std::vector<std::string>& units, std::FILE* out);

    std::FILE* out_;
    std::mutex mutex_;
    std::vector<State> units_;
};

class PlainProgress : public SharedProgress {
  public:
    PlainProgress(const std::vector<std::string>& units, std::FILE* out)
        : SharedProgress(units, out) {}
    void phase(std::size_t unit, const char* name, std::uint64_t total) override;
    void advance(std::size_t unit, std::uint64_t done) override;
    void finish(std::size_t unit, const std::string& outcome) override;
};

class TerminalProgress : public SharedProgress {
  public:
    TerminalProgress(const std::vector<std::string>& units, std::FILE* out, int columns)
        : SharedProgress(units, out), columns_(columns) {}
    void phase(std::size_t unit, const char* name, std::uint64_t total) override;
    void advance(std::size_t unit, std::uint64_t done) override;
    void finish(std::size_t unit, const std::string& outcome) override;
    void close() override;

    // The line of one unit as the display shows it, for `width` columns;
    // `nowMs` for the time left.
    static std::string line(const State& state, std::uint64_t nowMs, int width);

  private:
    void redrawLocked(bool force);

    int columns_;
    bool drawn_ = false;
    std::uint64_t lastDrawMs_ = 0;
};

}  // namespace flash
