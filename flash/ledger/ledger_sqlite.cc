// The ledger's SQLite store: one file on the bench, shared by every
// 4180flash process there (WAL: readers never wait for the writer; writers
// wait their turn up to the busy timeout).
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

#include "flash/ledger/ledger_sql.h"

namespace flash {

namespace {

// How long a writer waits for another process's transaction.
constexpr int kBusyTimeoutMs = 30000;
constexpr int kOpenRetryMs = 20;

class SqliteConnection : public SqlConnection {
  public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override { sqlite3_close_v2(db_); }

    SqlStatus exec(const std::string& sql, const std::vector<std::string>& params,
                   std::vector<SqlRow>* rows, std::string* error) override {
        rows->clear();
        // ?NNN binds by number as $NNN does for the server; the statements
        // are the program's own text, with no $ of their own.
        std::string text = sql;
        for (char& c : text) {
            if (c == '$')
                c = '?';
        }
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size() + 1),
                                    &statement, nullptr);
        if (rc != SQLITE_OK)
            return failed(rc, error);
        for (std::size_t i = 0; i < params.size(); ++i) {
            rc = sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].data(),
                                   static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
            if (rc != SQLITE_OK) {
                sqlite3_finalize(statement);
                return failed(rc, error);
            }
        }
        const int columns = sqlite3_column_count(statement);
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            SqlRow row;
            for (int c = 0; c < columns; ++c) {
                const auto* value =
                    reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                row.emplace_back(value != nullptr
                                     ? std::string(value, static_cast<std::size_t>(
                                                              sqlite3_column_bytes(statement, c)))
                                     : std::string());
            }
            rows->push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE)
            return failed(rc, error);
        return SqlStatus::Ok;
    }

    // IMMEDIATE takes the write lock at once, so that two processes never
    // both read and then both try to write.
    const char* beginWrite() const override { return "BEGIN IMMEDIATE"; }
    // In WAL mode a reader's snapshot is fixed at its first read.
    const char* beginRead() const override { return "BEGIN"; }
    const char* idColumn() const override { return "INTEGER PRIMARY KEY"; }
    const char* schemaLock() const override { return ""; }
    const char* forUpdate() const override { return ""; }
    const char* tableExists() const override {
        return "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1";
    }
    const char* tableNames() const override {
        return "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
               " ORDER BY name";
    }
    bool ownsStore() const override { return true; }

  private:
    SqlStatus failed(int rc, std::string* error) {
        *error = sqlite3_errmsg(db_);
        if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT)
            *error += " (not a usable ledger file; restore it from a backup)";
        return (rc & 0xFF) == SQLITE_CONSTRAINT ? SqlStatus::Conflict : SqlStatus::Failed;
    }

    sqlite3* db_;
};

// Why path cannot be a ledger before SQLite is asked, in the bench's words;
// empty when it may be one.
std::string pathProblem(const std::string& path, bool existing) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path at(path);
    if (!fs::exists(at, ec)) {
        if (existing)
            return path + ": no ledger there (write, station, name, ledger import and ledger "
                          "allocate make one; the other commands only use one)";
        const fs::path folder = at.parent_path();
        if (!folder.empty() && !fs::is_directory(folder, ec))
            return path + ": cannot make the ledger: the folder " + folder.string() +
                   " does not exist";
        return "";
    }
    if (fs::is_directory(at, ec))
        return path + ": is a folder, not a ledger file";
    // A record file named in its place: say what takes it.
    char head[16] = {};
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        const std::size_t n = std::fread(head, 1, sizeof head - 1, f);
        std::fclose(f);
        std::size_t i = 0;
        while (i < n && (head[i] == ' ' || head[i] == '\n' || head[i] == '\r' || head[i] == '\t'))
            ++i;
        if (i < n && head[i] == '{')
            return path + " is a record file (JSON lines), not a ledger: '4180flash --ledger "
                          "LEDGER ledger import " +
                   path + "' takes its runs into one";
    }
    return "";
}

}  // namespace

std::unique_ptr<SqlConnection> openSqlite(const std::string& path, std::string* error,
                                          bool existing, bool readOnly) {
    if (const std::string problem = pathProblem(path, existing || readOnly); !problem.empty()) {
        *error = problem;
        return nullptr;
    }
    sqlite3* db = nullptr;
    const int flags = (readOnly ? SQLITE_OPEN_READONLY
                                : SQLITE_OPEN_READWRITE | (existing ? 0 : SQLITE_OPEN_CREATE)) |
                      SQLITE_OPEN_FULLMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        *error = path + ": cannot open the ledger: " +
                 (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    auto connection = std::make_unique<SqliteConnection>(db);
    // The first statement reads the file: a file that is no database fails here.
    std::vector<SqlRow> rows;
    std::string why;
    if (readOnly) {
        // Read as it is: no journal mode set, nothing written, and not
        // checked whole (on a large ledger that takes longer than the
        // reading; a damaged page still fails the statement that reads it).
        if (connection->exec("SELECT count(*) FROM sqlite_master", {}, &rows, &why) !=
            SqlStatus::Ok) {
            *error = path + ": " + why;
            return nullptr;
        }
        rows = {{"ok"}};
    } else if (connection->exec("SELECT count(*), sum(name = 'schema_version') FROM sqlite_master",
                                {}, &rows, &why) != SqlStatus::Ok) {
        *error = path + ": " + why;
        return nullptr;
    } else if (!rows.empty() && rows[0][0] != "0" && rows[0][1] != "1") {
        // Another program's database: left as it is (its journal mode
        // too), for the ledger's check to refuse.
        if (connection->exec("PRAGMA quick_check", {}, &rows, &why) != SqlStatus::Ok) {
            *error = path + ": " + why;
            return nullptr;
        }
    } else {
        // Turning a new file to WAL takes its exclusive lock, and SQLite says
        // "database is locked" at once, without the busy handler, while
        // another process opens the same new file: tried again up to the
        // busy timeout.
        SqlStatus wal = SqlStatus::Failed;
        for (int waited = 0;; waited += kOpenRetryMs) {
            wal = connection->exec("PRAGMA journal_mode = WAL", {}, &rows, &why);
            if (wal == SqlStatus::Ok || (sqlite3_errcode(db) & 0xFF) != SQLITE_BUSY ||
                waited >= kBusyTimeoutMs)
                break;
            sqlite3_sleep(kOpenRetryMs);
        }
        if (wal != SqlStatus::Ok ||
            connection->exec("PRAGMA foreign_keys = ON", {}, &rows, &why) != SqlStatus::Ok ||
            connection->exec("PRAGMA quick_check", {}, &rows, &why) != SqlStatus::Ok) {
            *error = path + ": " + why;
            return nullptr;
        }
    }
    if (rows.empty() || rows[0][0] != "ok") {
        *error = path + ": the ledger file is damaged (" +
                 (rows.empty() ? std::string("no answer") : rows[0][0]) +
                 "); restore it from a backup";
        return nullptr;
    }
    return connection;
}

}  // namespace flash
