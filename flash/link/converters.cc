#include "flash/link/converters.h"

#include <cstring>

#include "flash/link/serial_text.h"

namespace flash {

bool listConverters(std::vector<Converter>* converters, std::string* error) {
    converters->clear();
    FT_DWORD count = 0;
    const FT_STATUS status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK) {
        *error = "cannot list the converters (driver status " + std::to_string(status) + ")";
        return false;
    }
    for (FT_DWORD i = 0; i < count; ++i) {
        FT_DWORD flags = 0;
        FT_DWORD type = 0;
        FT_DWORD id = 0;
        FT_DWORD location = 0;
        char serial[FT_SERIAL_NUMBER_SIZE + 1] = {};
        char description[FT_DESCRIPTION_SIZE + 1] = {};
        FT_HANDLE handle = nullptr;
        // A device that went away since the snapshot is left out.
        if (FT_GetDeviceInfoDetail(i, &flags, &type, &id, &location, serial, description,
                                   &handle) != FT_OK)
            continue;
        Converter c;
        c.index = i;
        c.serial = serial;
        c.description = description;
        c.type = type;
        c.id = id;
        c.location = location;
        c.access = (flags & FT_FLAGS_NO_ACCESS) != 0 ? Access::NoAccess
                   : (flags & FT_FLAGS_OPENED) != 0  ? Access::Busy
                                                     : Access::Usable;
        // Without its serial number a converter cannot be opened by it.
        if (c.access == Access::Usable && c.serial.empty())
            c.access = Access::NoSerial;
        converters->push_back(c);
    }
    return true;
}

const char* accessName(Access access) {
    switch (access) {
        case Access::Usable:
            return "usable";
        case Access::Busy:
            return "busy";
        case Access::NoAccess:
            return "no-access";
        case Access::NoSerial:
            return "no-serial";
    }
    return "?";
}

}  // namespace flash
