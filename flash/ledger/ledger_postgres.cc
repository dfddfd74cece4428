// The ledger's PostgreSQL store, for many benches: libpq, text parameters
// bound by PQexecParams. The password comes only from libpq's own sources
// (PGPASSWORD, the password file), never from the command line.
#include <libpq-fe.h>

#include <cstring>

#include "flash/ledger/ledger_sql.h"

namespace flash {

namespace {

// What the server's SQLSTATE says: try again or give up.
SqlStatus statusOf(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state != nullptr &&
        (std::strcmp(state, "23505") == 0 ||   // unique_violation
         std::strcmp(state, "40001") == 0 ||   // serialization_failure
         std::strcmp(state, "40P01") == 0))    // deadlock_detected
        return SqlStatus::Conflict;
    return SqlStatus::Failed;
}

// libpq's messages on one line: they go into table rows and record lines.
std::string trimmed(const char* text) {
    std::string s;
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) {
        const bool blank = *c == '\n' || *c == '\t' || *c == ' ';
        if (!blank)
            s.push_back(*c);
        else if (!s.empty() && s.back() != ' ')
            s.push_back(' ');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class PostgresConnection : public SqlConnection {
  public:
    explicit PostgresConnection(PGconn* db) : db_(db) {}
    ~PostgresConnection() override { PQfinish(db_); }

    SqlStatus exec(const std::string& sql, const std::vector<std::string>& params,
                   std::vector<SqlRow>* rows, std::string* error) override {
        rows->clear();
        // A connection lost between statements (server restarted) is made
        // again once, outside a transaction only: inside one, the work is lost
        // and the caller's transaction must fail.
        if (PQstatus(db_) != CONNECTION_OK && PQtransactionStatus(db_) != PQTRANS_INTRANS)
            PQreset(db_);
        if (PQstatus(db_) != CONNECTION_OK) {
            *error = "the server cannot be reached: " + trimmed(PQerrorMessage(db_));
            return SqlStatus::Failed;
        }
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        PGresult* result = PQexecParams(db_, sql.c_str(), static_cast<int>(values.size()),
                                        nullptr, values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const SqlStatus s = result != nullptr ? statusOf(result) : SqlStatus::Failed;
            *error = trimmed(result != nullptr ? PQresultErrorMessage(result) : nullptr);
            if (error->empty())
                *error = trimmed(PQerrorMessage(db_));
            if (PQstatus(db_) != CONNECTION_OK)
                *error = "the server cannot be reached: " + *error;
            PQclear(result);
            return s;
        }
        const int count = PQntuples(result);
        const int columns = PQnfields(result);
        for (int r = 0; r < count; ++r) {
            SqlRow row;
            for (int c = 0; c < columns; ++c)
                row.emplace_back(PQgetvalue(result, r, c),
                                 static_cast<std::size_t>(PQgetlength(result, r, c)));
            rows->push_back(std::move(row));
        }
        PQclear(result);
        return SqlStatus::Ok;
    }

    const char* beginWrite() const override { return "BEGIN"; }
    const char* beginRead() const override {
        return "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
    }
    const char* idColumn() const override { return "BIGSERIAL PRIMARY KEY"; }
    // Two benches that meet a fresh database create its schema one after the other.
    const char* schemaLock() const override { return "SELECT pg_advisory_xact_lock(41804180)"; }
    const char* tableExists() const override {
        return "SELECT 1 FROM information_schema.tables"
               " WHERE table_schema = current_schema() AND table_name = $1";
    }

  private:
    PGconn* db_;
};

void noticeIgnored(void*, const char*) {}

}  // namespace

std::unique_ptr<SqlConnection> openPostgres(const std::string& uri, std::string* error) {
    char* parseError = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &parseError);
    if (options == nullptr) {
        *error = "ledger " + uri + ": " +
                 trimmed(parseError != nullptr ? parseError : "not a connection URI");
        PQfreemem(parseError);
        return nullptr;
    }
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && *o->val != '\0')
            password = true;
    }
    PQconninfoFree(options);
    if (password) {
        // The URI itself is not repeated: it holds the secret.
        *error =
            "the ledger URI holds a password; give it in PGPASSFILE (~/.pgpass) or PGPASSWORD "
            "instead, never on the command line";
        return nullptr;
    }
    PGconn* db = PQconnectdb(uri.c_str());
    if (PQstatus(db) != CONNECTION_OK) {
        *error = "ledger " + uri + ": cannot connect: " + trimmed(PQerrorMessage(db));
        PQfinish(db);
        return nullptr;
    }
    // CREATE TABLE IF ... notices and the like are not for the bench's screen.
    PQsetNoticeProcessor(db, noticeIgnored, nullptr);
    return std::make_unique<PostgresConnection>(db);
}

}  // namespace flash
