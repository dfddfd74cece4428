// The station's display: one tile per slot and a bench line, kept under one
// lock as the units report (Progress, from their threads) and the station
// tells what arrives, ends and leaves. Two outputs: GridBoard redraws a
// full-screen grid in place on a terminal (renderGrid, a pure function of a
// snapshot), PlainBoard writes one plain line per event.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "flash/link/clock.h"
#include "flash/output/progress.h"

namespace flash {

struct Tile {
    enum class State { Free, Working, Passed, Failed };
    State state = State::Free;
    std::string serial;
    std::string phase;
    unsigned percent = 0;
    std::uint64_t startMs = 0;    // on the station's clock
    std::uint64_t elapsedMs = 0;  // Working: so far; Passed, Failed: the unit's run
    std::string error;
};

struct BoardView {
    enum class Mode { Taking, Finishing, Stopping, Ended };
    Mode mode = Mode::Taking;
    std::vector<Tile> tiles;
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
    std::uint64_t unitsPerHour = 0;
    std::string lastError;  // "SERIAL: cause"
    std::string title;      // what is written: the load files
};

struct GridStyle {
    bool colour = true;  // false: reverse video marks PASS and FAIL (NO_COLOR, no colours)
};

// The screen as text for a terminal of columns x rows: every line ends with
// "\x1b[K\n" except the last, and the first is preceded by "\x1b[H". With
// 16 slots it fits 80x24; with more slots than tiles fit, slots take a line
// each, and what still does not fit is counted on the last line.
std::string renderGrid(const BoardView& view, int columns, int rows, const GridStyle& style);

// One event of the board: what it is, and its plain line (no line feed).
struct BoardEvent {
    enum class Kind {
        Arrived,  // a converter took a slot
        Named,    // it was given a new serial (--name-pattern)
        Phase,    // its unit began a phase
        Passed,
        Failed,
        Left,     // it was unplugged
        Station   // the bench's own: its mode, a list error
    };
    Kind kind;
    std::string line;
};

// The units' reports (Progress, slot = unit index) and the station's events.
class StationBoard : public Progress {
  public:
    StationBoard(std::size_t slots, std::string title, Clock& clock);

    void phase(std::size_t slot, const char* name, std::uint64_t total) override;
    void advance(std::size_t slot, std::uint64_t done) override;
    void finish(std::size_t, const std::string&) override {}  // result() tells

    void arrived(std::size_t slot, const std::string& serial);
    // The converter in the slot was given a new serial (--name-pattern).
    void named(std::size_t slot, const std::string& serial);
    // The unit's last word after its record and ledger line were written.
    void result(std::size_t slot, bool ok, std::uint64_t durationMs, const std::string& error);
    void left(std::size_t slot);
    void mode(BoardView::Mode mode);
    // The list of converters could not be had, or holds one the station
    // leaves alone (told once a cause, as the bench's last error).
    void listError(const std::string& error);
    // A redraw on the station's poll (the grid's clock and percentages).
    virtual void refresh() {}

    BoardView snapshot();

  protected:
    virtual void event(const BoardEvent& event) = 0;

    Clock& clock_;

  private:
    std::string slotName(std::size_t slot) const;

    std::mutex mutex_;
    BoardView view_;
    std::vector<std::uint64_t> totals_;
    std::uint64_t startMs_;
};

// One plain line per event on `out`, flushed at once.
class PlainBoard : public StationBoard {
  public:
    PlainBoard(std::size_t slots, std::string title, Clock& clock, std::FILE* out)
        : StationBoard(slots, std::move(title), clock), out_(out) {}

  protected:
    void event(const BoardEvent& event) override;

  private:
    std::FILE* out_;
    std::mutex outMutex_;
};

// The grid on a terminal: the alternate screen while it runs, the bell on
// each FAIL, the final grid and the summary left on the screen at close().
class GridBoard : public StationBoard {
  public:
    GridBoard(std::size_t slots, std::string title, Clock& clock, std::FILE* out, int columns,
              int rows, GridStyle style);
    void refresh() override;
    void close() override;

  protected:
    void event(const BoardEvent& event) override;

  private:
    std::FILE* out_;
    int columns_;
    int rows_;
    GridStyle style_;
    std::mutex outMutex_;
    bool open_ = false;
    bool bell_ = false;
};

}  // namespace flash
