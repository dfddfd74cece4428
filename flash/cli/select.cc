/*
 * Turns the command line's selection into the list of units to work on. Serials given by name are
 * looked up one by one among the converters and decide alone; otherwise the converters are
 * filtered by description and by access. A unit that cannot be opened stays in the list with its
 * reason in unusable, so callers must look at that field before opening one.
 */
#include "flash/cli/select.h"

#include "flash/link/serial_text.h"

namespace flash {

namespace {

// Usable would fall to the default text as well, so both callers test for it first.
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
            // Holds until a converter with this very serial turns up, so a missing unit is still
            // listed, in the command line's order.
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
        // Without a selection a converter that cannot be used is passed over: one usable and one
        // busy give a single unit, not an ambiguity.
        if (c.access == Access::Usable)
            units->push_back({c.serial, c.description, ""});
        else if (selected)
            units->push_back({c.serial, c.description, unusableReason(c.access)});
    }
    if (units->empty())
        return Chosen::NoUnit;
    // *units keeps the candidates here.
    if (!selected && units->size() > 1)
        return Chosen::Ambiguous;
    return Chosen::Units;
}

}  // namespace flash
