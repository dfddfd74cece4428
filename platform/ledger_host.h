// Who and where: the bench's host name and the operator's login name, for
// the ledger's runs (platform files: ledger_host-posix.cc, -win32.cc).
#pragma once

#include <string>
#include <vector>

namespace flash {

std::string benchHostName();
std::string loginName();
// This process as the ledger's rows name their writer: "host pid".
std::string processTag();
// The bench configuration files, the user's before the bench's
// (flash/cli/bench_config.h).
std::vector<std::string> benchConfigFiles();
// Whether the process of a tag this bench wrote still runs (false when the
// tag is another bench's: unknown).
bool processRunning(const std::string& tag, bool* known);

}  // namespace flash
