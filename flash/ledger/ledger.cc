/*
 * Keeps the production ledger in one SQL database, SQLite or PostgreSQL, behind the Ledger
 * interface. Opening picks the connection and brings its schema up to date before the object is
 * handed out. Public calls take one mutex for the one connection; writes then go through a shared
 * retry loop, which runs a body of statements in a transaction and repeats the whole body after a
 * conflict. Storing a run also updates the instrument with its serial, and the serial numbering
 * looks at those instruments as well as its own table, so a unit seen under a serial blocks that
 * number. Errors are returned as text, most of them naming the ledger.
 */
#include "flash/ledger/ledger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "flash/ledger/ledger_sql.h"
#include "flash/link/serial_text.h"
#include "ledger_host.h"

namespace flash {

namespace {

// How long transactions that meet a conflict (two benches at one row) are
// tried again before the caller is told.
constexpr int kConflictDeadlineMs = 30000;
// Gaps a pattern's numbering may hold (serials set by hand) before giving up.
constexpr int kSerialProbes = 100000;

// Version 1: the runs, their files and the instruments; version 2 added the
// serial allocations; version 3 the indexes of the line's figures (each one
// covers a figure's query, so that the store reads the index alone, in the
// order its grouping wants); version 4 the serials' states, the patterns'
// locks and each run's writer. Each step takes the schema one version on.
struct Migration {
    // The schema version the store has once the statements have run. A step whose number is at or
    // below the stored version is skipped.
    int to;
    std::vector<std::string> statements;
};

// Only the id column's definition comes from the connection; the other statements are common to
// both stores. Existing ledgers never run this again, so a schema change belongs in a new
// migration: an edit here would give new ledgers tables that older ones lack.
std::vector<std::string> schemaV1(const SqlConnection& db) {
    // Later statements lean on these keys: the upsert in seeInstrument needs the primary key on
    // instruments.serial, and run_files refers to runs, so a run's row must go in before its
    // files.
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

// The steps run in the order listed and must ascend. The last one has to equal
// kLedgerSchemaVersion: a step to 5 with the constant still at 4 would migrate a ledger that the
// next open then refuses as too new.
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
        // What became of each serial handed out (older ones: allocated for
        // good), and one row per pattern that allocation locks.
        {4,
         {"ALTER TABLE serials ADD COLUMN state TEXT NOT NULL DEFAULT 'allocated'",
          "ALTER TABLE serials ADD COLUMN reason TEXT NOT NULL DEFAULT ''",
          "CREATE TABLE serial_patterns (pattern TEXT PRIMARY KEY)",
          // The process that wrote a run, for a pending row whose process ended.
          "ALTER TABLE runs ADD COLUMN writer TEXT NOT NULL DEFAULT ''"}},
    };
    return steps;
}

// The field table's column names (run_record.h), never outside text.
std::string joinedColumns(const std::vector<std::string>& columns) {
    // Names cannot be bound as parameters, so they go into the statement's text as they are; that
    // is why they may come from the fixed table only.
    std::string text;
    for (const std::string& c : columns) text += (text.empty() ? "" : ", ") + c;
    return text;
}

// $from, $from+1, ... for count bound parameters.
std::string placeholders(std::size_t count, std::size_t from) {
    // A count of 3 from 1 gives "$1, $2, $3"; a count of 0 gives empty text.
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += (i != 0 ? ", $" : "$") + std::to_string(from + i);
    return text;
}

// Empty text gives 0, which prepareSchema relies on to notice a version table without rows. Base 0
// would read a leading zero as octal, so this suits the plain integers that max() returns and not
// text typed by a user.
unsigned long long number(const std::string& text) {
    return std::strtoull(text.c_str(), nullptr, 0);
}

// A valid pattern's {n} replaced by the number.
std::string patternSerial(const std::string& pattern, unsigned long long n) {
    // TX4180S{n} with 12 gives TX4180S12, without zero padding. The pattern must have passed
    // validSerialPattern: without a {n} the replace would throw.
    std::string serial = pattern;
    serial.replace(serial.find("{n}"), 3, std::to_string(n));
    return serial;
}

// The mutex is not recursive. Public methods, takeSerial and instruments lock it themselves; run,
// transact, freshSerial, prepareSchema, insertRun and seeInstrument expect it to be held. A method
// that already holds it must therefore not call one that locks.
class SqlLedger : public Ledger {
  public:
    // The object is not usable until prepare has succeeded, which is also what sets version_ to
    // the store's real version.
    SqlLedger(std::unique_ptr<SqlConnection> db, std::string where)
        : db_(std::move(db)), where_(std::move(where)) {}

    bool prepare(LedgerAccess access, std::string* error) {
        std::lock_guard<std::mutex> guard(mutex_);
        // A reader writes nothing: not even a transaction that would.
        if (access == LedgerAccess::Read)
            return prepareSchema(access, error) == SqlStatus::Ok;
        // Creation and all migration steps share this one transaction, so a failure halfway leaves
        // the store at the version it had.
        return transact(error, [&](std::string* why) { return prepareSchema(access, why); });
    }

    bool check(std::string* error) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // The version itself is thrown away: an answer shows that the connection works and that
        // the schema is there.
        std::vector<SqlRow> rows;
        return run("SELECT version FROM schema_version", {}, &rows, error) == SqlStatus::Ok;
    }

    bool append(const RunRecord& run, std::string* error) override {
        return appendAll({run}, error);
    }

    // Puts the run in before its outcome is known and returns the row's id for completeRun. The
    // process's tag goes with it, so that runs() can later tell a run still going on from one
    // whose process has ended.
    bool appendPending(const RunRecord& record, std::string* id, std::string* error) override {
        RunRecord pending = record;
        pending.pending = true;
        pending.ok = false;  // no identity bound until the result is in
        pending.writer = processTag();
        std::lock_guard<std::mutex> guard(mutex_);
        return transact(error, [&](std::string* why) { return insertRun(pending, why, id); });
    }

    // Changes only the result and the error of the row that appendPending made; its other columns
    // and its files stay as first stored. The instrument is updated in the same transaction, now
    // with a record that may bind the unique ID.
    bool completeRun(const std::string& id, const RunRecord& record, std::string* error) override {
        RunRecord done = record;
        done.pending = done.interrupted = false;
        // The text is checked before the lock and the transaction, since the check needs no
        // database. The lambda's own parameter of the same name hides this variable.
        std::string why;
        if (!checkRunText(done, &why)) {
            *error = where_ + ": the result cannot be kept: " + why;
            return false;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        return transact(error, [&](std::string* why) {
            SqlStatus s = run("UPDATE runs SET result = $1, error = $2 WHERE id = $3",
                              {done.ok ? "ok" : "failed", done.error, id}, nullptr, why);
            // The true marks this as a unit's own run, so it counts as the newest for its serial
            // whatever its time says.
            return s == SqlStatus::Ok ? seeInstrument(done, why, true) : s;
        });
    }

    bool appendAll(const std::vector<RunRecord>& runs, std::string* error) override {
        std::lock_guard<std::mutex> guard(mutex_);
        return transact(error, [&](std::string* why) {
            // The first run that fails ends the body, and transact rolls back those stored before
            // it.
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
        // The count is set to zero inside the body because a conflict runs the body again; outside
        // it, the runs of the abandoned attempt would be counted twice.
        return transact(error, [&](std::string* why) {
            *added = 0;
            for (const RunRecord& r : runs) {
                // The result is left out of the comparison so that a pending or interrupted row of
                // the same run is found too. An empty host on either side matches any bench. The
                // query sees rows inserted earlier in this transaction, which is how a run listed
                // twice in the input goes in once.
                std::vector<SqlRow> rows;
                SqlStatus s = run(
                    "SELECT id, result FROM runs WHERE time = $1 AND serial = $2 AND operation = $3"
                    " AND uid = $4 AND duration_ms = $5 AND bytes_written = $6"
                    " AND error = $7 AND (host = CAST($8 AS TEXT) OR host = ''"
                    " OR CAST($8 AS TEXT) = '')",
                    {r.time, r.serial, r.operation, r.uid, std::to_string(r.durationMs),
                     std::to_string(r.bytesWritten), r.error, r.host},
                    &rows, why);
                if (s != SqlStatus::Ok)
                    return s;
                const std::string result = runColumnValues(r)[resultColumn()];
                // Empty means that no unfinished row was found; if there are several, the last one
                // read is taken.
                std::string unfinished;  // a row of this run still without its result
                bool held = false;
                for (const SqlRow& row : rows) {
                    // One row with the same result is enough to leave the run out, even when an
                    // unfinished row matches as well.
                    held = held || row[1] == result;
                    if (row[1] == "pending" || row[1] == "interrupted")
                        unfinished = row[0];
                }
                if (held)
                    continue;
                if (!unfinished.empty() && !r.pending) {
                    // Only the result needs writing: the query above already required the error
                    // and the other compared columns to be equal.
                    s = run("UPDATE runs SET result = $1 WHERE id = $2", {result, unfinished},
                            nullptr, why);
                    // Without the third argument the run counts as history, so an old import
                    // cannot displace a newer unique ID or last seen time.
                    if (s == SqlStatus::Ok && bindsIdentity(r))
                        s = seeInstrument(r, why);
                } else {
                    s = insertRun(r, why);
                }
                ++*added;
                if (s != SqlStatus::Ok)
                    return s;
            }
            return SqlStatus::Ok;
        });
    }

    bool allocateSerial(const std::string& pattern, std::uint64_t first, const std::string& host,
                        std::string* serial, std::string* error) override {
        return takeSerial(pattern, first, host, SerialState::Allocated, serial, error);
    }

    bool reserveSerial(const std::string& pattern, std::uint64_t first, const std::string& host,
                       std::string* serial, std::string* error) override {
        return takeSerial(pattern, first, host, SerialState::Reserved, serial, error);
    }

    // Records how a reserved serial's naming ended. A state of Released makes the number available
    // again to takeSerial and previewSerials; in any other state it stays taken.
    bool settleSerial(const std::string& serial, SerialState state, const std::string& reason,
                      std::string* error) override {
        std::lock_guard<std::mutex> guard(mutex_);
        return transact(error, [&](std::string* why) {
            return run("UPDATE serials SET state = $1, reason = $2 WHERE serial = $3",
                       {serialStateName(state), reason, serial}, nullptr, why);
        });
    }

    // Follows the same order as takeSerial but takes no pattern lock and writes nothing. With 3
    // and 7 released, 9 the highest number and a count of 4, it lists 3, 7, 10 and 11, provided
    // that first is at most 3 and that 10 and 11 are unused.
    bool previewSerials(const std::string& pattern, std::uint64_t first, std::size_t count,
                        std::vector<std::string>* serials, std::string* error) override {
        if (!validSerialPattern(pattern, error))
            return false;
        std::lock_guard<std::mutex> guard(mutex_);
        serials->clear();
        std::vector<SqlRow> released;
        if (run("SELECT serial FROM serials WHERE pattern = $1 AND state = 'released'"
                " AND number >= $2 ORDER BY number",
                {pattern, std::to_string(first)}, &released, error) != SqlStatus::Ok)
            return false;
        for (std::size_t i = 0; i < released.size() && serials->size() < count; ++i)
            serials->push_back(released[i][0]);
        // n carries on from one serial to the next. Nothing is stored in between, so without the
        // increment freshSerial would return the same number each time.
        unsigned long long n = first;
        while (serials->size() < count) {
            if (freshSerial(pattern, &n, error) != SqlStatus::Ok)
                return false;
            serials->push_back(patternSerial(pattern, n++));
        }
        return true;
    }

    // Reads the runs and their files with two queries over the same filter and joins them in
    // memory by run id, which avoids one query per run.
    bool runs(const RunFilter& filter, std::vector<RunRecord>* out, std::string* error) override {
        // The WHERE clause from fixed pieces; the values are bound.
        std::string where = " WHERE 1 = 1";
        std::vector<std::string> params;
        // The value is pushed first, so the list's size is its parameter number. With only uid and
        // since set, the clause becomes " WHERE 1 = 1 AND uid = $1 AND time >= $2". The leading 1
        // = 1 lets each piece start with AND.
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
        if (run("SELECT id, " + readColumns() + " FROM runs" + where +
                    " ORDER BY time, id",
                params, &rows, error) != SqlStatus::Ok)
            return false;
        std::vector<SqlRow> files;
        // The same clause and the same parameters serve inside the subquery, since the numbering
        // starts at $1 again in each statement.
        if (run("SELECT run_id, " + joinedColumns(fileColumns()) +
                    " FROM run_files WHERE run_id IN (SELECT id FROM runs" + where +
                    ") ORDER BY run_id, position",
                params, &files, error) != SqlStatus::Ok)
            return false;
        std::map<std::string, std::size_t> byId;
        out->clear();
        for (SqlRow& row : rows) {
            RunRecord r;
            // The id is not one of the run columns, so it is taken off before runFromColumns reads
            // the rest by position.
            const std::string id = row[0];
            row.erase(row.begin());
            if (!runFromColumns(row, &r, error))
                return false;
            bool known = false;
            // A row is called interrupted only when its writer's state could be determined and it
            // is not running. The order matters: known is set by the call to its left. The change
            // is made in the returned record only; the row stays pending.
            if (r.pending && !r.interrupted && !processRunning(r.writer, &known) && known)
                r.interrupted = true;
            byId[id] = out->size();
            out->push_back(r);
        }
        // The two queries are not in one transaction, so a run stored by another process in
        // between may have files here but no entry in byId; those files are passed over.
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
        // The several queries behind the figures run in one read transaction, so that runs stored
        // meanwhile by other benches do not make the figures disagree with each other.
        if (run(db_->beginRead(), {}, nullptr, error) != SqlStatus::Ok)
            return false;
        const SqlQuery query = [this](const std::string& sql, const std::vector<std::string>& params,
                                      std::vector<SqlRow>* rows, std::string* why) {
            return run(sql, params, rows, why) == SqlStatus::Ok;
        };
        const bool done = queryLineFigures(query, period, limits, out, error);
        // The outcome of ending the transaction goes to a separate string, so that it cannot
        // overwrite the reason queryLineFigures gave. Since nothing was written, it does not
        // change the result either.
        std::string ignored;
        run(done ? "COMMIT" : "ROLLBACK", {}, nullptr, &ignored);
        return done;
    }

    bool instrumentBySerial(const std::string& serial, Instrument* out, bool* found,
                            std::string* error) override {
        // No lock is taken here: instruments takes it, and locking twice would deadlock. The
        // serial is the table's primary key, so the list holds one entry at most.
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

    // Read without the lock, since where_ does not change after construction.
    const std::string& where() const override { return where_; }

  private:
    // Every statement goes through here. A null rows means that the caller wants no result. Only
    // Failed gets the ledger's name put before its text; a Conflict is left alone because transact
    // tries again, or writes its own message when it gives up.
    SqlStatus run(const std::string& sql, const std::vector<std::string>& params,
                  std::vector<SqlRow>* rows, std::string* error) {
        std::vector<SqlRow> ignored;
        const SqlStatus s = db_->exec(sql, params, rows != nullptr ? rows : &ignored, error);
        if (s == SqlStatus::Failed)
            *error = where_ + ": " + *error;
        return s;
    }

    // body inside a transaction; a conflict (two benches at one row) runs it
    // again from the start, after a pause that grows, for as long as
    // kConflictDeadlineMs allows.
    bool transact(std::string* error, const std::function<SqlStatus(std::string*)>& body) {
        const auto start = std::chrono::steady_clock::now();
        // Seeded from the thread and the clock, so that writers who collided are unlikely to pause
        // equally long and collide again.
        std::minstd_rand jitter(static_cast<unsigned>(
            std::hash<std::thread::id>()(std::this_thread::get_id()) ^ start.time_since_epoch().count()));
        for (int attempt = 0;; ++attempt) {
            if (run(db_->beginWrite(), {}, nullptr, error) != SqlStatus::Ok)
                return false;
            // The body may run several times, so it must set its outputs afresh and do nothing
            // outside the database that a rollback could not take back.
            SqlStatus s = body(error);
            if (s == SqlStatus::Ok) {
                s = run("COMMIT", {}, nullptr, error);
                if (s == SqlStatus::Ok)
                    return true;
            }
            // Reached when the body or the commit did not succeed. The rollback's own message is
            // dropped so that error keeps the real cause.
            std::string ignored;
            run("ROLLBACK", {}, nullptr, &ignored);
            if (s != SqlStatus::Conflict)
                return false;
            // The time is looked at between attempts only, so an attempt already under way may end
            // after the deadline.
            const auto waited = std::chrono::steady_clock::now() - start;
            if (waited > std::chrono::milliseconds(kConflictDeadlineMs)) {
                *error = where_ + ": gave up after " + std::to_string(attempt + 1) +
                         " conflicting writes in " + std::to_string(kConflictDeadlineMs / 1000) +
                         " s";
                return false;
            }
            // The pause is 1 ms after the first attempt, 1 to 8 ms after the fourth, and 1 to 100
            // ms from the eighth on. Capping the shift at 7 keeps it from overflowing when there
            // are many attempts.
            const int ceiling = std::min(100, 1 << std::min(attempt, 7));
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + jitter() % ceiling));
        }
    }

    // The serial of a pattern allocation would hand out next: the lowest
    // released one, else the first number past the pattern's highest (and
    // *n) that no instrument or allocation has. Taken in the state asked,
    // under the pattern's row lock, so that benches allocating at once wait
    // for each other instead of colliding.
    bool takeSerial(const std::string& pattern, std::uint64_t first, const std::string& host,
                    SerialState state, std::string* serial, std::string* error) {
        if (!validSerialPattern(pattern, error))
            return false;
        std::lock_guard<std::mutex> guard(mutex_);
        return transact(error, [&](std::string* why) {
            // The row has to exist before it can be locked. A pattern's first use inserts it;
            // later uses leave it as it is.
            SqlStatus s = run(std::string("INSERT INTO serial_patterns (pattern) VALUES ($1)") +
                                  " ON CONFLICT (pattern) DO NOTHING",
                              {pattern}, nullptr, why);
            std::vector<SqlRow> rows;
            // The lock is held until the transaction ends, and the numbers are read only after it.
            // A second bench that waited here then sees what the first one took.
            if (s == SqlStatus::Ok)
                s = run(std::string("SELECT pattern FROM serial_patterns WHERE pattern = $1") +
                            db_->forUpdate(),
                        {pattern}, &rows, why);
            if (s == SqlStatus::Ok)
                s = run("SELECT serial FROM serials WHERE pattern = $1 AND state = 'released'"
                        " AND number >= $2 ORDER BY number LIMIT 1",
                        {pattern, std::to_string(first)}, &rows, why);
            if (s != SqlStatus::Ok)
                return s;
            const std::string now = utcTime(std::time(nullptr));
            // A released serial keeps its row, pattern and number; only its state, reason, time
            // and host are written over. Released numbers below first are passed by.
            if (!rows.empty()) {
                *serial = rows[0][0];
                return run("UPDATE serials SET state = $1, reason = '', allocated = $2, host = $3"
                           " WHERE serial = $4",
                           {serialStateName(state), now, host, *serial}, nullptr, why);
            }
            unsigned long long n = first;
            if ((s = freshSerial(pattern, &n, why)) != SqlStatus::Ok)
                return s;
            *serial = patternSerial(pattern, n);
            // The row goes in within the transaction that found the number free, so the number is
            // taken once this commits. The unique keys on the serial and on pattern with number
            // refuse a double.
            return run("INSERT INTO serials (serial, pattern, number, allocated, host, state,"
                       " reason) VALUES ($1, $2, $3, $4, $5, $6, '')",
                       {*serial, pattern, std::to_string(n), now, host, serialStateName(state)},
                       nullptr, why);
        });
    }

    // From *n on (and past the pattern's highest allocation), the first
    // number whose serial no instrument and no allocation has.
    SqlStatus freshSerial(const std::string& pattern, unsigned long long* n, std::string* error) {
        std::vector<SqlRow> rows;
        SqlStatus s =
            run("SELECT max(number) FROM serials WHERE pattern = $1", {pattern}, &rows, error);
        if (s != SqlStatus::Ok)
            return s;
        // The highest number counts in every state, so void ones are not handed out again. With a
        // highest of 104, a first of 100 starts at 105 and a first of 200 stays at 200. When the
        // pattern has no allocations yet, max() yields an empty value and *n is kept.
        if (!rows.empty() && !rows[0][0].empty() && number(rows[0][0]) + 1 > *n)
            *n = number(rows[0][0]) + 1;
        // Skip what is already in use: serials set by hand, imported history.
        for (int probe = 0;; ++probe, ++*n) {
            // Bounds the search: after kSerialProbes numbers in a row that are taken, the call
            // fails rather than going on without end.
            if (probe == kSerialProbes) {
                *error = "no free serial of " + pattern + " within " +
                         std::to_string(kSerialProbes) + " numbers";
                return SqlStatus::Failed;
            }
            const std::string serial = patternSerial(pattern, *n);
            // The serials are searched by their full text and not by pattern, because two patterns
            // can make the same one: A{n} with 12 and A1{n} with 2 both give A12.
            s = run("SELECT 1 FROM instruments WHERE serial = $1"
                    " UNION ALL SELECT 1 FROM serials WHERE serial = $1",
                    {serial}, &rows, error);
            if (s != SqlStatus::Ok)
                return s;
            if (rows.empty())
                return SqlStatus::Ok;
        }
    }

    // Finds the store's version, creates the first schema where allowed, and applies the missing
    // steps. It begins from the database each time, so transact may run it again after a conflict.
    SqlStatus prepareSchema(LedgerAccess access, std::string* error) {
        SqlStatus s = SqlStatus::Ok;
        // The lock comes before the look for the version table. Otherwise two benches opening a
        // new store at once could both find it empty and both create the tables. Empty lock text
        // means that the store has no such statement to run.
        if (access != LedgerAccess::Read && *db_->schemaLock() != '\0' &&
            (s = run(db_->schemaLock(), {}, nullptr, error)) != SqlStatus::Ok)
            return s;
        std::vector<SqlRow> rows;
        if ((s = run(db_->tableExists(), {"schema_version"}, &rows, error)) != SqlStatus::Ok)
            return s;
        int version = 0;
        if (rows.empty()) {
            // A database of something else is not taken over.
            std::vector<SqlRow> tables;
            if ((s = run(db_->tableNames(), {}, &tables, error)) != SqlStatus::Ok)
                return s;
            std::string names;
            bool runs = false;
            for (const SqlRow& t : tables) {
                names += (names.empty() ? "" : ", ") + t[0];
                runs = runs || t[0] == "runs";
            }
            // Where the store is meant to be the ledger's own, any table at all marks it as
            // foreign. Elsewhere other tables may stay, and only one called runs, which schemaV1
            // would clash with, stops the opening.
            if (runs || (db_->ownsStore() && !tables.empty())) {
                *error = where_ + " is not a ledger (it has tables " + names +
                         ": another program's database, not 4180flash's)";
                return SqlStatus::Failed;
            }
            if (access != LedgerAccess::Create) {
                *error = where_ + " is not a ledger (it holds no 4180flash ledger yet; write, "
                                  "station, name, ledger import and ledger allocate make one)";
                return SqlStatus::Failed;
            }
            for (const std::string& statement : schemaV1(*db_)) {
                if ((s = run(statement, {}, nullptr, error)) != SqlStatus::Ok)
                    return s;
            }
            // A new store starts at version 1 and takes the same steps below as an old one, so
            // both end with the same schema.
            version = 1;
        } else {
            if ((s = run("SELECT max(version) FROM schema_version", {}, &rows, error)) !=
                SqlStatus::Ok)
                return s;
            // max() over a table without rows still returns one row with no value, which number
            // turns into 0; the check below then refuses it.
            version = rows.empty() ? 0 : static_cast<int>(number(rows[0][0]));
            if (version < 1) {
                *error = where_ + ": the schema version table is empty";
                return SqlStatus::Failed;
            }
            // A newer schema may have rules that this program does not know, so it is refused for
            // reading as well as for writing.
            if (version > kLedgerSchemaVersion) {
                *error = where_ + ": the ledger's schema is version " + std::to_string(version) +
                         ", newer than this 4180flash knows (" +
                         std::to_string(kLedgerSchemaVersion) + "); use a newer 4180flash";
                return SqlStatus::Failed;
            }
        }
        version_ = version;
        // A reader takes an older schema as it is (what it lacks reads as
        // empty); the next writer migrates it.
        if (access == LedgerAccess::Read)
            return SqlStatus::Ok;
        // A store at version 2 skips the first step and runs those to 3 and 4. The version is
        // written after each step.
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
        version_ = version;
        return SqlStatus::Ok;
    }

    // Stores one run, its files and its instrument; it must be called inside a transaction, since
    // a failure partway leaves the earlier rows for the caller to roll back. The id is returned
    // only when asked for.
    SqlStatus insertRun(const RunRecord& r, std::string* error, std::string* id = nullptr) {
        // Checked here, once for both stores, so that each refuses alike.
        std::string why;
        if (!checkRunText(r, &why)) {
            *error = where_ + ": the run of " + displayText(r.serial) + " at " +
                     displayText(r.time) + " cannot be kept: " + why;
            return SqlStatus::Failed;
        }
        std::vector<SqlRow> rows;
        // The names and the values are matched by position, so runColumns and runColumnValues must
        // keep the same order.
        SqlStatus s = run("INSERT INTO runs (" + joinedColumns(runColumns()) + ") VALUES (" +
                              placeholders(runColumns().size(), 1) + ") RETURNING id",
                          runColumnValues(r), &rows, error);
        if (s != SqlStatus::Ok)
            return s;
        if (rows.empty()) {
            *error = where_ + ": the new run got no id";
            return SqlStatus::Failed;
        }
        if (id != nullptr)
            *id = rows[0][0];
        for (std::size_t i = 0; i < r.files.size(); ++i) {
            // The run's id and the file's position come first, as in the column list. The position
            // counts from 0, and runs() reads the files back in that order.
            std::vector<std::string> values = {rows[0][0], std::to_string(i)};
            for (std::string& v : fileColumnValues(r, i)) values.push_back(std::move(v));
            s = run("INSERT INTO run_files (run_id, position, " + joinedColumns(fileColumns()) +
                        ") VALUES (" + placeholders(values.size(), 1) + ")",
                    values, nullptr, error);
            if (s != SqlStatus::Ok)
                return s;
        }
        // A run that goes in as pending is a unit's own at the bench and so sets last seen at
        // once; others count as history.
        return seeInstrument(r, error, r.pending);
    }

    // The run's serial seen. A unit's own run (inLedgerOrder) is the
    // newest the ledger knows, whatever the bench's clock says: it sets last
    // seen and, when it binds, the unique ID, so that a run stamped in the
    // future (a clock ahead, an old import) cannot hold the serial for good.
    // Runs imported or appended as history keep their times' order: first
    // and last seen hold for runs out of order too. A run that does not bind
    // the serial to a processor (bindsIdentity: a refused write, an identity
    // read, a run still pending) keeps the one known.
    SqlStatus seeInstrument(const RunRecord& r, std::string* error, bool inLedgerOrder = false) {
        // A run without a serial belongs to no instrument, so there is nothing to update.
        if (r.serial.empty())
            return SqlStatus::Ok;
        // In history order, a run of 2 January leaves the last seen time and unique ID of 5
        // January alone, but may still move first seen back. Equal times let the run stored later
        // win. Both texts are fixed, so no input reaches the statement this way.
        const char* later = inLedgerOrder ? "1 = 1" : "excluded.last_seen >= instruments.last_seen";
        // On insert, the run's time is both first and last seen. On conflict, excluded is the row
        // that was to go in, and every CASE sees the stored row as it was before the update, so
        // the unique ID is judged by the old last seen time. An empty unique ID never replaces a
        // known one.
        return run(
            std::string("INSERT INTO instruments (serial, uid, first_seen, last_seen)"
                        " VALUES ($1, $2, $3, $3) ON CONFLICT (serial) DO UPDATE SET"
                        " uid = CASE WHEN excluded.uid <> '' AND ") +
                later +
                " THEN excluded.uid ELSE instruments.uid END,"
                " first_seen = CASE WHEN excluded.first_seen < instruments.first_seen"
                " THEN excluded.first_seen ELSE instruments.first_seen END,"
                " last_seen = CASE WHEN " +
                later + " THEN excluded.last_seen ELSE instruments.last_seen END",
            {r.serial, bindsIdentity(r) ? r.uid : std::string(), r.time}, nullptr, error);
    }

    bool instruments(const char* column, const std::string& value, std::vector<Instrument>* out,
                     std::string* error) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<SqlRow> rows;
        // The column's name is put into the text, not bound, so callers must pass a fixed name;
        // the two here pass "serial" and "uid".
        if (run(std::string("SELECT serial, uid, first_seen, last_seen FROM instruments WHERE ") +
                    column + " = $1 ORDER BY last_seen DESC, serial",
                {value}, &rows, error) != SqlStatus::Ok)
            return false;
        out->clear();
        // The selected columns are in the order of Instrument's fields, which this initialization
        // depends on.
        for (const SqlRow& row : rows) out->push_back({row[0], row[1], row[2], row[3]});
        return true;
    }

    // The run columns to read: those that this ledger's schema lacks (an
    // older one, opened to read) read as empty.
    std::string readColumns() const {
        std::string text;
        for (const std::string& column : runColumns()) {
            const bool missing = column == "writer" && version_ < 4;
            text += (text.empty() ? "" : ", ") + (missing ? "'' AS " + column : column);
        }
        return text;
    }

    std::unique_ptr<SqlConnection> db_;
    // The name the ledger was opened by; it is put before the error texts.
    std::string where_;
    // The schema version found or reached by prepareSchema; readColumns goes by it.
    int version_ = kLedgerSchemaVersion;
    std::mutex mutex_;  // one statement at a time on the one connection
};

// Compares with fixed ASCII ranges, so the locale has no say and letters with accents are refused.
bool alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// These names are what the serials table stores. The query for 'released' and the default
// 'allocated' in the migration spell them out too, so changing one here would lose touch with rows
// already stored.
const char* serialStateName(SerialState state) {
    switch (state) {
        case SerialState::Allocated:
            return "allocated";
        case SerialState::Reserved:
            return "reserved";
        case SerialState::Named:
            return "named";
        case SerialState::Released:
            return "released";
        case SerialState::Void:
            return "void";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

bool isPostgresUri(const std::string& where) {
    // Tests for a prefix at the very start, and case counts. openLedger takes whatever does not
    // match as the path of an SQLite file.
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

bool validSerialPattern(const std::string& pattern, std::string* error) {
    // A second {n} is looked for after the first, since patternSerial fills in only one. A bare
    // {n} is valid.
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
// Guards waitNotice, which may be set by one thread while another one waits for the ledger.
std::mutex noticeMutex;
std::function<void(const std::string&)> waitNotice;
}  // namespace

// An empty function brings back the standard error output. Since a notice runs under the same
// mutex, the old one is no longer running once this returns, and what it refers to may then be
// destroyed.
void setLedgerWaitNotice(std::function<void(const std::string&)> notice) {
    std::lock_guard<std::mutex> guard(noticeMutex);
    waitNotice = std::move(notice);
}

// The notice is called with the mutex held, so it must not call this function or
// setLedgerWaitNotice itself: that would deadlock.
void ledgerWaitNotice(const std::string& text) {
    std::lock_guard<std::mutex> guard(noticeMutex);
    if (waitNotice)
        waitNotice(text);
    else
        std::fprintf(stderr, "4180flash: %s\n", text.c_str());
}

std::unique_ptr<Ledger> openLedger(const std::string& where, std::string* error,
                                   LedgerAccess access, int answerTimeoutS) {
    if (where.empty()) {
        *error = "no ledger named";
        return nullptr;
    }
    // The answer timeout goes to the server connection only. For a file, just Create may make a
    // new one, and just Read opens it read-only.
    std::unique_ptr<SqlConnection> db =
        isPostgresUri(where)
            ? openPostgres(where, error, answerTimeoutS)
            : openSqlite(where, error, access != LedgerAccess::Create, access == LedgerAccess::Read);
    if (!db)
        return nullptr;
    auto ledger = std::make_unique<SqlLedger>(std::move(db), where);
    // When the schema cannot be used, the ledger object goes out of scope here and its connection
    // with it, so a caller never gets one that is half prepared.
    if (!ledger->prepare(access, error))
        return nullptr;
    return ledger;
}

std::unique_ptr<Ledger> openLedgerToRead(const std::string& where, std::string* error) {
    return openLedger(where, error, LedgerAccess::Read);
}

}  // namespace flash
