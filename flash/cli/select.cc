#include "flash/cli/select.h"

#include "flash/link/location.h"
#include "flash/link/serial_text.h"

namespace flash {

bool worksWithoutSerial(Command command) {
    return command == Command::Name || command == Command::Identity || command == Command::Info;
}

namespace {

std::string unusableReason(Access access, const Converter& c) {
    switch (access) {
        case Access::Busy:
            return "the converter is busy (open in another program)";
        case Access::NoSerial:
            return "the converter has no serial number (a blank or broken EEPROM): give it one "
                   "with 4180flash name --location " +
                   locationText(c.location) + " --set SERIAL (or --serial-pattern)";
        default:
            return "no access to the converter: install the udev rule and join the plugdev "
                   "group (see 4180term(1), FTDI ACCESS ON LINUX)";
    }
}

}  // namespace

Chosen chooseUnits(const Options& options, const std::vector<Converter>& converters,
                   std::vector<Unit>* units) {
    units->clear();
    // Whether this command can use it, and why not.
    const bool serialLessWork = worksWithoutSerial(options.command);
    const auto usable = [&](const Converter& c) {
        return c.access == Access::Usable || (c.access == Access::NoSerial && serialLessWork);
    };
    const auto unitOf = [&](const Converter& c, bool chosenByLocation) {
        Unit unit{c.serial, c.description, usable(c) ? "" : unusableReason(c.access, c)};
        unit.location = c.location;
        unit.byLocation = chosenByLocation || c.serial.empty();
        return unit;
    };
    if (!options.locations.empty()) {
        for (const FT_DWORD location : options.locations) {
            Unit unit{"", "", "nothing attached at location " + locationText(location)};
            for (const Converter& c : converters) {
                if (c.location == location)
                    unit = unitOf(c, true);
            }
            units->push_back(unit);
        }
        return Chosen::Units;
    }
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
                unit = unitOf(c, false);
            }
            units->push_back(unit);
        }
        return Chosen::Units;
    }
    const bool selected = options.allUnits || !options.description.empty();
    for (const Converter& c : converters) {
        if (!options.description.empty() && c.description != options.description)
            continue;
        if (usable(c) || selected)
            units->push_back(unitOf(c, false));
    }
    if (units->empty())
        return Chosen::NoUnit;
    if (!selected && units->size() > 1)
        return Chosen::Ambiguous;
    return Chosen::Units;
}


}  // namespace flash
