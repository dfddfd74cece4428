// Progress of every unit on standard error: on a terminal one line per unit
// redrawn in place (unit, phase, bar, percent, bytes, time left); elsewhere
// plain lines at each phase change and every 10 %. Units report from their
// own threads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace flash {

class Progress {
  public:
    enum class Style { Quiet, Plain, Redraw };

    Progress(Style style, const std::vector<std::string>& units, std::FILE* out, int columns);

    // A unit begins a phase of `total` bytes (0: a phase without a count).
    void phase(std::size_t unit, const char* name, std::uint64_t total);
    void advance(std::size_t unit, std::uint64_t done);
    // The unit's last word: "done", or "failed: <cause>".
    void finish(std::size_t unit, const std::string& outcome);
    // Leaves the redrawn lines behind for good.
    void close();

    // The line of one unit as the redrawn display shows it, for `width`
    // columns; `nowMs` for the time left.
    struct State {
        std::string unit;
        std::string phase;
        std::uint64_t done = 0;
        std::uint64_t total = 0;
        std::uint64_t startMs = 0;
        int lastDecile = -1;
    };
    static std::string line(const State& state, std::uint64_t nowMs, int width);

  private:
    void redrawLocked(bool force);

    Style style_;
    std::FILE* out_;
    int columns_;
    std::mutex mutex_;
    std::vector<State> units_;
    bool drawn_ = false;
    std::uint64_t lastDrawMs_ = 0;
};

}  // namespace flash
