// A build without libpq: a postgresql:// ledger is refused with the reason.
#include "flash/ledger/ledger_sql.h"

namespace flash {

std::unique_ptr<SqlConnection> openPostgres(const std::string&, std::string* error, int) {
    *error =
        "this 4180flash was built without PostgreSQL (libpq); use an SQLite ledger file, or a "
        "build on Linux with libpq-dev installed";
    return nullptr;
}

}  // namespace flash
