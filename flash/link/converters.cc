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

namespace {

std::string unusableReason(Access access) {
    switch (access) {
        case Access::Busy:
            return "the converter is busy (open in another program)";
        case Access::NoSerial:
            return "the converter has no serial number, and units are opened by theirs";
        default:
            return "no access to the converter: install the udev rule and join the plugdev "
                   "group (see 4180term(1), FTDI ACCESS ON LINUX)";
    }
}

}  // namespace

Chosen chooseUnits(const Options& options, const std::vector<Converter>& converters,
                   std::vector<Unit>* units) {
    units->clear();
    if (!options.serials.empty()) {
        for (const std::string& serial : options.serials) {
            Unit unit{serial, "", "not attached"};
            for (const Converter& c : converters) {
                if (c.serial != serial) {
                    // The driver's list holds the first characters of a
                    // longer serial only.
                    if (serialFillsField(c.serial) && serial.size() > c.serial.size() &&
                        serial.compare(0, c.serial.size(), c.serial) == 0)
                        unit.unusable = "not attached under this serial; the driver lists \"" +
                                        displaySerial(c.serial) +
                                        "\", its first characters: a serial longer than the "
                                        "driver's field cannot be opened by it";
                    continue;
                }
                unit.description = c.description;
                unit.unusable = c.access == Access::Usable ? "" : unusableReason(c.access);
            }
            units->push_back(unit);
        }
        return Chosen::Units;
    }
    const bool selected = options.allUnits || !options.description.empty();
    for (const Converter& c : converters) {
        if (!options.description.empty() && c.description != options.description)
            continue;
        if (c.access == Access::Usable)
            units->push_back({c.serial, c.description, ""});
        else if (selected)
            units->push_back({c.serial, c.description, unusableReason(c.access)});
    }
    if (units->empty())
        return Chosen::NoUnit;
    if (!selected && units->size() > 1)
        return Chosen::Ambiguous;
    return Chosen::Units;
}

}  // namespace flash
