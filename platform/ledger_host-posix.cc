#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ledger_host.h"

namespace flash {

std::string benchHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

std::string loginName() {
    // The account the process runs as, not what the environment claims;
    // looked up once, since units on several threads ask and getpwuid's
    // answer lives in a buffer of its own.
    static const std::string name = [] {
        if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr)
            return std::string(pw->pw_name);
        const char* user = std::getenv("USER");
        return std::string(user != nullptr ? user : "");
    }();
    return name;
}

std::string processTag() {
    return benchHostName() + " " + std::to_string(static_cast<long>(getpid()));
}

bool processRunning(const std::string& tag, bool* known) {
    const std::size_t space = tag.rfind(' ');
    *known = space != std::string::npos && tag.substr(0, space) == benchHostName();
    if (!*known)
        return false;
    const long pid = std::strtol(tag.c_str() + space + 1, nullptr, 10);
    // (A pid used again since is taken for the writer: the row stays pending
    // a little longer, never wrongly interrupted.)
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::vector<std::string> benchConfigFiles() {
    std::vector<std::string> files;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && *xdg == '/')
        files.push_back(std::string(xdg) + "/4180flash/config");
    else if (home != nullptr && *home != '\0')
        files.push_back(std::string(home) + "/.config/4180flash/config");
    files.push_back("/etc/4180flash.conf");
    return files;
}

}  // namespace flash
