// The units chosen from the converter list: busy, inaccessible and
// serial-less converters among those chosen are units with a reason (to be
// reported, not left out), and a --serial longer than the driver's field is
// told apart from an absent one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/cli/select.h"
#include "flash/link/converters.h"

namespace {

using flash::Access;
using flash::Chosen;
using flash::Converter;
using flash::Unit;

const std::vector<Converter> kBench = {
    {0, "Terix USB UART", "TX4180S1", 5, Access::Usable},
    {1, "Terix USB UART", "TX4180S2", 5, Access::Busy},
    {2, "Terix USB UART", "", 5, Access::NoAccess},
    {3, "FT232R USB UART", "", 5, Access::NoSerial},
    {4, "FT232R USB UART", "ABCDEFGHIJKLMNO", 5, Access::Usable},
};

std::vector<Unit> choose(const flash::Options& options, Chosen want) {
    std::vector<Unit> units;
    EXPECT_EQ(flash::chooseUnits(options, kBench, &units), want);
    return units;
}

TEST(Converters, EveryChosenConverterIsAUnitTheUnusableWithTheirReason) {
    flash::Options all;
    all.allUnits = true;
    std::vector<Unit> units = choose(all, Chosen::Units);
    ASSERT_EQ(units.size(), 5u);
    EXPECT_EQ(units[0].unusable, "");
    EXPECT_EQ(units[1].unusable, "the converter is busy (open in another program)");
    EXPECT_NE(units[2].unusable.find("install the udev rule and join the plugdev group"),
              std::string::npos)
        << units[2].unusable;
    EXPECT_EQ(units[3].unusable,
              "the converter has no serial number, and units are opened by theirs");
    EXPECT_EQ(units[4].unusable, "");

    flash::Options byDescription;
    byDescription.description = "Terix USB UART";
    units = choose(byDescription, Chosen::Units);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[1].serial, "TX4180S2");
    EXPECT_FALSE(units[1].unusable.empty());

    // Without a selection only the usable ones count: two of them.
    choose(flash::Options{}, Chosen::Ambiguous);
}

TEST(Converters, ASerialLongerThanTheDriversFieldIsNotCalledAbsent) {
    flash::Options named;
    named.serials = {"ABCDEFGHIJKLMNOPQR", "TX4180S9", "TX4180S2"};
    const std::vector<Unit> units = choose(named, Chosen::Units);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_NE(units[0].unusable.find("the driver lists \"ABCDEFGHIJKLMNO\", its first characters"),
              std::string::npos)
        << units[0].unusable;
    EXPECT_EQ(units[1].unusable, "not attached");
    EXPECT_EQ(units[2].unusable, "the converter is busy (open in another program)");
}

}  // namespace
