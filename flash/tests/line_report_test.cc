// The report's parts that a browser test cannot pin down: the figures'
// definitions over an SQLite ledger at their edges (the first write before
// the period, a rework, a period's bounds), the text that any ledger value
// becomes, and the period's arithmetic. Every preset (Windows under Wine).
#include <gtest/gtest.h>

#include <cstdio>

#include "flash/ledger/ledger.h"
#include "flash/line_report/line_page.h"
#include "flash/line_report/page_text.h"
#include "flash/line_report/report_command.h"

namespace flash {
namespace {

RunRecord writeRun(const std::string& time, const std::string& serial, bool ok,
                   std::uint64_t ms, const std::string& host = "bench-1",
                   const std::string& error = "") {
    RunRecord r;
    r.time = time;
    r.operation = "write";
    r.serial = serial;
    r.host = host;
    r.operatorName = "anna";
    r.files = {"fw.hex"};
    r.inputSha256 = {std::string(64, 'a')};
    r.durationMs = ms;
    r.ok = ok;
    r.error = ok ? "" : (error.empty() ? "no answer to the write address" : error);
    return r;
}

class LineFiguresTest : public testing::Test {
  protected:
    void SetUp() override {
        remove();
        std::string error;
        ledger_ = openLedger(path_, &error);
        ASSERT_TRUE(ledger_) << error;
        // S1 fails on day 1 and passes on day 2; S2 passes on day 2 first
        // time; S3 passes on day 3 after one failure that day; S4 was first
        // written (and passed) on day 1 and again on day 2.
        const std::vector<RunRecord> runs = {
            writeRun("2026-03-01T08:00:00Z", "TX1", false, 900),
            writeRun("2026-03-01T09:00:00Z", "TX4", true, 10000),
            writeRun("2026-03-02T08:00:00Z", "TX1", true, 12000),
            writeRun("2026-03-02T09:00:00Z", "TX2", true, 11000, "bench-2"),
            writeRun("2026-03-02T10:00:00Z", "TX4", true, 13000),
            writeRun("2026-03-03T08:00:00Z", "TX3", false, 500, "bench-2",
                     "verify failed: the firmware differs at 0x08000100"),
            writeRun("2026-03-03T08:05:00Z", "TX3", true, 20000, "bench-2"),
        };
        ASSERT_TRUE(ledger_->appendAll(runs, &error)) << error;
    }
    void TearDown() override {
        ledger_.reset();
        remove();
    }
    void remove() {
        for (const char* tail : {"", "-wal", "-shm"}) std::remove((path_ + tail).c_str());
    }
    LineFigures figures(const std::string& since, const std::string& until) {
        LinePeriod period;
        std::string error;
        EXPECT_TRUE(reportPeriod(since, until, &period.since, &period.before, &error)) << error;
        LineFigures f;
        EXPECT_TRUE(ledger_->lineFigures(period, LineLimits{}, &f, &error)) << error;
        return f;
    }
    std::string path_ = "line-figures.db";
    std::unique_ptr<Ledger> ledger_;
};

TEST_F(LineFiguresTest, DefinitionsOverWholeLedgerAndPeriods) {
    struct Case {
        const char* since;
        const char* until;
        std::uint64_t runs, passed, units, firstWrites, firstPassed, reworked, meanMs, p95Ms;
    };
    const Case cases[] = {
        // Every run: 4 units first written, S1 and S3 failing first; S1
        // and S3 reworked; passed times 10, 12, 11, 13, 20 s.
        {"", "", 7, 5, 4, 4, 2, 2, 13200, 20000},
        // Day 2 alone: S1's first write came before it, so only S2 is
        // first written there; nothing fails that day.
        {"2026-03-02", "2026-03-02", 3, 3, 3, 1, 1, 0, 12000, 13000},
        // To a time, inclusive: day 3's failure and no later write.
        {"2026-03-03", "2026-03-03T08:00:00Z", 1, 0, 1, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.since) + ".." + c.until);
        const LineFigures f = figures(c.since, c.until);
        EXPECT_EQ(f.totals.runs, c.runs);
        EXPECT_EQ(f.totals.passed, c.passed);
        EXPECT_EQ(f.totals.failed, c.runs - c.passed);
        EXPECT_EQ(f.units, c.units);
        EXPECT_EQ(f.firstWrites, c.firstWrites);
        EXPECT_EQ(f.firstPassed, c.firstPassed);
        EXPECT_EQ(f.reworked, c.reworked);
        EXPECT_EQ(f.meanMs, c.meanMs);
        EXPECT_EQ(f.p95Ms, c.p95Ms);
    }
}

TEST_F(LineFiguresTest, GroupsBucketsAndFailures) {
    const LineFigures f = figures("", "");
    EXPECT_FALSE(f.hourly);
    ASSERT_EQ(f.buckets.size(), 3u);
    EXPECT_EQ(f.buckets[0].bucket, "2026-03-01");
    EXPECT_EQ(f.buckets[0].passed, 1u);
    EXPECT_EQ(f.buckets[0].failed, 1u);
    ASSERT_EQ(f.benches.rows.size(), 2u);
    EXPECT_EQ(f.benches.rows[0].key, "bench-1");
    EXPECT_EQ(f.benches.rows[0].counts.runs, 4u);
    EXPECT_EQ(f.benches.rows[1].p95Ms, 20000u);
    ASSERT_EQ(f.operators.rows.size(), 1u);
    EXPECT_EQ(f.operators.rows[0].counts.failed, 2u);
    EXPECT_EQ(f.operators.rows[0].meanMs, 13200u);
    EXPECT_EQ(f.operators.rows[0].p95Ms, 20000u);
    ASSERT_EQ(f.kinds.size(), 2u);
    EXPECT_EQ(f.kinds[0].kind, "link");
    EXPECT_EQ(f.kinds[1].kind, "verify");
    ASSERT_EQ(f.lastFailures.size(), 2u);
    EXPECT_EQ(f.lastFailures[0].serial, "TX3");  // newest first
    ASSERT_EQ(f.images.rows.size(), 1u);
    EXPECT_EQ(f.images.rows[0].label, "fw.hex");
    EXPECT_EQ(f.images.rows[0].counts.runs, 7u);
    // One day's data is drawn by the hour.
    const LineFigures day = figures("2026-03-02", "2026-03-02");
    EXPECT_TRUE(day.hourly);
    ASSERT_EQ(day.buckets.size(), 3u);
    EXPECT_EQ(day.buckets[0].bucket, "2026-03-02T08");
}

TEST(LineReportText, LedgerTextBecomesText) {
    EXPECT_EQ(html("<script>alert('x')</script> & \"q\""),
              "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
    // Broken UTF-8, an overlong form, a surrogate and control characters
    // become U+FFFD; tab, line feed and good UTF-8 stay.
    EXPECT_EQ(html("a\xff" "b\xc0\xafz\xed\xa0\x80\x01\t\n\xc3\xa9"),
              "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\t\n\xc3\xa9");
    EXPECT_EQ(jsonText("</script>\"\\\x01\xff"), "\"\\u003c/script>\\\"\\\\\\u0001\\ufffd\"");
    EXPECT_EQ(percent(2, 3), "66.7");
    EXPECT_EQ(percent(0, 0), "-");
    EXPECT_EQ(seconds(9049), "9.0");
    EXPECT_EQ(seconds(9050), "9.1");
    EXPECT_EQ(grouped(1234567), "1\xE2\x80\x89" "234\xE2\x80\x89" "567");
}

TEST(LineReportText, PeriodBounds) {
    struct Case {
        const char* since;
        const char* until;
        const char* before;  // nullptr: refused
    };
    const Case cases[] = {
        {"", "", ""},
        {"2026-01-02", "2026-12-31", "2027-01-01"},
        {"", "2028-02-28", "2028-02-29"},
        {"", "2026-01-02T23:59:59Z", "2026-01-03T00:00:00Z"},
        {"2026-01-02", "2026-01-02", "2026-01-03"},
        {"2026-01-03", "2026-01-02", nullptr},
        {"2026-01-02T08:00:01Z", "2026-01-02T08:00:00Z", nullptr},
    };
    for (const Case& c : cases) {
        std::string since, before, error;
        const bool ok = reportPeriod(c.since, c.until, &since, &before, &error);
        EXPECT_EQ(ok, c.before != nullptr) << c.since << ".." << c.until;
        if (ok)
            EXPECT_EQ(before, c.before) << c.until;
        else
            EXPECT_NE(error.find("comes after --until"), std::string::npos) << error;
    }
}

TEST(LineReportText, CalibrationStateCarriesFromRunToRun) {
    RunRecord backup;
    backup.operation = "backup-calibration";
    backup.ok = true;
    backup.files = {"cal-TX1.bin"};
    RunRecord write = writeRun("2026-03-01T08:00:00Z", "TX1", true, 1);
    RunRecord erase;
    erase.operation = "erase";
    erase.erase = "mass";
    erase.ok = true;
    RunRecord failedBackup = backup;
    failedBackup.ok = false;
    EXPECT_EQ(calibrationStates({write, backup, write, failedBackup, erase, write}),
              (std::vector<std::string>{"no backup recorded", "backed up (cal-TX1.bin)",
                                        "backed up (cal-TX1.bin)", "backed up (cal-TX1.bin)",
                                        "erased (mass erase)", "erased (mass erase)"}));
}

}  // namespace
}  // namespace flash
