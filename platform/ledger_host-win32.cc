#include <windows.h>

#include "ledger_host.h"

namespace flash {

std::string benchHostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

std::string loginName() {
    char name[257] = {};
    DWORD size = sizeof name;
    // size counts the terminating zero here.
    return GetUserNameA(name, &size) && size > 0 ? std::string(name, size - 1) : std::string();
}

}  // namespace flash
