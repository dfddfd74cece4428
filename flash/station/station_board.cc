/*
 * Keeps the state of the bench and turns it into text. Calls about a slot change its tile under
 * mutex_, and all but advance() then send a one-line event once the lock is released. PlainBoard
 * prints that line; GridBoard looks only at the event's kind, to decide on the bell and on drawing
 * at once. A redraw copies the state with snapshot() and passes it to renderGrid(), which builds
 * the whole screen as one string. outMutex_ guards the output and is never held together with
 * mutex_, so the two can't deadlock.
 */
#include "flash/station/station_board.h"

#include <algorithm>
#include <utility>

#include "flash/link/serial_text.h"

namespace flash {

namespace {

constexpr int kTileWidth = 19;  // four across in 79 columns, one between
constexpr int kTileHeight = 5;
constexpr int kTopLines = 1;     // the title
constexpr int kBottomLines = 2;  // the bench line, the last error

const char* const kReset = "\x1b[0m";

// Tenths of a second below one minute, then minutes and seconds with the fraction dropped: 1500
// gives "1.5 s" and 125900 gives "2:05".
std::string seconds(std::uint64_t ms) {
    char text[32];
    if (ms < 60000)
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(ms / 60000),
                      static_cast<unsigned>(ms / 1000 % 60));
    return text;
}

// text cut or padded to exactly width columns (the texts are ASCII).
std::string fit(const std::string& text, int width) {
    // width must not be negative: the cast would turn it into a huge size. Callers whose width is
    // computed clamp it at 0 first.
    std::string out = text.substr(0, static_cast<std::size_t>(width));
    out.resize(static_cast<std::size_t>(width), ' ');
    return out;
}

std::string centred(const std::string& text, int width) {
    // An odd column left over goes to the right, through the padding in fit(). Text wider than
    // width gets no left pad and is cut.
    const int pad = std::max(0, (width - static_cast<int>(text.size())) / 2);
    return fit(std::string(static_cast<std::size_t>(pad), ' ') + text, width);
}

// The look of a finished tile: a coloured block, or reverse video.
std::string resultStyle(const Tile& t, const GridStyle& style) {
    // Without colour a pass and a fail look the same, and only the text of word() tells them
    // apart.
    if (!style.colour)
        return "\x1b[1;7m";
    return t.state == Tile::State::Passed ? "\x1b[1;30;42m" : "\x1b[1;97;41m";
}

const char* word(const Tile& t) {
    return t.state == Tile::State::Passed ? "PASS" : "FAIL";
}

std::string bar(unsigned percent, int width) {
    const int inner = width - 2;
    // percent must lie in 0 to 100, or one of the two string lengths below goes negative;
    // advance() caps it. At 50 and width 16 there are 14 inner cells, 7 of them filled.
    const int full = static_cast<int>(percent) * inner / 100;
    return "[" + std::string(static_cast<std::size_t>(full), '#') +
           std::string(static_cast<std::size_t>(inner - full), '.') + "]";
}

// Line `row` (0 to kTileHeight-1) of slot n's tile.
std::string tileLine(const Tile& t, std::size_t n, int row, const GridStyle& style) {
    if (row == 0) {
        char head[16];
        std::snprintf(head, sizeof head, "%2u ", static_cast<unsigned>(n + 1));
        // Slots count from 0 in the code and from 1 on screen, here as in slotName(). The number
        // takes 3 columns, which leaves 16 for the serial before fit() cuts it.
        return fit(head + (t.state == Tile::State::Free ? std::string("-") : t.serial), kTileWidth);
    }
    if (t.state == Tile::State::Free)
        return fit(row == 2 ? "   free" : "", kTileWidth);
    if (t.state == Tile::State::Working) {
        switch (row) {
            case 1: {
                char pct[8];
                std::snprintf(pct, sizeof pct, "%3u%%", t.percent);
                return fit("   " + fit(t.phase, 11) + pct, kTileWidth);
            }
            case 2:
                // Three blanks and a bar of 16 make exactly the 19 columns of a tile, so this line
                // needs no fit().
                return "   " + bar(t.percent, kTileWidth - 3);
            case 3:
                return fit("   " + seconds(t.elapsedMs), kTileWidth);
            default:
                return fit("", kTileWidth);
        }
    }
    if (row <= 3) {
        // The blanks go in from the back so that the earlier positions stay valid: "PASS" becomes
        // "PAS S", "PA S S", then "P A S S".
        const std::string text = row == 2 ? std::string(word(t)).insert(3, " ").insert(2, " ").insert(1, " ")
                                          : "";
        // The style is added after the text is fitted, because fit() would count the escape bytes
        // as columns and cut the line short.
        return resultStyle(t, style) + centred(text, kTileWidth) + kReset;
    }
    // An error longer than the rest of the tile is cut here; the bottom line of the grid has more
    // room for the latest one.
    return fit(" " + seconds(t.elapsedMs) + (t.error.empty() ? "" : " " + t.error), kTileWidth);
}

// The compact form: one line a slot.
std::string slotLine(const Tile& t, std::size_t n, int width, const GridStyle& style) {
    char head[64];
    std::snprintf(head, sizeof head, "%2u %-16s ", static_cast<unsigned>(n + 1),
                  t.state == Tile::State::Free ? "-" : t.serial.c_str());
    std::string line = head;
    if (t.state == Tile::State::Free)
        return fit(line + "free", width);
    if (t.state == Tile::State::Working) {
        char rest[64];
        std::snprintf(rest, sizeof rest, "%-9s %3u%% %s", t.phase.c_str(), t.percent,
                      seconds(t.elapsedMs).c_str());
        return fit(line + rest, width);
    }
    const std::string tail = " " + seconds(t.elapsedMs) + (t.error.empty() ? "" : " " + t.error);
    // The 6 columns are the result word with a blank on each side. With a serial of up to 16
    // characters the head takes 20, so a width of 79 leaves 53 for the time and the error.
    const int left = width - static_cast<int>(line.size()) - 6;
    return line + resultStyle(t, style) + " " + word(t) + " " + kReset + fit(tail, std::max(0, left));
}

const char* modeText(BoardView::Mode mode) {
    switch (mode) {
        case BoardView::Mode::Taking:
            return "plug in units; Ctrl-C: finish and end";
        case BoardView::Mode::Finishing:
            return "FINISHING: no new units; Ctrl-C again stops them";
        case BoardView::Mode::Stopping:
            return "STOPPING the units at their next block";
        case BoardView::Mode::Ended:
            return "ended";
    }
    return "";
}

}  // namespace

std::string renderGrid(const BoardView& view, int columns, int rows, const GridStyle& style) {
    // The last column stays free, so that a full line doesn't make the terminal wrap. Very narrow
    // terminals are treated as 20 columns wide.
    const int width = std::max(20, columns - 1);
    std::vector<std::string> lines;
    const std::string mode = modeText(view.mode);
    // The title gives way to the mode text: it is cut or padded to what the mode leaves, which
    // also puts the mode at the right edge.
    lines.push_back(fit("4180flash station  " + view.title,
                        std::max(0, width - 1 - static_cast<int>(mode.size()))) +
                    " " + mode);
    // Adding 1 to the width makes up for the last tile, which has no gap after it: (79 + 1) / 20
    // gives 4.
    const int across = std::max(1, (width + 1) / (kTileWidth + 1));
    const int body = std::max(1, rows - kTopLines - kBottomLines);
    const std::size_t n = view.tiles.size();
    const std::size_t tileRows = (n + static_cast<std::size_t>(across) - 1) / across;
    // Tiles are used only if all of them fit. On 24 rows the body has 21 lines: 16 slots at four
    // across need 20 and fit, while 17 need 25 and switch to one line a slot.
    if (tileRows * kTileHeight <= static_cast<std::size_t>(body)) {
        for (std::size_t r = 0; r < tileRows; ++r) {
            for (int row = 0; row < kTileHeight; ++row) {
                std::string line;
                for (std::size_t c = 0; c < static_cast<std::size_t>(across); ++c) {
                    const std::size_t i = r * across + c;
                    if (i >= n)
                        break;
                    line += (c == 0 ? "" : " ") + tileLine(view.tiles[i], i, row, style);
                }
                lines.push_back(line);
            }
        }
    } else {
        const std::size_t shown = std::min(n, static_cast<std::size_t>(body));
        const bool cut = shown < n;
        // When slots are cut, the last body line goes to the notice, so one slot fewer is listed
        // and the notice counts it: 30 slots in 21 lines give 20 slot lines and "10 more".
        for (std::size_t i = 0; i < shown - (cut ? 1 : 0); ++i)
            lines.push_back(slotLine(view.tiles[i], i, width, style));
        if (cut)
            lines.push_back(fit("   ... " + std::to_string(n - shown + 1) +
                                    " more slots: a larger terminal shows them",
                                width));
    }
    while (static_cast<int>(lines.size()) < rows - kBottomLines) lines.push_back("");
    char bench[128];
    std::snprintf(bench, sizeof bench, "passed %llu   failed %llu   %llu units/hour",
                  static_cast<unsigned long long>(view.passed),
                  static_cast<unsigned long long>(view.failed),
                  static_cast<unsigned long long>(view.unitsPerHour));
    lines.push_back(fit(bench, width));
    lines.push_back(fit(view.lastError.empty() ? "" : "last error: " + view.lastError, width));

    // The cursor goes home and the new grid is written over the old one, without clearing the
    // screen first, which would flicker.
    std::string out = "\x1b[H";
    // Each line erases what an older, longer one left to its right. The last gets no line end,
    // which on the bottom row would scroll the title away.
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += lines[i] + "\x1b[K" + (i + 1 < lines.size() ? "\n" : "");
    return out;
}

// ---- the board ----

StationBoard::StationBoard(std::size_t slots, std::string title, Clock& clock)
    : clock_(clock), totals_(slots, 0), startMs_(clock.nowMs()) {
    view_.tiles.resize(slots);
    view_.title = std::move(title);
}

// Reads the tile without locking, so the caller must hold mutex_.
std::string StationBoard::slotName(std::size_t slot) const {
    return "slot " + std::to_string(slot + 1) + ": " + view_.tiles[slot].serial;
}

void StationBoard::phase(std::size_t slot, const char* name, std::uint64_t total) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Tile& t = view_.tiles[slot];
        t.phase = name;
        t.percent = 0;
        totals_[slot] = total;
        line = slotName(slot) + ": " + name;
    }
    // Sent after the lock is released, here and in the calls below: GridBoard's event() may
    // redraw, and snapshot() takes mutex_ again, which would deadlock.
    event({BoardEvent::Kind::Phase, line});
}

void StationBoard::advance(std::size_t slot, std::uint64_t done) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t total = totals_[slot];
    // A phase with a total of 0 has no measure and stays at 0 percent. done is capped at total, so
    // the percentage can't pass 100.
    if (total > 0)
        view_.tiles[slot].percent = static_cast<unsigned>(std::min(done, total) * 100 / total);
}

// What comes from a converter or a file is shown in its safe form
// (displayText): no byte of it reaches the terminal as a control.
void StationBoard::arrived(std::size_t slot, const std::string& rawSerial) {
    const std::string serial = displaySerial(rawSerial);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Tile& t = view_.tiles[slot];
        // Starts from an empty tile, so nothing of the slot's previous unit shows through.
        t = Tile{};
        t.state = Tile::State::Working;
        t.serial = serial;
        t.phase = "arrived";
        t.startMs = clock_.nowMs();
        line = slotName(slot) + ": arrived";
    }
    event({BoardEvent::Kind::Arrived, line});
}

void StationBoard::named(std::size_t slot, const std::string& rawSerial) {
    const std::string serial = displaySerial(rawSerial);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Built before the tile changes, so the line carries both serials: the old one in front,
        // the new one after "named".
        line = slotName(slot) + ": named " + serial;
        view_.tiles[slot].serial = serial;
    }
    event({BoardEvent::Kind::Named, line});
}

void StationBoard::result(std::size_t slot, bool ok, std::uint64_t durationMs,
                          const std::string& rawError) {
    const std::string error = displayText(rawError);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Tile& t = view_.tiles[slot];
        t.state = ok ? Tile::State::Passed : Tile::State::Failed;
        t.elapsedMs = durationMs;
        t.error = error;
        // A failed unit keeps the percentage it had reached.
        t.percent = ok ? 100 : t.percent;
        ++(ok ? view_.passed : view_.failed);
        if (!ok)
            view_.lastError = t.serial + ": " + error;
        line = slotName(slot) + (ok ? ": PASS " : ": FAIL ") + seconds(durationMs) +
               (ok ? "" : ": " + error);
    }
    event({ok ? BoardEvent::Kind::Passed : BoardEvent::Kind::Failed, line});
}

void StationBoard::left(std::size_t slot) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The serial is still needed for this line, so the tile is cleared only after it.
        line = slotName(slot) + ": left";
        view_.tiles[slot] = Tile{};
    }
    event({BoardEvent::Kind::Left, line});
}

void StationBoard::mode(BoardView::Mode mode) {
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Setting the same mode again sends no second event.
        if (view_.mode == mode)
            return;
        view_.mode = mode;
        if (mode == BoardView::Mode::Ended) {
            char text[128];
            std::snprintf(text, sizeof text, "station: ended: %llu passed, %llu failed",
                          static_cast<unsigned long long>(view_.passed),
                          static_cast<unsigned long long>(view_.failed));
            line = text;
        } else {
            line = std::string("station: ") + modeText(mode);
        }
    }
    event({BoardEvent::Kind::Station, line});
}

void StationBoard::listError(const std::string& rawError) {
    const std::string error = displayText(rawError);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        view_.lastError = error;
    }
    event({BoardEvent::Kind::Station, "station: " + error});
}

BoardView StationBoard::snapshot() {
    const std::uint64_t now = clock_.nowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    BoardView v = view_;
    for (Tile& t : v.tiles) {
        // Only a working tile's time runs on, and only in the copy; a finished one keeps the
        // duration that result() stored.
        if (t.state == Tile::State::Working)
            t.elapsedMs = now - t.startMs;
    }
    const std::uint64_t ran = now - startMs_;
    // Passed and failed units both count, over the time since the board was made: 12 units in
    // 1800000 ms give 24 an hour. The check avoids dividing by zero in the first millisecond.
    v.unitsPerHour = ran == 0 ? 0 : (v.passed + v.failed) * 3600000 / ran;
    return v;
}

void PlainBoard::event(const BoardEvent& event) {
    std::lock_guard<std::mutex> lock(outMutex_);
    std::fprintf(out_, "%s\n", event.line.c_str());
    // Flushed line by line, so that a reader behind a pipe or a log file sees each event as it
    // happens.
    std::fflush(out_);
}

GridBoard::GridBoard(std::size_t slots, std::string title, Clock& clock, std::FILE* out,
                     int columns, int rows, GridStyle style)
    : StationBoard(slots, std::move(title), clock),
      out_(out),
      columns_(columns),
      rows_(rows),
      style_(style) {}

void GridBoard::event(const BoardEvent& event) {
    using Kind = BoardEvent::Kind;
    const Kind kind = event.kind;
    {
        std::lock_guard<std::mutex> lock(outMutex_);
        // Only noted here; the next refresh() rings it. The lock ends before refresh() below,
        // which takes outMutex_ itself.
        bell_ = bell_ || kind == Kind::Failed;
    }
    // Results, arrivals and the bench's own news show at once; phases,
    // namings and departures wait for the next poll.
    if (kind == Kind::Passed || kind == Kind::Failed || kind == Kind::Arrived ||
        kind == Kind::Station)
        refresh();
}

void GridBoard::refresh() {
    // The copy is taken before outMutex_ is locked, so units can go on reporting while a slow
    // terminal is written to.
    const BoardView v = snapshot();
    std::lock_guard<std::mutex> lock(outMutex_);
    if (!open_) {
        // The alternate screen, the cursor hidden, until close().
        std::fputs("\x1b[?1049h\x1b[?25l\x1b[2J", out_);
        open_ = true;
    }
    std::fputs(renderGrid(v, columns_, rows_, style_).c_str(), out_);
    // However many units failed since the last drawing, the bell rings once.
    if (bell_)
        std::fputc('\a', out_);
    bell_ = false;
    std::fflush(out_);
}

void GridBoard::close() {
    const BoardView v = snapshot();
    std::lock_guard<std::mutex> lock(outMutex_);
    // A board that was never drawn, or is already closed, leaves the terminal untouched.
    if (!open_)
        return;
    // Back on the main screen, the last grid stays readable there: one line
    // shorter than the screen, so that with its line end and the shell's
    // prompt below it the title stays on screen.
    std::fputs("\x1b[?25h\x1b[?1049l", out_);
    std::string grid = renderGrid(v, columns_, std::max(1, rows_ - 1), style_);
    grid.erase(0, 3);  // no cursor home on the main screen
    std::fputs(grid.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
    open_ = false;
}

}  // namespace flash
