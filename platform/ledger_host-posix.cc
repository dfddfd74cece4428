#include <pwd.h>
#include <unistd.h>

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

}  // namespace flash
