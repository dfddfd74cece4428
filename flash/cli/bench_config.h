// The bench's own settings, so that a bench names its ledger (and its
// operator, record file and serial pattern) once instead of on every
// command line. In order of precedence, the first that gives a setting wins:
//   the command line;
//   the environment: FLASH4180_LEDGER;
//   the user's file: $XDG_CONFIG_HOME/4180flash/config (~/.config/...),
//     on Windows %APPDATA%\4180flash\config;
//   the bench's file: /etc/4180flash.conf, on Windows
//     %PROGRAMDATA%\4180flash\config.
// A file holds lines "key = value" (ledger, operator, record,
// serial-pattern), blank lines and # comments.
#pragma once

#include <string>
#include <vector>

#include "flash/cli/options.h"

namespace flash {

struct BenchSetting {
    std::string value;   // empty: not set
    std::string source;  // "FLASH4180_LEDGER", "/etc/4180flash.conf:3"
};

struct BenchConfig {
    BenchSetting ledger;
    BenchSetting operatorName;
    BenchSetting record;
    BenchSetting serialPattern;
    std::vector<std::string> files;  // the files looked at, in precedence order
};

// Reads the environment and the files (a missing file is no error; a line
// that is not "key = value" of a known key is). False with why.
bool loadBenchConfig(BenchConfig* config, std::string* error);

// Fills what the command line left unset and the command takes.
void applyBenchConfig(const BenchConfig& config, Options* options);

// `4180flash config`: each setting, its value and where it came from.
std::string benchConfigText(const BenchConfig& config);

}  // namespace flash
