#include "flash/output/progress.h"

#include "timing.h"

namespace flash {

namespace {

constexpr std::uint64_t kRedrawEveryMs = 100;

std::string minutes(std::uint64_t ms) {
    const std::uint64_t s = (ms + 999) / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(s / 60),
                  static_cast<unsigned>(s % 60));
    return text;
}

}  // namespace

SharedProgress::SharedProgress(const std::vector<std::string>& units, std::FILE* out)
    : out_(out) {
    for (const std::string& u : units) {
        State s;
        s.unit = u;
        s.phase = "waiting";
        units_.push_back(s);
    }
}

// A phase begins: its count, its start for the time left.
static Progress::State& begin(Progress::State& s, const char* name, std::uint64_t total) {
    s.phase = name;
    s.done = 0;
    s.total = total;
    s.startMs = monotonicMs();
    s.lastDecile = 0;
    return s;
}

std::string TerminalProgress::line(const State& s, std::uint64_t nowMs, int width) {
    char head[64];
    std::snprintf(head, sizeof head, "%-15s %-9s", s.unit.c_str(), s.phase.c_str());
    if (s.total == 0)
        return std::string(head).substr(0, static_cast<std::size_t>(width > 1 ? width - 1 : 1));
    const std::uint64_t done = s.done < s.total ? s.done : s.total;
    const unsigned percent = static_cast<unsigned>(done * 100 / s.total);
    std::string left = "";
    const std::uint64_t elapsed = nowMs - s.startMs;
    if (done > 0 && done < s.total)
        left = minutes(elapsed * (s.total - done) / done) + " left";
    char tail[96];
    std::snprintf(tail, sizeof tail, " %3u%% %8llu/%-8llu %s", percent,
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(s.total),
                  left.c_str());
    // The bar takes what the terminal's width leaves.
    const int fixed = static_cast<int>(std::string(head).size() + std::string(tail).size()) + 3;
    int bar = width - 1 - fixed;
    if (bar > 40)
        bar = 40;
    std::string text = head;
    if (bar >= 5) {
        const int full = static_cast<int>(static_cast<std::uint64_t>(bar) * done / s.total);
        text += " [" + std::string(static_cast<std::size_t>(full), '#') +
                std::string(static_cast<std::size_t>(bar - full), '.') + "]";
    }
    text += tail;
    if (static_cast<int>(text.size()) > width - 1 && width > 1)
        text.resize(static_cast<std::size_t>(width - 1));
    return text;
}

void TerminalProgress::redrawLocked(bool force) {
    const std::uint64_t now = monotonicMs();
    if (!force && drawn_ && now - lastDrawMs_ < kRedrawEveryMs)
        return;
    lastDrawMs_ = now;
    if (drawn_)
        std::fprintf(out_, "\x1b[%zuA", units_.size());
    for (const State& s : units_)
        std::fprintf(out_, "\r\x1b[K%s\n", line(s, now, columns_).c_str());
    std::fflush(out_);
    drawn_ = true;
}

void PlainProgress::phase(std::size_t unit, const char* name, std::uint64_t total) {
    std::lock_guard<std::mutex> guard(mutex_);
    const State& s = begin(units_[unit], name, total);
    if (total != 0)
        std::fprintf(out_, "%s: %s 0/%llu bytes\n", s.unit.c_str(), name,
                     static_cast<unsigned long long>(total));
    else
        std::fprintf(out_, "%s: %s\n", s.unit.c_str(), name);
    std::fflush(out_);
}

void PlainProgress::advance(std::size_t unit, std::uint64_t done) {
    std::lock_guard<std::mutex> guard(mutex_);
    State& s = units_[unit];
    s.done = done;
    if (s.total == 0)
        return;
    const int decile = static_cast<int>(done * 10 / s.total);
    if (decile > s.lastDecile) {
        s.lastDecile = decile;
        std::fprintf(out_, "%s: %s %d%% (%llu/%llu bytes)\n", s.unit.c_str(), s.phase.c_str(),
                     decile * 10, static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(s.total));
        std::fflush(out_);
    }
}

void PlainProgress::finish(std::size_t unit, const std::string& outcome) {
    std::lock_guard<std::mutex> guard(mutex_);
    State& s = units_[unit];
    s.phase = outcome;
    s.total = 0;
    std::fprintf(out_, "%s: %s\n", s.unit.c_str(), outcome.c_str());
    std::fflush(out_);
}

void TerminalProgress::phase(std::size_t unit, const char* name, std::uint64_t total) {
    std::lock_guard<std::mutex> guard(mutex_);
    begin(units_[unit], name, total);
    redrawLocked(true);
}

void TerminalProgress::advance(std::size_t unit, std::uint64_t done) {
    std::lock_guard<std::mutex> guard(mutex_);
    units_[unit].done = done;
    redrawLocked(false);
}

void TerminalProgress::finish(std::size_t unit, const std::string& outcome) {
    std::lock_guard<std::mutex> guard(mutex_);
    State& s = units_[unit];
    s.phase = outcome;
    s.total = 0;
    redrawLocked(true);
}

void TerminalProgress::close() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (drawn_)
        redrawLocked(true);
}

}  // namespace flash
