// Who and where: the bench's host name and the operator's login name, for
// the ledger's runs (platform files: ledger_host-posix.cc, -win32.cc).
#pragma once

#include <string>

namespace flash {

std::string benchHostName();
std::string loginName();

}  // namespace flash
