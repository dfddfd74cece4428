// What the ledger needs of a database: statements with bound parameters
// ($1, $2, ... in the text) and rows of text back. One implementation per
// store (ledger_sqlite.cc, ledger_postgres.cc); the ledger's SQL is written
// once, over this, in ledger.cc.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flash/ledger/ledger_figures.h"

namespace flash {

using SqlRow = std::vector<std::string>;  // a NULL reads as ""

enum class SqlStatus {
    Ok,
    Conflict,  // a unique constraint or a serialization failure: try again
    Failed,
};

class SqlConnection {
  public:
    virtual ~SqlConnection() = default;
    // The parameters are always bound, never put into the text.
    virtual SqlStatus exec(const std::string& sql, const std::vector<std::string>& params,
                           std::vector<SqlRow>* rows, std::string* error) = 0;

    // The dialect's few differences.
    virtual const char* beginWrite() const = 0;  // a transaction that will write
    // A transaction that reads one snapshot: queries in it agree.
    virtual const char* beginRead() const = 0;
    virtual const char* idColumn() const = 0;    // an integer key the store assigns
    // Holds schema creation to one connection at a time; "" where beginWrite does.
    virtual const char* schemaLock() const = 0;
    // After a SELECT: lock the rows read until the transaction ends ("" where
    // beginWrite has locked the whole store already).
    virtual const char* forUpdate() const = 0;
    // One row when the table $1 exists.
    virtual const char* tableExists() const = 0;
    // Every table's name, one a row.
    virtual const char* tableNames() const = 0;
    // Whether the store is the ledger's alone (a file): then any table of
    // another program's means it is no ledger.
    virtual bool ownsStore() const = 0;
};

// A statement run on a store, its status folded: false with the reason.
using SqlQuery = std::function<bool(const std::string& sql, const std::vector<std::string>& params,
                                    std::vector<SqlRow>* rows, std::string* error)>;

// The line's figures over a period, every one an aggregate in SQL
// (ledger_figures.cc); query runs the statements.
bool queryLineFigures(const SqlQuery& query, const LinePeriod& period, const LineLimits& limits,
                      LineFigures* figures, std::string* error);

// The SQLite file at path, created when missing unless existing (a
// missing one is refused), read-only with readOnly.
std::unique_ptr<SqlConnection> openSqlite(const std::string& path, std::string* error,
                                          bool existing = false, bool readOnly = false);
// The PostgreSQL server of a libpq URI that holds no password; a statement
// without an answer in answerTimeoutS seconds fails.
std::unique_ptr<SqlConnection> openPostgres(const std::string& uri, std::string* error,
                                            int answerTimeoutS);

// Tells the bench what the ledger is waiting for (a statement without an
// answer for a second): a line on standard error unless the program
// chose otherwise (setLedgerWaitNotice, ledger.h).
void ledgerWaitNotice(const std::string& text);

}  // namespace flash
