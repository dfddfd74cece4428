// The line's figures in SQL that SQLite and PostgreSQL both run as written:
// CASE, count, sum, min, max, substr, LIMIT and OFFSET, ROW_NUMBER over a
// partition. Sums and counts come back, the means are divided here, so that
// neither store's decimal formatting matters.
#include "flash/ledger_figures.h"

#include <cstdlib>

#include "flash/ledger_sql.h"

namespace flash {

namespace {

// A NULL comes back as "", which strtoull reads as 0, so a sum over no rows counts as 0.
std::uint64_t count(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

// Rounds to the nearest whole number, halves up: a sum of 7 over 2 gives (7 + 1) / 2 = 4. With no
// values the mean is 0, not a division by zero.
std::uint64_t mean(std::uint64_t sum, std::uint64_t n) {
    return n == 0 ? 0 : (sum + n / 2) / n;
}

// The rank of the 95th percentile among n sorted values, from 1 (nearest
// rank: the smallest value that at least 95 % of them do not exceed).
std::uint64_t p95Rank(std::uint64_t n) {
    // 95 % of n rounded up, in whole numbers: n = 20 gives 1999 / 100 = 19, n = 21 gives 2094 /
    // 100 = 20. n = 0 gives rank 0, which names no row.
    return (95 * n + 99) / 100;
}

const char* kPassed = "CASE WHEN result = 'ok' THEN 1 ELSE 0 END";
// A failed run adds 0, so this sum must be divided by the passed runs, not by all of them.
const char* kPassedMs = "CASE WHEN result = 'ok' THEN duration_ms ELSE 0 END";

// Runs one statement or more per figure over one period. The period is turned once into SQL text
// (where_) and its bound values (params_), and the methods append these to their own statements.
class FigureQueries {
  public:
    // Numbers the placeholders by the place each value takes in params_: with both bounds since is
    // $1 and before is $2, with before alone it is $1. The period holds its start but not its end,
    // so adjoining periods share no run. An empty bound leaves that side open.
    FigureQueries(const SqlQuery& query, const LinePeriod& period, const LineLimits& limits)
        : query_(query), limits_(limits) {
        if (!period.since.empty()) {
            params_.push_back(period.since);
            where_ += " AND time >= $" + std::to_string(params_.size());
        }
        if (!period.before.empty()) {
            params_.push_back(period.before);
            where_ += " AND time < $" + std::to_string(params_.size());
            beforeParam_ = params_.size();
        }
        // since is pushed first, so when given its place is 1.
        if (!period.since.empty())
            sinceParam_ = 1;
    }

    // totals must come before buckets, which reads the firstRun and lastRun it sets. The first
    // query that fails ends the chain and leaves the later figures unfilled.
    bool all(LineFigures* f, std::string* error) {
        return totals(f, error) && units(f, error) && firstPass(f, error) &&
               buckets(f, error) && throughput(f, error) && failures(f, error) &&
               groups("host", &f->benches, true, error) &&
               groups("operator", &f->operators, false, error) && images(&f->images, error) &&
               others(f, error);
    }

  private:
    // The period's write runs.
    std::string writes() const { return " FROM runs WHERE operation = 'write'" + where_; }

    // Binds the period's values first and extra after them, the order param() counts on. The SQL
    // must therefore contain where_, or be numbered as if it did.
    bool rows(const std::string& sql, std::vector<SqlRow>* out, std::string* error,
              const std::vector<std::string>& extra = {}) {
        std::vector<std::string> params = params_;
        params.insert(params.end(), extra.begin(), extra.end());
        return query_(sql, params, out, error);
    }

    // The next parameter's place after the period's and `extra` ones.
    std::string param(std::size_t extra) const {
        // extra counts from 1: with both bounds set, param(1) is "$3"; with an open period it is
        // "$1".
        return "$" + std::to_string(params_.size() + extra);
    }

    // An aggregate without GROUP BY gives one row even when no run matches, so r[0] is there after
    // a successful query. The times are then NULL and firstRun and lastRun stay empty.
    bool totals(LineFigures* f, std::string* error) {
        std::vector<SqlRow> r;
        if (!rows(std::string("SELECT count(*), sum(") + kPassed + "), sum(" + kPassedMs +
                      "), min(time), max(time)" + writes(),
                  &r, error))
            return false;
        f->totals.runs = count(r[0][0]);
        f->totals.passed = count(r[0][1]);
        // Taken as the rest, so every result other than 'ok' counts as failed.
        f->totals.failed = f->totals.runs - f->totals.passed;
        f->meanMs = mean(count(r[0][2]), f->totals.passed);
        f->firstRun = r[0][3];
        f->lastRun = r[0][4];
        // With no passed run the rank is 0, and the unsigned rank - 1 below would wrap to a huge
        // offset.
        if (f->totals.passed == 0)
            return true;
        // OFFSET counts from 0 and the rank from 1: 40 passed runs give rank 3899 / 100 = 38, so
        // OFFSET 37.
        if (!rows("SELECT duration_ms" + writes() + " AND result = 'ok' ORDER BY duration_ms LIMIT 1 OFFSET " +
                      std::to_string(p95Rank(f->totals.passed) - 1),
                  &r, error))
            return false;
        f->p95Ms = r.empty() ? 0 : count(r[0][0]);
        return true;
    }

    // Units, and those reworked: a failed write and a later one.
    bool units(LineFigures* f, std::string* error) {
        std::vector<SqlRow> r;
        // The inner CASE has no ELSE, so a unit without a failure has a NULL first_failed, and the
        // comparison falls to 0. A unit that failed at 09:00 and was written again at 09:05
        // counts, whatever the second result; one whose only failure is its last write has equal
        // times and does not. Runs without a serial cannot be told apart as units and are left
        // out.
        if (!rows("SELECT count(*), sum(CASE WHEN first_failed < last_write THEN 1 ELSE 0 END)"
                  " FROM (SELECT min(CASE WHEN result <> 'ok' THEN time END) AS first_failed,"
                  " max(time) AS last_write" +
                      writes() + " AND serial <> '' GROUP BY serial) AS per_unit",
                  &r, error))
            return false;
        f->units = count(r[0][0]);
        f->reworked = count(r[0][1]);
        return true;
    }

    // Each unit's first write in the whole ledger up to the period's end; those
    // that fall in the period are its first writes.
    bool firstPass(LineFigures* f, std::string* error) {
        // Binds its own list instead of using rows(), because the bounds stand in different places
        // here: before is $1 in the inner query, though it may be $2 in where_.
        std::vector<std::string> params;
        std::string bound;
        if (beforeParam_ != 0) {
            params.push_back(params_[beforeParam_ - 1]);
            bound = " AND time < $1";
        }
        std::string since;
        if (sinceParam_ != 0) {
            params.push_back(params_[sinceParam_ - 1]);
            // Applied after the numbering, outside the inner query. Inside it, a unit that failed
            // last week and passed today would have today's run taken for its first write; here
            // last week's run keeps nth = 1 and is then dropped.
            since = " AND time >= $" + std::to_string(params.size());
        }
        std::vector<SqlRow> r;
        // id settles the order of writes with the same time, so that each serial has exactly one
        // nth = 1.
        if (!query_("SELECT count(*), sum(CASE WHEN result = 'ok' THEN 1 ELSE 0 END) FROM"
                    " (SELECT time, result, ROW_NUMBER() OVER (PARTITION BY serial ORDER BY time, id)"
                    " AS nth FROM runs WHERE operation = 'write' AND serial <> ''" +
                        bound + ") AS ordered WHERE nth = 1" + since,
                    params, &r, error))
            return false;
        f->firstWrites = count(r[0][0]);
        f->firstPassed = count(r[0][1]);
        return true;
    }

    // Groups by a prefix of the time text, so a bucket's name is that prefix. Hours or days
    // without a write give no row and are not filled in. The length checks come before
    // daysBetween, since substr in civilDay throws on text that is too short.
    bool buckets(LineFigures* f, std::string* error) {
        // Hours for a period of data within two days, else days.
        f->hourly = !f->firstRun.empty() && f->firstRun.size() >= 10 && f->lastRun.size() >= 10 &&
                    daysBetween(f->firstRun.substr(0, 10), f->lastRun.substr(0, 10)) <= 1;
        // SQL's substr counts from 1: 10 characters are the date, 13 the date and the hour.
        const std::string bucket = f->hourly ? "substr(time, 1, 13)" : "substr(time, 1, 10)";
        std::vector<SqlRow> r;
        if (!rows("SELECT " + bucket + ", sum(" + kPassed + "), count(*)" + writes() +
                      " GROUP BY " + bucket + " ORDER BY " + bucket,
                  &r, error))
            return false;
        // Counted before the cut below, so the number of buckets left out can still be told.
        f->bucketsTotal = r.size();
        // The latest are kept when there are more than can be drawn.
        const std::size_t from = r.size() > limits_.buckets ? r.size() - limits_.buckets : 0;
        // Rows are in ascending time order, so the cut falls on the oldest: 12 rows with a limit
        // of 10 start at index 2.
        for (std::size_t i = from; i < r.size(); ++i) {
            const std::uint64_t passed = count(r[i][1]);
            f->buckets.push_back({r[i][0], passed, count(r[i][2]) - passed});
        }
        return true;
    }

    // The inner query makes one row per bench and clock hour with a passed write, the outer one
    // folds these per bench. Passes of 30 and 20 in two hours give hours 2, passed 50 and bestHour
    // 30. An hour with failures alone has no row and does not count in hours.
    bool throughput(LineFigures* f, std::string* error) {
        std::vector<SqlRow> r;
        if (!rows("SELECT host, count(*), sum(passed), max(passed), sum(passed_ms) FROM"
                  " (SELECT host, substr(time, 1, 13) AS hour, count(*) AS passed,"
                  " sum(duration_ms) AS passed_ms" +
                      writes() +
                      " AND result = 'ok' GROUP BY host, substr(time, 1, 13)) AS hours"
                      " GROUP BY host ORDER BY sum(passed) DESC, host",
                  &r, error))
            return false;
        // Counts benches with at least one passed write; groups() lists the others too.
        f->benchesTotal = r.size();
        for (std::size_t i = 0; i < r.size() && i < limits_.groups; ++i) {
            ThroughputFigures t;
            t.host = r[i][0];
            t.hours = count(r[i][1]);
            t.passed = count(r[i][2]);
            t.bestHour = count(r[i][3]);
            // Divides the summed time by the summed passes, so a busy hour weighs more than a
            // quiet one.
            t.meanMs = mean(count(r[i][4]), t.passed);
            f->throughput.push_back(t);
        }
        return true;
    }

    // Fills three views of the failed writes: counts per kind, counts per exact message, and the
    // latest runs one by one.
    bool failures(LineFigures* f, std::string* error) {
        // The kinds: a CASE from the rules, their fragments bound.
        std::string kindCase = "CASE";
        // Holds the patterns and the kind names together, in placeholder order. Each is pushed
        // before param() is asked, so its size is the new value's place: with both bounds set,
        // "%stopped by%" is $3 and its kind "stopped" is $4.
        std::vector<std::string> fragments;
        for (const FailureKindRule& rule : failureKindRules()) {
            kindCase += " WHEN";
            // The first WHEN that matches wins, as in failureKindOf, and the two must agree. In
            // LIKE, % and _ are wildcards, so a fragment holding either would match differently
            // here than in find().
            for (std::size_t i = 0; i < rule.fragments.size(); ++i) {
                fragments.push_back(std::string("%") + rule.fragments[i] + "%");
                kindCase += std::string(i == 0 ? "" : " OR") + " lower(error) LIKE " +
                            param(fragments.size());
            }
            fragments.push_back(rule.kind);
            // The cast gives the bound value a definite type as the CASE's result.
            kindCase += " THEN CAST(" + param(fragments.size()) + " AS TEXT)";
        }
        kindCase += " ELSE 'other' END";
        std::vector<SqlRow> r;
        if (!rows("SELECT kind, count(*) FROM (SELECT " + kindCase + " AS kind" + writes() +
                      " AND result <> 'ok') AS failed GROUP BY kind ORDER BY count(*) DESC, kind",
                  &r, error, fragments))
            return false;
        for (const SqlRow& row : r) f->kinds.push_back({row[0], count(row[1])});

        if (!rows("SELECT error, count(*)" + writes() +
                      " AND result <> 'ok' GROUP BY error ORDER BY count(*) DESC, error",
                  &r, error))
            return false;
        // The number of different messages, before the list is cut to limits_.reasons.
        f->reasonsTotal = r.size();
        for (std::size_t i = 0; i < r.size() && i < limits_.reasons; ++i)
            f->reasons.push_back({failureKindOf(r[i][0]), r[i][0], count(r[i][1])});

        // id breaks ties between failures of the same time, newest first.
        if (!rows("SELECT time, serial, uid, host, operator, error" + writes() +
                      " AND result <> 'ok' ORDER BY time DESC, id DESC LIMIT " +
                      std::to_string(limits_.failures),
                  &r, error))
            return false;
        for (const SqlRow& row : r)
            f->lastFailures.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
        return true;
    }

    // Per bench or operator: counts, mean and (withP95) the 95th percentile
    // of the passed runs' time, for the top rows.
    bool groups(const std::string& column, GroupList* list, bool withP95, std::string* error) {
        // column goes into the text as it stands, since a column name cannot be bound; it must be
        // a fixed name from the code, as the callers pass.
        std::vector<SqlRow> r;
        if (!rows("SELECT " + column + ", count(*), sum(" + kPassed + "), sum(" + kPassedMs + ")" +
                      writes() + " GROUP BY " + column + " ORDER BY count(*) DESC, " + column,
                  &r, error))
            return false;
        list->total = r.size();
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < r.size() && i < limits_.groups; ++i) {
            GroupFigures g;
            g.key = r[i][0];
            g.counts.runs = count(r[i][1]);
            g.counts.passed = count(r[i][2]);
            g.counts.failed = g.counts.runs - g.counts.passed;
            g.meanMs = mean(count(r[i][3]), g.counts.passed);
            list->rows.push_back(g);
            keys.push_back(g.key);
        }
        // Without keys, percentiles() would build an empty IN list.
        if (!withP95 || keys.empty())
            return true;
        return percentiles(column, "runs", keys, list, error);
    }

    // The 95th percentile of each listed group's passed runs; `column` of
    // `from` (runs, or runs joined with their image) names the group.
    bool percentiles(const std::string& column, const std::string& from,
                     const std::vector<std::string>& keys, GroupList* list, std::string* error) {
        // One placeholder per key, after the period's: two keys with both bounds set give "$3,
        // $4". The keys must be passed to rows() as extra in this same order.
        std::string in;
        for (std::size_t i = 0; i < keys.size(); ++i)
            in += (i == 0 ? "" : ", ") + param(i + 1);
        std::vector<SqlRow> r;
        // Ranks each group's passed runs by time and picks the row at the 95th percentile. The
        // rank is worked out in SQL because n differs per group; its formula must stay the same as
        // p95Rank, or these figures would not agree with the total's.
        if (!rows("SELECT grp, duration_ms FROM (SELECT " + column +
                      " AS grp, duration_ms, ROW_NUMBER() OVER (PARTITION BY " + column +
                      " ORDER BY duration_ms) AS nth, count(*) OVER (PARTITION BY " + column +
                      ") AS n FROM " + from + " WHERE operation = 'write'" + where_ +
                      " AND result = 'ok' AND " + column + " IN (" + in +
                      ")) AS ranked WHERE nth = (95 * n + 99) / 100",
                  &r, error, keys))
            return false;
        for (const SqlRow& row : r) {
            // Rows come in no set order and a group without a passed run has none, so they are
            // matched by key; such a group's p95Ms is left untouched.
            for (GroupFigures& g : list->rows) {
                if (g.key == row[0])
                    g.p95Ms = count(row[1]);
            }
        }
        return true;
    }

    // Per image: a run's image is its first load file, known by the SHA-256
    // of the file as read; its name is the latest run's file name.
    bool images(GroupList* list, std::string* error) {
        // An inner join: a run with no file at position 0 is missing from the image figures, so
        // their runs can add up to fewer than the totals.
        const std::string from =
            "runs JOIN run_files ON run_files.run_id = runs.id AND run_files.position = 0";
        std::vector<SqlRow> r;
        if (!rows("SELECT input_sha256, count(*), sum(" + std::string(kPassed) + "), sum(" +
                      kPassedMs + "), max(time), count(DISTINCT path) FROM " + from +
                      " WHERE operation = 'write'" + where_ +
                      " GROUP BY input_sha256 ORDER BY count(*) DESC, input_sha256",
                  &r, error))
            return false;
        list->total = r.size();
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < r.size() && i < limits_.groups; ++i) {
            GroupFigures g;
            g.key = r[i][0];
            g.counts.runs = count(r[i][1]);
            g.counts.passed = count(r[i][2]);
            g.counts.failed = g.counts.runs - g.counts.passed;
            g.meanMs = mean(count(r[i][3]), g.counts.passed);
            // How many different paths the same content was written from.
            g.names = count(r[i][5]);
            list->rows.push_back(g);
            keys.push_back(g.key);
        }
        if (keys.empty())
            return true;
        // The latest run's file name of each listed image.
        for (GroupFigures& g : list->rows) {
            // Has no period bound, so the name may come from a run outside the period; hence
            // query_ directly, with the key as $1. It runs once per listed image, and reuses r,
            // whose rows are already copied to the list.
            if (!query_("SELECT path FROM " + from +
                            " WHERE operation = 'write' AND input_sha256 = $1"
                            " ORDER BY time DESC, runs.id DESC LIMIT 1",
                        {g.key}, &r, error))
                return false;
            g.label = r.empty() ? "" : r[0][0];
        }
        // The same join is passed on, because input_sha256 is not taken from runs alone.
        return percentiles("input_sha256", from, keys, list, error);
    }

    // Reads the runs that writes() leaves out, one row per operation, over the same period.
    bool others(LineFigures* f, std::string* error) {
        std::vector<SqlRow> r;
        if (!rows(std::string("SELECT operation, count(*), sum(") + kPassed +
                      ") FROM runs WHERE operation <> 'write'" + where_ +
                      " GROUP BY operation ORDER BY operation",
                  &r, error))
            return false;
        for (const SqlRow& row : r) {
            RunCounts c;
            c.runs = count(row[1]);
            c.passed = count(row[2]);
            c.failed = c.runs - c.passed;
            f->otherOperations.push_back({row[0], c});
        }
        return true;
    }

    // A reference: the caller's query must outlive this object.
    const SqlQuery& query_;
    LineLimits limits_;
    // Begins with " AND" when not empty, so it must follow a WHERE condition.
    std::string where_;
    // Values for where_'s placeholders, in order; not changed after the constructor.
    std::vector<std::string> params_;
    std::size_t sinceParam_ = 0;   // 1-based place in params_; 0: open
    std::size_t beforeParam_ = 0;
};

}  // namespace

// Order matters, as the first rule with a matching fragment names the kind: "no answer" during an
// erase is "link", not "erase". Fragments must be lower case, since both users lower the message
// before they compare.
const std::vector<FailureKindRule>& failureKindRules() {
    // The program's own messages (bootloader, unit work, identity checks).
    static const std::vector<FailureKindRule> rules = {
        {"stopped", {"stopped by"}},
        {"ledger", {"not in the ledger", "cannot ask the ledger", "record line could not"}},
        {"link",
         {"no answer", "garbled", "driver status", "gone or refuses", "synchronisation",
          "cannot send", "no clean answer", "did not come back", "cannot open the converter",
          "not found as", "answers differ", "cannot be reached"}},
        {"verify", {"verify", "read differently"}},
        {"erase", {"erase"}},
        {"write", {"block at", "partly written"}},
        {"identity",
         {"serial", "unique id", "identity", "processor", "eeprom", "description", "ft232r"}},
        {"refusal",
         {"protection", "refus", "image", "outside the flash", "past the end", "calibration",
          "nack", "product"}},
    };
    return rules;
}

// The C++ twin of the CASE in failures(). It lowers A to Z alone, independent of the locale, and
// leaves other bytes as they are.
std::string failureKindOf(const std::string& error) {
    std::string lower = error;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (const FailureKindRule& rule : failureKindRules()) {
        for (const char* fragment : rule.fragments) {
            if (lower.find(fragment) != std::string::npos)
                return rule.kind;
        }
    }
    return "other";
}

// Negative when toDate is the earlier one; 2024-02-28 to 2024-03-01 gives 2, over the leap day.
int daysBetween(const std::string& fromDate, const std::string& toDate) {
    return static_cast<int>(civilDay(toDate) - civilDay(fromDate));
}

long long civilDay(const std::string& date) {
    // Days from 1970-01-01 of a proleptic Gregorian YYYY-MM-DD (H. Hinnant's
    // days_from_civil).
    long long y = std::atoll(date.substr(0, 4).c_str());
    const unsigned m = static_cast<unsigned>(std::atoi(date.substr(5, 2).c_str()));
    const unsigned d = static_cast<unsigned>(std::atoi(date.substr(8, 2).c_str()));
    // January and February count to the year before, so that a leap day falls at the year's end.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round towards zero.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of a year that starts on 1 March. For m > 2 the -3 is added as unsigned and wraps to the
    // right month: March gives 0, so 1 March is day 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 2024-03-01 has era 5, yoe 24 and doe 8760 + 6 = 8766: 730485 + 8766 - 719468 = 19783.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Clears the figures first, since the queries append to their lists. After false they may be
// partly filled and must not be used.
bool queryLineFigures(const SqlQuery& query, const LinePeriod& period, const LineLimits& limits,
                      LineFigures* figures, std::string* error) {
    *figures = LineFigures{};
    return FigureQueries(query, period, limits).all(figures, error);
}

}  // namespace flash
