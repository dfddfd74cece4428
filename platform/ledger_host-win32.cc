#include <windows.h>

#include <cstdlib>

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

std::string processTag() {
    return benchHostName() + " " + std::to_string(static_cast<unsigned long>(GetCurrentProcessId()));
}

bool processRunning(const std::string& tag, bool* known) {
    const std::size_t space = tag.rfind(' ');
    *known = space != std::string::npos && tag.substr(0, space) == benchHostName();
    if (!*known)
        return false;
    const unsigned long pid = std::strtoul(tag.c_str() + space + 1, nullptr, 10);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::vector<std::string> benchConfigFiles() {
    std::vector<std::string> files;
    for (const char* variable : {"APPDATA", "PROGRAMDATA"}) {
        if (const char* folder = std::getenv(variable); folder != nullptr && *folder != '\0')
            files.push_back(std::string(folder) + "\\4180flash\\config");
    }
    return files;
}

}  // namespace flash
