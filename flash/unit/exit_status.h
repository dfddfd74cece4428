// 4180flash's exit statuses; the station's run ends with them too.
#pragma once

namespace flash {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitUnitFailed = 2;
constexpr int kExitNoConverter = 3;
constexpr int kExitOutputLost = 4;  // standard output (the table, the list) could not be written

}  // namespace flash
