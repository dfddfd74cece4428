// Who and where: the bench's host name and the operator's login name, for
// the ledger's runs (platform files: ledger_host-posix.cc, -win32.cc).
#pragma once

#include <string>

namespace flash {

std::string benchHostName();
std::string loginName();
// This process as the ledger's rows name their writer: "host pid".
std::string processTag();
// Whether the process of a tag this bench wrote still runs (false when the
// tag is another bench's: unknown).
bool processRunning(const std::string& tag, bool* known);

}  // namespace flash
