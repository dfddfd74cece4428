/*
 * Turns a location id into text and reads it back from either a plain number or a bus-and-ports
 * path; a dash anywhere in the text selects the path form. The caller's location is written only
 * on success.
 */
#include "flash/link/location.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace flash {

std::string locationText(FT_DWORD location) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(location));
    return text;
}

bool parseLocation(const std::string& text, FT_DWORD* location) {
    if (text.empty())
        return false;
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
        // A leading sign is refused because strtoull would accept it, and the upper bound keeps
        // the cast from cutting off high bits.
        if (text[0] == '-' || text[0] == '+' || errno != 0 || *end != '\0' || n == 0 ||
            n > 0xFFFFFFFFull)
            return false;
        *location = static_cast<FT_DWORD>(n);
        return true;
    }
    // Bus, dash, the ports joined by dots: each a digit of the id (1 to 15).
    FT_DWORD id = 0;
    int digits = 0;
    std::size_t at = 0;
    // A trailing dot leaves at equal to the size; the extra pass finds an empty part and refuses
    // it.
    while (at <= text.size()) {
        const std::size_t stop = at < dash ? dash : text.find('.', at);
        const std::string part = text.substr(at, stop == std::string::npos ? std::string::npos
                                                                             : stop - at);
        if (part.empty() || part.size() > 2 || part.find_first_not_of("0123456789") !=
                                                    std::string::npos)
            return false;
        const int n = std::atoi(part.c_str());
        if (n < 1 || n > 15 || ++digits > 8)
            return false;
        // Four bits a part: 1-2.4 gives 0x1, 0x12, then 0x124. Eight parts fill the 32 bits.
        id = id << 4 | static_cast<FT_DWORD>(n);
        if (stop == std::string::npos)
            break;
        at = stop + 1;
    }
    if (digits < 2)
        return false;
    *location = id;
    return true;
}

}  // namespace flash
