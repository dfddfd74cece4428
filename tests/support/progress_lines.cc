/*
 * Builds expected console text by joining one carriage-return line per block or page.
 */
#include "progress_lines.h"

#include <cstdio>

namespace sttest {

std::string programmingProgress(std::uint32_t address, std::uint32_t length) {
    std::string s;
    char buf[64];
    // A partial last block counts: length 600 gives offsets 0, 256 and 512.
    for (std::uint32_t i = 0; i < length; i += 256) {
        std::snprintf(buf, sizeof buf, "\r===== Programming location 0x%x...", address + i);
        s += buf;
    }
    return s;
}

std::string erasingProgress(unsigned first, unsigned last) {
    std::string s;
    // Both ends are included.
    for (unsigned page = first; page <= last; ++page)
        s += "\r===== Erasing sector " + std::to_string(page) + "...";
    return s;
}

}  // namespace sttest
