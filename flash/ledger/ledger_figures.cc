// The line's figures in SQL that SQLite and PostgreSQL both run as written:
// CASE, count, sum, min, max, substr, lower, LIKE, LIMIT and one join. Each
// query reads one of the figures' indexes (schema version 3) in the order
// its grouping wants. Sums and counts come back and are divided and ranked
// here, so that neither store's decimal formatting nor collation matters.
#include "flash/ledger/ledger_figures.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "flash/ledger/ledger_sql.h"

namespace flash {

namespace {

std::uint64_t count(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::uint64_t mean(std::uint64_t sum, std::uint64_t n) {
    return n == 0 ? 0 : (sum + n / 2) / n;
}

// The rank of the 95th percentile among n sorted values, from 1 (nearest
// rank: the smallest value that at least 95 % of them do not exceed).
std::uint64_t p95Rank(std::uint64_t n) {
    return (95 * n + 99) / 100;
}

const char* kPassed = "CASE WHEN result = 'ok' THEN 1 ELSE 0 END";
const char* kPassedMs = "CASE WHEN result = 'ok' THEN duration_ms ELSE 0 END";

class FigureQueries {
  public:
    FigureQueries(const SqlQuery& query, const LinePeriod& period, const LineLimits& limits)
        : query_(query), period_(period), limits_(limits) {
        if (!period.since.empty()) {
            params_.push_back(period.since);
            where_ += " AND time >= $" + std::to_string(params_.size());
        }
        if (!period.before.empty()) {
            params_.push_back(period.before);
            where_ += " AND time < $" + std::to_string(params_.size());
        }
    }

    bool all(LineFigures* f, std::string* error) {
        return span(f, error) && hours(f, error) && durations(f, error) && units(f, error) &&
               failures(f, error) && images(f, error) && others(f, error);
    }

  private:
    // The period's write runs.
    std::string writes() const { return " FROM runs WHERE operation = 'write'" + where_; }

    bool rows(const std::string& sql, std::vector<SqlRow>* out, std::string* error,
              const std::vector<std::string>& extra = {}) {
        std::vector<std::string> params = params_;
        params.insert(params.end(), extra.begin(), extra.end());
        return query_(sql, params, out, error);
    }

    // The next parameter's place after the period's and `extra` ones.
    std::string param(std::size_t extra) const {
        return "$" + std::to_string(params_.size() + extra);
    }

    bool span(LineFigures* f, std::string* error) {
        std::vector<SqlRow> r;
        if (!rows("SELECT min(time), max(time)" + writes(), &r, error))
            return false;
        f->firstRun = r[0][0];
        f->lastRun = r[0][1];
        return true;
    }

    // Runs per clock hour and bench, in one pass: units a day (or an hour,
    // for data within two days), the period's totals as their sums, and each
    // bench's throughput over the hours it passed a unit in.
    bool hours(LineFigures* f, std::string* error) {
        std::vector<SqlRow> r;
        if (!rows("SELECT substr(time, 1, 13), host, sum(" + std::string(kPassed) + "), count(*), sum(" +
                      kPassedMs + ")" + writes() + " GROUP BY substr(time, 1, 13), host",
                  &r, error))
            return false;
        f->hourly = f->firstRun.size() >= 10 && f->lastRun.size() >= 10 &&
                    daysBetween(f->firstRun.substr(0, 10), f->lastRun.substr(0, 10)) <= 1;
        std::map<std::string, BucketFigures> buckets;
        std::map<std::string, ThroughputFigures> benches;
        std::map<std::string, std::uint64_t> benchMs;
        for (const SqlRow& row : r) {
            const std::uint64_t passed = count(row[2]), runs = count(row[3]);
            BucketFigures& b = buckets[row[0].substr(0, f->hourly ? 13 : 10)];
            b.passed += passed;
            b.failed += runs - passed;
            f->totals.runs += runs;
            f->totals.passed += passed;
            if (passed == 0)
                continue;
            ThroughputFigures& t = benches[row[1]];
            t.host = row[1];
            ++t.hours;
            t.passed += passed;
            t.bestHour = std::max(t.bestHour, passed);
            benchMs[row[1]] += count(row[4]);
        }
        f->totals.failed = f->totals.runs - f->totals.passed;
        f->bucketsTotal = buckets.size();
        // The latest are kept when there are more than can be drawn.
        std::size_t skip = buckets.size() > limits_.buckets ? buckets.size() - limits_.buckets : 0;
        for (auto& b : buckets) {
            if (skip > 0) {
                --skip;
                continue;
            }
            b.second.bucket = b.first;
            f->buckets.push_back(b.second);
        }
        for (auto& t : benches) {
            t.second.meanMs = mean(benchMs[t.first], t.second.passed);
            f->throughput.push_back(t.second);
        }
        std::sort(f->throughput.begin(), f->throughput.end(),
                  [](const ThroughputFigures& a, const ThroughputFigures& b) {
                      return a.passed != b.passed ? a.passed > b.passed : a.host < b.host;
                  });
        f->benchesTotal = f->throughput.size();
        if (f->throughput.size() > limits_.groups)
            f->throughput.resize(limits_.groups);
        return true;
    }

    // The passed runs' times as counts per bench and duration (the store
    // reads them in that order from its index): the means and the 95th
    // percentiles, of the period and of each bench, exactly; and the same
    // per operator.
    bool durations(LineFigures* f, std::string* error) {
        std::map<std::uint64_t, std::uint64_t> all;
        if (!groupDurations("host", &f->benches, &all, error) ||
            !groupDurations("operator", &f->operators, nullptr, error))
            return false;
        std::uint64_t n = 0;
        f->meanMs = meanOf(all, &n);
        f->p95Ms = p95Of(all, n);
        return true;
    }

    // One group column's table from its passed runs' duration counts and its
    // failures; *all (when given) gets every passed run's duration count.
    bool groupDurations(const std::string& column, GroupList* out,
                        std::map<std::uint64_t, std::uint64_t>* all, std::string* error) {
        std::vector<SqlRow> r;
        if (!rows("SELECT " + column + ", duration_ms, count(*)" + writes() +
                      " AND result = 'ok' GROUP BY " + column + ", duration_ms",
                  &r, error))
            return false;
        std::map<std::string, std::map<std::uint64_t, std::uint64_t>> perGroup;
        for (const SqlRow& row : r) {
            const std::uint64_t ms = count(row[1]), n = count(row[2]);
            perGroup[row[0]][ms] += n;
            if (all != nullptr)
                (*all)[ms] += n;
        }
        std::vector<SqlRow> failed;
        if (!rows("SELECT " + column + ", count(*)" + writes() + " AND result <> 'ok' GROUP BY " +
                      column,
                  &failed, error))
            return false;
        std::map<std::string, GroupFigures> groups;
        for (const auto& group : perGroup) {
            GroupFigures& g = groups[group.first];
            g.key = group.first;
            g.meanMs = meanOf(group.second, &g.counts.passed);
            g.p95Ms = p95Of(group.second, g.counts.passed);
        }
        for (const SqlRow& row : failed) {
            GroupFigures& g = groups[row[0]];
            g.key = row[0];
            g.counts.failed = count(row[1]);
        }
        std::vector<GroupFigures> list;
        for (auto& group : groups) {
            group.second.counts.runs = group.second.counts.passed + group.second.counts.failed;
            list.push_back(group.second);
        }
        cut(std::move(list), out);
        return true;
    }

    // Per unit: in the period, written, and reworked (a failed write and a
    // later one); over the whole ledger to the period's end, the first
    // write, which passed when no failure came before the unit's first pass.
    bool units(LineFigures* f, std::string* error) {
        // Its own parameters: $1 the period's start ("" when open), $2 its end.
        std::vector<std::string> params = {period_.since};
        std::string beforeBound;
        if (!period_.before.empty()) {
            params.push_back(period_.before);
            beforeBound = " AND time < $2";
        }
        const std::string since = "$1";
        std::vector<SqlRow> r;
        if (!query_("SELECT sum(in_period), sum(CASE WHEN first_failed < last_write THEN 1 ELSE 0 END),"
                    " sum(CASE WHEN first_write >= " + since + " THEN 1 ELSE 0 END),"
                    " sum(CASE WHEN first_write >= " + since +
                        " AND first_passed = first_write THEN 1 ELSE 0 END)"
                        " FROM (SELECT min(time) AS first_write,"
                        " min(CASE WHEN result = 'ok' THEN time END) AS first_passed,"
                        " max(CASE WHEN time >= " + since + " THEN 1 ELSE 0 END) AS in_period,"
                        " min(CASE WHEN result <> 'ok' AND time >= " + since +
                        " THEN time END) AS first_failed,"
                        " max(time) AS last_write FROM runs WHERE operation = 'write'"
                        " AND serial <> ''" + beforeBound + " GROUP BY serial) AS per_unit",
                    params, &r, error))
            return false;
        f->units = count(r[0][0]);
        f->reworked = count(r[0][1]);
        f->firstWrites = count(r[0][2]);
        f->firstPassed = count(r[0][3]);
        return true;
    }

    bool failures(LineFigures* f, std::string* error) {
        // The kinds: a CASE from the rules, their fragments bound.
        std::string kindCase = "CASE";
        std::vector<std::string> fragments;
        for (const FailureKindRule& rule : failureKindRules()) {
            kindCase += " WHEN";
            for (std::size_t i = 0; i < rule.fragments.size(); ++i) {
                fragments.push_back(std::string("%") + rule.fragments[i] + "%");
                kindCase += std::string(i == 0 ? "" : " OR") + " lower(error) LIKE " +
                            param(fragments.size());
            }
            fragments.push_back(rule.kind);
            kindCase += " THEN CAST(" + param(fragments.size()) + " AS TEXT)";
        }
        kindCase += " ELSE 'other' END";
        std::vector<SqlRow> r;
        if (!rows("SELECT kind, count(*) FROM (SELECT " + kindCase + " AS kind" + writes() +
                      " AND result <> 'ok') AS failed GROUP BY kind",
                  &r, error, fragments))
            return false;
        // Ranked here, ties by their bytes: the stores' collations differ.
        byCount(&r);
        for (const SqlRow& row : r) f->kinds.push_back({row[0], count(row[1])});

        if (!rows("SELECT error, count(*)" + writes() + " AND result <> 'ok' GROUP BY error", &r,
                  error))
            return false;
        byCount(&r);
        f->reasonsTotal = r.size();
        for (std::size_t i = 0; i < r.size() && i < limits_.reasons; ++i)
            f->reasons.push_back({failureKindOf(r[i][0]), r[i][0], count(r[i][1])});

        if (!rows("SELECT time, serial, uid, host, operator, error" + writes() +
                      " AND result <> 'ok' ORDER BY time DESC, id DESC LIMIT " +
                      std::to_string(limits_.failures),
                  &r, error))
            return false;
        for (const SqlRow& row : r)
            f->lastFailures.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
        return true;
    }

    // Per image: a run's image is its first load file, known by the SHA-256
    // of the file as read. Read from the files' index in image order, each
    // run found by its key.
    bool images(LineFigures* f, std::string* error) {
        std::vector<SqlRow> r;
        if (!rows("SELECT input_sha256, count(*), sum(" + std::string(kPassed) + "), sum(" +
                      kPassedMs + ") FROM run_files CROSS JOIN runs WHERE runs.id = run_files.run_id"
                      " AND run_files.position = 0 AND operation = 'write'" + where_ +
                      " GROUP BY input_sha256",
                  &r, error))
            return false;
        cut(groupsOf(r), &f->images);
        // Each listed image's name: its latest run's file name.
        for (GroupFigures& g : f->images.rows) {
            if (!query_("SELECT path FROM run_files WHERE position = 0 AND input_sha256 = $1"
                        " ORDER BY run_id DESC LIMIT 1",
                        {g.key}, &r, error))
                return false;
            g.label = r.empty() ? "" : r[0][0];
        }
        return true;
    }

    bool others(LineFigures* f, std::string* error) {
        std::vector<SqlRow> r;
        if (!rows(std::string("SELECT operation, count(*), sum(") + kPassed +
                      ") FROM runs WHERE operation <> 'write'" + where_ +
                      " GROUP BY operation",
                  &r, error))
            return false;
        std::sort(r.begin(), r.end());
        for (const SqlRow& row : r) {
            RunCounts c;
            c.runs = count(row[1]);
            c.passed = count(row[2]);
            c.failed = c.runs - c.passed;
            f->otherOperations.push_back({row[0], c});
        }
        return true;
    }

    // Rows of (text, count), the highest count first, ties by the text's bytes.
    static void byCount(std::vector<SqlRow>* r) {
        std::sort(r->begin(), r->end(), [](const SqlRow& a, const SqlRow& b) {
            const std::uint64_t x = count(a[1]), y = count(b[1]);
            return x != y ? x > y : a[0] < b[0];
        });
    }

    // Rows of (key, runs, passed, passed runs' milliseconds) as groups.
    static std::vector<GroupFigures> groupsOf(const std::vector<SqlRow>& r) {
        std::vector<GroupFigures> list;
        for (const SqlRow& row : r) {
            GroupFigures g;
            g.key = row[0];
            g.counts.runs = count(row[1]);
            g.counts.passed = count(row[2]);
            g.counts.failed = g.counts.runs - g.counts.passed;
            g.meanMs = mean(count(row[3]), g.counts.passed);
            list.push_back(g);
        }
        return list;
    }

    // The groups with the most runs first (ties by key), cut to the limit.
    void cut(std::vector<GroupFigures> list, GroupList* out) const {
        std::sort(list.begin(), list.end(), [](const GroupFigures& a, const GroupFigures& b) {
            return a.counts.runs != b.counts.runs ? a.counts.runs > b.counts.runs : a.key < b.key;
        });
        out->total = list.size();
        if (list.size() > limits_.groups)
            list.resize(limits_.groups);
        out->rows = std::move(list);
    }

    // The mean of a duration histogram; *n its count.
    static std::uint64_t meanOf(const std::map<std::uint64_t, std::uint64_t>& histogram,
                                std::uint64_t* n) {
        std::uint64_t sum = 0;
        *n = 0;
        for (const auto& bin : histogram) {
            sum += bin.first * bin.second;
            *n += bin.second;
        }
        return mean(sum, *n);
    }

    static std::uint64_t p95Of(const std::map<std::uint64_t, std::uint64_t>& histogram,
                               std::uint64_t n) {
        const std::uint64_t rank = p95Rank(n);
        std::uint64_t seen = 0;
        for (const auto& bin : histogram) {
            seen += bin.second;
            if (seen >= rank)
                return bin.first;
        }
        return 0;
    }

    const SqlQuery& query_;
    LinePeriod period_;
    LineLimits limits_;
    std::string where_;
    std::vector<std::string> params_;
};

}  // namespace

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

int daysBetween(const std::string& fromDate, const std::string& toDate) {
    return static_cast<int>(civilDay(toDate) - civilDay(fromDate));
}

long long civilDay(const std::string& date) {
    // Days from 1970-01-01 of a proleptic Gregorian YYYY-MM-DD (H. Hinnant's
    // days_from_civil).
    long long y = std::atoll(date.substr(0, 4).c_str());
    const unsigned m = static_cast<unsigned>(std::atoi(date.substr(5, 2).c_str()));
    const unsigned d = static_cast<unsigned>(std::atoi(date.substr(8, 2).c_str()));
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool queryLineFigures(const SqlQuery& query, const LinePeriod& period, const LineLimits& limits,
                      LineFigures* figures, std::string* error) {
    *figures = LineFigures{};
    return FigureQueries(query, period, limits).all(figures, error);
}

}  // namespace flash
