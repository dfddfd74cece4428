// The ledger's PostgreSQL store, for many benches: libpq, text parameters
// bound by PQexecParams. The password comes only from libpq's own sources
// (PGPASSWORD, the password file), never from the command line.
#include <libpq-fe.h>

#include <poll.h>

#include <chrono>
#include <cstring>

#include "flash/ledger/ledger.h"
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
    PostgresConnection(PGconn* db, std::string uri, int answerTimeoutS)
        : db_(db), shown_(std::move(uri)), answerTimeoutS_(answerTimeoutS) {}
    ~PostgresConnection() override { PQfinish(db_); }

    SqlStatus exec(const std::string& sql, const std::vector<std::string>& params,
                   std::vector<SqlRow>* rows, std::string* error) override {
        rows->clear();
        // A connection lost between statements (server restarted) is made
        // again once, outside a transaction only: inside one, the work is lost
        // and the caller's transaction must fail.
        // The server ends a lost connection's transaction itself.
        if (lost_ && sql == "ROLLBACK")
            return SqlStatus::Ok;
        if ((lost_ || PQstatus(db_) != CONNECTION_OK) &&
            PQtransactionStatus(db_) != PQTRANS_INTRANS) {
            PQreset(db_);
            lost_ = false;
        }
        if (PQstatus(db_) != CONNECTION_OK) {
            *error = "the server cannot be reached: " + trimmed(PQerrorMessage(db_));
            return SqlStatus::Failed;
        }
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        PGresult* result = nullptr;
        if (!sendAndWait(sql, values, &result, error))
            return SqlStatus::Failed;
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
    const char* forUpdate() const override { return " FOR UPDATE"; }
    const char* tableNames() const override {
        return "SELECT table_name FROM information_schema.tables"
               " WHERE table_schema = current_schema() ORDER BY table_name";
    }
    // A database on a server may hold other programs' tables beside the ledger's.
    bool ownsStore() const override { return false; }
    const char* tableExists() const override {
        return "SELECT 1 FROM information_schema.tables"
               " WHERE table_schema = current_schema() AND table_name = $1";
    }

  private:
    // The statement sent, and its result awaited up to the answer time-out
    // (a server that stopped answering: SIGSTOP, a lost network), with a
    // word on the screen once a second has passed. A statement that gets no
    // answer in time leaves the connection for lost: the next statement
    // outside a transaction makes it again.
    bool sendAndWait(const std::string& sql, const std::vector<const char*>& values,
                     PGresult** result, std::string* error) {
        if (!PQsendQueryParams(db_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0)) {
            *error = "the server cannot be reached: " + trimmed(PQerrorMessage(db_));
            return false;
        }
        const auto start = std::chrono::steady_clock::now();
        bool told = false;
        for (;;) {
            if (!PQconsumeInput(db_)) {
                *error = "the server cannot be reached: " + trimmed(PQerrorMessage(db_));
                return false;
            }
            if (!PQisBusy(db_))
                break;
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
            if (waited >= answerTimeoutS_ * 1000LL) {
                *error = "the ledger did not answer in " + std::to_string(answerTimeoutS_) +
                         " s (--ledger-timeout)";
                // The connection is given up: the next statement makes it
                // again (with the connect time-out).
                lost_ = true;
                return false;
            }
            if (!told && waited >= 1000) {
                ledgerWaitNotice("waiting for the ledger " + shown_ + " to answer (up to " +
                                 std::to_string(answerTimeoutS_) + " s)");
                told = true;
            }
            pollfd fd = {PQsocket(db_), POLLIN, 0};
            const long long slice = told ? 1000 : 1000 - waited;
            (void)poll(&fd, 1, static_cast<int>(slice > 0 ? slice : 1));
        }
        // Every result of the statement; the last one tells.
        for (PGresult* next; (next = PQgetResult(db_)) != nullptr;) {
            PQclear(*result);
            *result = next;
        }
        return true;
    }

    PGconn* db_;
    const std::string shown_;  // the URI as the bench named it
    const int answerTimeoutS_;
    bool lost_ = false;
};

void noticeIgnored(void*, const char*) {}

// The connect time-out in force for uri, for the message.
std::string connectTimeoutOf(const std::string& uri) {
    std::string seconds = std::to_string(kLedgerConnectTimeoutS);
    if (PQconninfoOption* options = PQconninfoParse(uri.c_str(), nullptr)) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr && *o->val)
                seconds = o->val;
        }
        PQconninfoFree(options);
    }
    return seconds;
}

}  // namespace

std::unique_ptr<SqlConnection> openPostgres(const std::string& uri, std::string* error,
                                            int answerTimeoutS) {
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
    // A server that does not answer the connection (stopped, unreachable)
    // fails it in kLedgerConnectTimeoutS, unless the URI names its own
    // connect_timeout (which, given later, wins).
    const std::string seconds = std::to_string(kLedgerConnectTimeoutS);
    const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* const values[] = {seconds.c_str(), uri.c_str(), nullptr};
    PGconn* db = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(db) != CONNECTION_OK) {
        const std::string why = trimmed(PQerrorMessage(db));
        *error = "ledger " + uri + ": cannot connect: " +
                 (why.find("timeout") != std::string::npos
                      ? "the ledger did not answer in " + connectTimeoutOf(uri) + " s (" + why + ")"
                      : why);
        PQfinish(db);
        return nullptr;
    }
    // CREATE TABLE IF ... notices and the like are not for the bench's screen.
    PQsetNoticeProcessor(db, noticeIgnored, nullptr);
    return std::make_unique<PostgresConnection>(db, uri, answerTimeoutS);
}

}  // namespace flash
