// The progress display: the redrawn line of one unit within the terminal's
// width, and the plain lines at phase changes and every 10 %.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "flash/output/progress.h"

namespace {

using flash::Progress;

Progress::State state(std::uint64_t done, std::uint64_t total) {
    Progress::State s;
    s.unit = "TX4180S1";
    s.phase = "write";
    s.done = done;
    s.total = total;
    s.startMs = 1000;
    return s;
}

TEST(ProgressLine, BarPercentBytesAndTimeLeft) {
    // A quarter done in 5 s: 15 s left; the bar fills what the width leaves.
    const std::string wide = flash::TerminalProgress::line(state(25000, 100000), 6000, 100);
    EXPECT_EQ(wide,
              "TX4180S1        write     [#########.............................]  25%    "
              "25000/100000   0:15 left");
    EXPECT_EQ(wide.size(), 99u);
    // A narrow terminal loses the bar first, then the line is cut.
    EXPECT_EQ(flash::TerminalProgress::line(state(25000, 100000), 6000, 60),
              "TX4180S1        write      25%    25000/100000   0:15 left");
    EXPECT_EQ(flash::TerminalProgress::line(state(25000, 100000), 6000, 21).size(), 20u);
    // Nothing done yet, or done: no estimate.
    EXPECT_EQ(flash::TerminalProgress::line(state(0, 100), 1000, 60),
              "TX4180S1        write     [.......]   0%        0/100      ");
    Progress::State phase = state(0, 0);
    phase.phase = "erase";
    EXPECT_EQ(flash::TerminalProgress::line(phase, 1000, 80), "TX4180S1        erase    ");
}

TEST(ProgressPlain, PhaseChangesAndEveryTenPercent) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    flash::PlainProgress progress({"A", "B"}, out);
    progress.phase(1, "write", 1000);
    for (std::uint64_t done = 0; done <= 1000; done += 50) progress.advance(1, done);
    progress.finish(1, "done");
    std::rewind(out);
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
    std::fclose(out);
    std::string want = "B: write 0/1000 bytes\n";
    for (int p = 10; p <= 100; p += 10)
        want += "B: write " + std::to_string(p) + "% (" + std::to_string(p * 10) + "/1000 bytes)\n";
    want += "B: done\n";
    EXPECT_EQ(text, want);
}

}  // namespace
