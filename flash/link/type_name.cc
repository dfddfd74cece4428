// A file of its own, so that a unit's work names a type without linking the
// driver's list calls (converters.cc).
#include "flash/link/converters.h"

namespace flash {

std::string typeName(FT_DWORD type) {
    static const char* const kNames[] = {"FT232BM", "FT232AM", "FT100AX", "unknown", "FT2232C",
                                         "FT232R",  "FT2232H", "FT4232H", "FT232H",  "FT-X"};
    if (type < sizeof kNames / sizeof kNames[0])
        return kNames[type];
    return "type-" + std::to_string(type);
}

}  // namespace flash
