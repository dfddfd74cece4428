// Load files: the refusals that come before any unit is touched, and the
// placement for one unit (its serial number, its flash size, its pages).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "flash/load_files.h"
#include "support/program_image.h"

namespace {

using flash::LoadFile;
using flash::Placed;

std::string scratch(const std::string& name, const std::string& content) {
    const std::string path = "scratch-load-" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
}

const std::string kMarker = "Terix Technology, 4180, 12345678";

std::string firmware(std::size_t size) {
    testimage::Spec spec;
    spec.size = size;
    spec.base = 0x5a;
    spec.vectors = false;
    spec.markerAt = 0x40;
    spec.marker = kMarker;
    return testimage::asText(testimage::programImage(spec));
}

std::string calibration(std::size_t size) {
    return "PCAL" + std::string(size - 4, '\x11');
}

TEST(LoadFiles, RefusedBeforeAnyUnit) {
    struct Case {
        std::vector<std::string> paths;
        std::string error;
    };
    const std::string fw = scratch("fw", firmware(1000));
    const std::string empty = scratch("empty", "");
    const std::string big = scratch("big", std::string(0x20001, '\0'));
    const std::string cal = scratch("cal", calibration(2049));
    const std::string cal2 = scratch("cal2", calibration(100));
    const std::string longFw = scratch("long", firmware(0x1F001));
    const Case cases[] = {
        {{"scratch-load-missing"}, "scratch-load-missing: cannot open: No such file or directory"},
        {{empty}, empty + ": the file is empty"},
        {{big}, big + ": more than 131072 bytes, larger than any flash that is programmed"},
        {{cal}, cal + ": a calibration file of 2052 bytes, more than 2048"},
        {{fw, fw}, fw + ": a second firmware file (after " + fw + ")"},
        {{cal2, cal2}, cal2 + ": a second calibration file (after " + cal2 + ")"},
        {{longFw, cal2}, longFw + ": the firmware reaches into the calibration at 0x1F000"},
    };
    for (const Case& c : cases) {
        std::vector<LoadFile> files;
        std::string error;
        EXPECT_FALSE(flash::readLoadFiles(c.paths, &files, &error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(LoadFiles, FirmwareAndCalibrationPlacedForOneUnit) {
    const std::string fw = scratch("fw2", firmware(1001));
    const std::string cal = scratch("cal3", calibration(1030));
    std::vector<LoadFile> files;
    std::string error;
    ASSERT_TRUE(flash::readLoadFiles({cal, fw}, &files, &error)) << error;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(files[0].calibration);
    EXPECT_FALSE(files[1].calibration);
    EXPECT_TRUE(files[1].hasMarker);
    EXPECT_EQ(files[1].fileSize, 1001u);
    ASSERT_EQ(files[1].bytes.size(), 1004u);
    EXPECT_EQ(files[1].bytes[1001], 0xFF);

    std::vector<Placed> placed;
    ASSERT_TRUE(flash::placeFiles(files, "TX4180S7", 0x20000, 0x420, &placed, &error)) << error;
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].offset, 0x1F000u);
    EXPECT_EQ(placed[1].offset, 0u);
    EXPECT_EQ(std::string(placed[1].image.begin() + 0x40, placed[1].image.begin() + 0x60),
              "Terix Technology, 4180, TX4180S7");
    // The load file itself keeps its placeholder for the next unit.
    EXPECT_EQ(std::string(files[1].bytes.begin() + 0x58, files[1].bytes.begin() + 0x60),
              "12345678");
    // 1 KiB pages: the firmware covers page 0, the calibration 124 and 125.
    EXPECT_EQ(flash::pagesCovering(placed, 0x400), (std::vector<std::uint32_t>{0, 124, 125}));
    EXPECT_EQ(flash::pagesCovering(placed, 0x800), (std::vector<std::uint32_t>{0, 62}));
}

TEST(LoadFiles, PartsThatCannotTakeAFile) {
    const std::string cal = scratch("cal4", calibration(64));
    const std::string fw = scratch("fw3", firmware(0x10001));
    std::vector<LoadFile> files;
    std::vector<Placed> placed;
    std::string error;
    ASSERT_TRUE(flash::readLoadFiles({cal}, &files, &error)) << error;
    EXPECT_FALSE(flash::placeFiles(files, "S", 0x10000, 0x440, &placed, &error));
    EXPECT_EQ(error, cal +
                         ": calibration goes only on parts with 128 KiB of flash; product 0x440 "
                         "has 64 KiB of flash");
    ASSERT_TRUE(flash::readLoadFiles({fw}, &files, &error)) << error;
    EXPECT_FALSE(flash::placeFiles(files, "S", 0x10000, 0x410, &placed, &error));
    EXPECT_EQ(error, fw + ": 65537 bytes; product 0x410 has 64 KiB of flash");
    EXPECT_TRUE(flash::placeFiles(files, "S", 0x20000, 0x420, &placed, &error)) << error;
}

}  // namespace
