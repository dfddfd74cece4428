#include "flash/ledger/ledger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>

#include "flash/ledger/ledger_sql.h"

namespace flash {

namespace {

// Transactions that meet a conflict (two benches at one serial) run again.
constexpr int kAttempts = 20;
// Gaps a pattern's numbering may hold (serials set by hand) before giving up.
constexpr int kSerialProbes = 100000;

// Version 1: the runs, their files and the instruments; version 2 added the
// serial allocations; version 3 the indexes of the line's figures (each one
// covers a figure's query, so that the store reads the index alone, in the
// order its grouping wants). Each step takes the schema one version on.
struct Migration {
    int to;
    std::vector<std::string> statements;
};

std::vector<std::string> schemaV1(const SqlConnection& db) {
    return {
        "CREATE TABLE schema_version (version INTEGER NOT NULL)",
        std::string("CREATE TABLE runs (id ") + db.idColumn() +
            ", time TEXT NOT NULL, host TEXT NOT NULL, operator TEXT NOT NULL,"
            " tool_version TEXT NOT NULL, serial TEXT NOT NULL, description TEXT NOT NULL,"
            " uid TEXT NOT NULL, product TEXT NOT NULL, bootloader TEXT NOT NULL,"
            " operation TEXT NOT NULL, text_stamped TEXT NOT NULL, bytes_written BIGINT NOT NULL,"
            " erase TEXT NOT NULL, verify TEXT NOT NULL, duration_ms BIGINT NOT NULL,"
            " result TEXT NOT NULL, error TEXT NOT NULL)",
        "CREATE INDEX runs_time ON runs (time)",
        "CREATE INDEX runs_serial ON runs (serial)",
        "CREATE INDEX runs_uid ON runs (uid)",
        "CREATE TABLE run_files (run_id BIGINT NOT NULL REFERENCES runs (id),"
        " position INTEGER NOT NULL, path TEXT NOT NULL, input_sha256 TEXT NOT NULL,"
        " stamped_sha256 TEXT NOT NULL, PRIMARY KEY (run_id, position))",
        "CREATE TABLE instruments (serial TEXT PRIMARY KEY, uid TEXT NOT NULL,"
        " first_seen TEXT NOT NULL, last_seen TEXT NOT NULL)",
        "CREATE INDEX instruments_uid ON instruments (uid)",
        "INSERT INTO schema_version (version) VALUES (1)",
    };
}

const std::vector<Migration>& migrations() {
    static const std::vector<Migration> steps = {
        {2,
         {"CREATE TABLE serials (serial TEXT PRIMARY KEY, pattern TEXT NOT NULL,"
          " number BIGINT NOT NULL, allocated TEXT NOT NULL, host TEXT NOT NULL,"
          " UNIQUE (pattern, number))"}},
        {3,
         {"CREATE INDEX runs_line_time ON runs (operation, time, result, duration_ms, host)",
          "CREATE INDEX runs_line_duration ON runs (operation, result, host, duration_ms, time)",
          "CREATE INDEX runs_line_unit ON runs (operation, serial, time, result)",
          "CREATE INDEX runs_line_operator ON runs (operation, operator, result, duration_ms, time)",
          "CREATE INDEX run_files_image ON run_files (position, input_sha256, run_id)"}},
    };
    return steps;
}

// The field table's column names (run_record.h), never outside text.
std::string joinedColumns(const std::vector<std::string>& columns) {
    std::string text;
    for (const std::string& c : columns) text += (text.empty() ? "" : ", ") + c;
    return text;
}

// $from, $from+1, ... for count bound parameters.
std::string placeholders(std::size_t count, std::size_t from) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += (i != 0 ? ", $" : "$") + std::to_string(from + i);
    return text;
}

unsigned long long number(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 0);
}

// Splits a valid pattern around its {n}.
void splitPattern(const std::string& pattern, std::string* prefix, std::string* suffix) {
    const std::size_t at = pattern.find("{n}");
    *prefix = pattern.substr(0, at);
    *suffix = pattern.substr(at + 3);
}

class SqlLedger : public Ledger {
  public:
    SqlLedger(std::unique_ptr<SqlConnection> db, std::string where)
        : db_(std::move(db)), where_(std::move(where)) {}

    bool prepare(std::string* error) {
        std::lock_guard<std::mutex> guard(mutex_);
        return transact(error, [&](std::string* why) { return prepareSchema(why); });
    }

    bool check(std::string* error) override {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<SqlRow> rows;
        return run("SELECT version FROM schema_version", {}, &rows, error) == SqlStatus::Ok;
    }

    bool append(const RunRecord& run, std::string* error) override {
        return appendAll({run}, error);
    }

    bool appendAll(const std::vector<RunRecord>& runs, std::string* error) override {
        std::lock_guard<std::mutex> guard(mutex_);
        return transact(error, [&](std::string* why) {
            for (const RunRecord& r : runs) {
                const SqlStatus s = insertRun(r, why);
                if (s != SqlStatus::Ok)
                    return s;
            }
            return SqlStatus::Ok;
        });
    }

    bool importAll(const std::vector<RunRecord>& runs, std::size_t* added,
                   std::string* error) override {
        std::lock_guard<std::mutex> guard(mutex_);
        return transact(error, [&](std::string* why) {
            *added = 0;
            for (const RunRecord& r : runs) {
                std::vector<SqlRow> rows;
                SqlStatus s = run(
                    "SELECT 1 FROM runs WHERE time = $1 AND serial = $2 AND operation = $3"
                    " AND uid = $4 AND duration_ms = $5 AND bytes_written = $6 AND result = $7"
                    " AND error = $8 AND (host = CAST($9 AS TEXT) OR host = ''"
                    " OR CAST($9 AS TEXT) = '')",
                    {r.time, r.serial, r.operation, r.uid, std::to_string(r.durationMs),
                     std::to_string(r.bytesWritten), r.ok ? "ok" : "failed", r.error, r.host},
                    &rows, why);
                if (s == SqlStatus::Ok && rows.empty()) {
                    s = insertRun(r, why);
                    ++*added;
                }
                if (s != SqlStatus::Ok)
                    return s;
            }
            return SqlStatus::Ok;
        });
    }

    bool allocateSerial(const std::string& pattern, std::uint64_t first, const std::string& host,
                        std::string* serial, std::string* error) override {
        if (!validSerialPattern(pattern, error))
            return false;
        std::string prefix, suffix;
        splitPattern(pattern, &prefix, &suffix);
        std::lock_guard<std::mutex> guard(mutex_);
        return transact(error, [&](std::string* why) {
            std::vector<SqlRow> rows;
            SqlStatus s = run("SELECT max(number) FROM serials WHERE pattern = $1", {pattern},
                              &rows, why);
            if (s != SqlStatus::Ok)
                return s;
            unsigned long long n = first;
            if (!rows.empty() && !rows[0][0].empty() && number(rows[0][0]) + 1 > n)
                n = number(rows[0][0]) + 1;
            // Skip what is already in use: serials set by hand, imported history.
            for (int probe = 0;; ++probe, ++n) {
                if (probe == kSerialProbes) {
                    *why = "no free serial of " + pattern + " within " +
                           std::to_string(kSerialProbes) + " numbers";
                    return SqlStatus::Failed;
                }
                *serial = prefix + std::to_string(n) + suffix;
                s = run("SELECT 1 FROM instruments WHERE serial = $1"
                        " UNION ALL SELECT 1 FROM serials WHERE serial = $1",
                        {*serial}, &rows, why);
                if (s != SqlStatus::Ok)
                    return s;
                if (rows.empty())
                    break;
            }
            return run("INSERT INTO serials (serial, pattern, number, allocated, host)"
                       " VALUES ($1, $2, $3, $4, $5)",
                       {*serial, pattern, std::to_string(n), utcTime(std::time(nullptr)), host},
                       nullptr, why);
        });
    }

    bool runs(const RunFilter& filter, std::vector<RunRecord>* out, std::string* error) override {
        // The WHERE clause from fixed pieces; the values are bound.
        std::string where = " WHERE 1 = 1";
        std::vector<std::string> params;
        const auto add = [&](const char* column, const char* op, const std::string& value) {
            if (value.empty())
                return;
            params.push_back(value);
            where += std::string(" AND ") + column + op + "$" + std::to_string(params.size());
        };
        add("serial", " = ", filter.serial);
        add("uid", " = ", filter.uid);
        add("time", " >= ", filter.since);

        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<SqlRow> rows;
        if (run("SELECT id, " + joinedColumns(runColumns()) + " FROM runs" + where +
                    " ORDER BY time, id",
                params, &rows, error) != SqlStatus::Ok)
            return false;
        std::vector<SqlRow> files;
        if (run("SELECT run_id, " + joinedColumns(fileColumns()) +
                    " FROM run_files WHERE run_id IN (SELECT id FROM runs" + where +
                    ") ORDER BY run_id, position",
                params, &files, error) != SqlStatus::Ok)
            return false;
        std::map<std::string, std::size_t> byId;
        out->clear();
        for (SqlRow& row : rows) {
            RunRecord r;
            const std::string id = row[0];
            row.erase(row.begin());
            if (!runFromColumns(row, &r, error))
                return false;
            byId[id] = out->size();
            out->push_back(r);
        }
        for (SqlRow& f : files) {
            const auto it = byId.find(f[0]);
            f.erase(f.begin());
            if (it != byId.end())
                addFileFromColumns(f, &(*out)[it->second]);
        }
        return true;
    }

    bool lineFigures(const LinePeriod& period, const LineLimits& limits, LineFigures* out,
                     std::string* error) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (run(db_->beginRead(), {}, nullptr, error) != SqlStatus::Ok)
            return false;
        const SqlQuery query = [this](const std::string& sql, const std::vector<std::string>& params,
                                      std::vector<SqlRow>* rows, std::string* why) {
            return run(sql, params, rows, why) == SqlStatus::Ok;
        };
        const bool done = queryLineFigures(query, period, limits, out, error);
        std::string ignored;
        run(done ? "COMMIT" : "ROLLBACK", {}, nullptr, &ignored);
        return done;
    }

    bool instrumentBySerial(const std::string& serial, Instrument* out, bool* found,
                            std::string* error) override {
        std::vector<Instrument> list;
        if (!instruments("serial", serial, &list, error))
            return false;
        *found = !list.empty();
        if (*found)
            *out = list[0];
        return true;
    }

    bool instrumentsByUid(const std::string& uid, std::vector<Instrument>* out,
                          std::string* error) override {
        return instruments("uid", uid, out, error);
    }

    const std::string& where() const override { return where_; }

  private:
    SqlStatus run(const std::string& sql, const std::vector<std::string>& params,
                  std::vector<SqlRow>* rows, std::string* error) {
        std::vector<SqlRow> ignored;
        const SqlStatus s = db_->exec(sql, params, rows != nullptr ? rows : &ignored, error);
        if (s == SqlStatus::Failed)
            *error = where_ + ": " + *error;
        return s;
    }

    // body inside a transaction; a conflict runs it again from the start.
    bool transact(std::string* error, const std::function<SqlStatus(std::string*)>& body) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (run(db_->beginWrite(), {}, nullptr, error) != SqlStatus::Ok)
                return false;
            SqlStatus s = body(error);
            if (s == SqlStatus::Ok) {
                s = run("COMMIT", {}, nullptr, error);
                if (s == SqlStatus::Ok)
                    return true;
            }
            std::string ignored;
            run("ROLLBACK", {}, nullptr, &ignored);
            if (s != SqlStatus::Conflict)
                return false;
        }
        *error = where_ + ": gave up after " + std::to_string(kAttempts) + " conflicting writes";
        return false;
    }

    SqlStatus prepareSchema(std::string* error) {
        SqlStatus s = SqlStatus::Ok;
        if (*db_->schemaLock() != '\0' &&
            (s = run(db_->schemaLock(), {}, nullptr, error)) != SqlStatus::Ok)
            return s;
        std::vector<SqlRow> rows;
        if ((s = run(db_->tableExists(), {"schema_version"}, &rows, error)) != SqlStatus::Ok)
            return s;
        int version = 0;
        if (rows.empty()) {
            // A database of something else is not taken over.
            if ((s = run(db_->tableExists(), {"runs"}, &rows, error)) != SqlStatus::Ok)
                return s;
            if (!rows.empty()) {
                *error = where_ + ": holds a table runs but no ledger schema; not a ledger";
                return SqlStatus::Failed;
            }
            for (const std::string& statement : schemaV1(*db_)) {
                if ((s = run(statement, {}, nullptr, error)) != SqlStatus::Ok)
                    return s;
            }
            version = 1;
        } else {
            if ((s = run("SELECT max(version) FROM schema_version", {}, &rows, error)) !=
                SqlStatus::Ok)
                return s;
            version = rows.empty() ? 0 : static_cast<int>(number(rows[0][0]));
            if (version < 1) {
                *error = where_ + ": the schema version table is empty";
                return SqlStatus::Failed;
            }
            if (version > kLedgerSchemaVersion) {
                *error = where_ + ": the ledger's schema is version " + std::to_string(version) +
                         ", newer than this 4180flash knows (" +
                         std::to_string(kLedgerSchemaVersion) + "); use a newer 4180flash";
                return SqlStatus::Failed;
            }
        }
        for (const Migration& step : migrations()) {
            if (step.to <= version)
                continue;
            for (const std::string& statement : step.statements) {
                if ((s = run(statement, {}, nullptr, error)) != SqlStatus::Ok)
                    return s;
            }
            if ((s = run("UPDATE schema_version SET version = $1", {std::to_string(step.to)},
                         nullptr, error)) != SqlStatus::Ok)
                return s;
            version = step.to;
        }
        return SqlStatus::Ok;
    }

    SqlStatus insertRun(const RunRecord& r, std::string* error) {
        std::vector<SqlRow> rows;
        SqlStatus s = run("INSERT INTO runs (" + joinedColumns(runColumns()) + ") VALUES (" +
                              placeholders(runColumns().size(), 1) + ") RETURNING id",
                          runColumnValues(r), &rows, error);
        if (s != SqlStatus::Ok)
            return s;
        if (rows.empty()) {
            *error = where_ + ": the new run got no id";
            return SqlStatus::Failed;
        }
        for (std::size_t i = 0; i < r.files.size(); ++i) {
            std::vector<std::string> values = {rows[0][0], std::to_string(i)};
            for (std::string& v : fileColumnValues(r, i)) values.push_back(std::move(v));
            s = run("INSERT INTO run_files (run_id, position, " + joinedColumns(fileColumns()) +
                        ") VALUES (" + placeholders(values.size(), 1) + ")",
                    values, nullptr, error);
            if (s != SqlStatus::Ok)
                return s;
        }
        if (r.serial.empty())
            return SqlStatus::Ok;
        // First and last seen hold for runs imported out of order too; a run
        // that does not bind the serial to a processor (bindsIdentity: a
        // refused write, an identity read) keeps the one known.
        return run(
            "INSERT INTO instruments (serial, uid, first_seen, last_seen) VALUES ($1, $2, $3, $3)"
            " ON CONFLICT (serial) DO UPDATE SET"
            " uid = CASE WHEN excluded.uid <> '' AND excluded.last_seen >= instruments.last_seen"
            " THEN excluded.uid ELSE instruments.uid END,"
            " first_seen = CASE WHEN excluded.first_seen < instruments.first_seen"
            " THEN excluded.first_seen ELSE instruments.first_seen END,"
            " last_seen = CASE WHEN excluded.last_seen > instruments.last_seen"
            " THEN excluded.last_seen ELSE instruments.last_seen END",
            {r.serial, bindsIdentity(r) ? r.uid : std::string(), r.time}, nullptr, error);
    }

    bool instruments(const char* column, const std::string& value, std::vector<Instrument>* out,
                     std::string* error) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<SqlRow> rows;
        if (run(std::string("SELECT serial, uid, first_seen, last_seen FROM instruments WHERE ") +
                    column + " = $1 ORDER BY last_seen DESC, serial",
                {value}, &rows, error) != SqlStatus::Ok)
            return false;
        out->clear();
        for (const SqlRow& row : rows) out->push_back({row[0], row[1], row[2], row[3]});
        return true;
    }

    std::unique_ptr<SqlConnection> db_;
    std::string where_;
    std::mutex mutex_;  // one statement at a time on the one connection
};

bool alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool isPostgresUri(const std::string& where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

bool validSerialPattern(const std::string& pattern, std::string* error) {
    const std::size_t at = pattern.find("{n}");
    bool good = at != std::string::npos && pattern.find("{n}", at + 3) == std::string::npos;
    for (std::size_t i = 0; good && i < pattern.size(); ++i) {
        if (i == at)
            i += 2;
        else
            good = alnum(pattern[i]);
    }
    if (!good)
        *error = "serial pattern '" + pattern +
                 "': letters and digits around exactly one {n}, such as TX4180S{n}";
    return good;
}

namespace {

std::unique_ptr<Ledger> openStore(const std::string& where, bool forReading, std::string* error) {
    if (where.empty()) {
        *error = "no ledger named";
        return nullptr;
    }
    std::unique_ptr<SqlConnection> db =
        isPostgresUri(where) ? openPostgres(where, error) : openSqlite(where, error, forReading);
    if (!db)
        return nullptr;
    auto ledger = std::make_unique<SqlLedger>(std::move(db), where);
    if (!ledger->prepare(error))
        return nullptr;
    return ledger;
}

}  // namespace

std::unique_ptr<Ledger> openLedger(const std::string& where, std::string* error) {
    return openStore(where, false, error);
}

std::unique_ptr<Ledger> openLedgerToRead(const std::string& where, std::string* error) {
    return openStore(where, true, error);
}

}  // namespace flash
