// Image preparation: the converter identity, the fill to a multiple of 4,
// calibration files, and the serial number written behind the firmware's
// marker by its length and by the byte after the marker.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_rom.h"
#include "comdata.h"
#include "stloadbin.h"

namespace {

using namespace sttest;

// In this marker and the next, the serial field starts at offset 24 and its placeholder is 8
// characters long, 32 in all. In the third the field starts at offset 27, for 35 in all.
const std::string k4180 = "Terix Technology, 4180, 12345678";
const std::string k4190 = "Terix Technology, 4190, 12345678";
const std::string kDrommel = "Drommel Equipment, 772310, 12345678";
const std::string kNoMarker =
    "***** Unable to find the serial number string in code image! *****\n";

std::string repeat(char c, std::size_t n) {
    return std::string(n, c);
}

class ImageTest : public ::testing::Test {
  protected:
    void SetUp() override { resetProgrammer(); }

    // The load file as the flash load reads it into the buffer.
    static void load(const std::string& bytes, std::size_t at = 0) {
        // Overwrites only as many bytes as it is given. Whatever an earlier load left behind them
        // stays, which the cases with a longer earlier image rely on.
        std::copy(bytes.begin(), bytes.end(), loadImage + at);
    }
    static std::string image(std::size_t from, std::size_t len) {
        // Takes an explicit length, because images contain zero bytes that would end a C string.
        return std::string(reinterpret_cast<const char*>(loadImage) + from, len);
    }
    static void setSerial(const std::string& serial) {
        // Clearing first leaves the serial zero-terminated and free of remains from a longer one.
        // The given serial must be shorter than the array.
        std::memset(FTSerialNumber, 0, sizeof FTSerialNumber);
        std::copy(serial.begin(), serial.end(), FTSerialNumber);
    }
    Driver& drv = Driver::get();
};

// ---- the converter identity ----

TEST_F(ImageTest, IdentityIsAskedForOnceAndShown) {
    drv.setDeviceInfo(8, 0x04036001, "FT4XYZAB", "Terix USB UART");
    ::testing::internal::CaptureStdout();
    // The second call must find the identity already known, and neither ask the driver nor print
    // again.
    ftGetDeviceInfo();
    ftGetDeviceInfo();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "===== Using device: \"Terix USB UART\"  SN:FT4XYZAB\n");
    EXPECT_EQ(drv.callsOf("FT_GetDeviceInfo").size(), 1u);
    EXPECT_EQ(ftID, 0x04036001u);
    EXPECT_EQ(ftType, 8u);
    EXPECT_STREQ(FTSerialNumber, "FT4XYZAB");
}

TEST_F(ImageTest, RefusedIdentityIsAskedForAgainNextTime) {
    drv.setDeviceInfo(8, 0x04036001, "FT4XYZAB", "Terix USB UART");
    // Only the first request fails. The identity stays empty, so the next call has to ask again
    // rather than take the failure as final.
    drv.failNext(fake::Fn::GetDeviceInfo, FT_IO_ERROR);
    ::testing::internal::CaptureStdout();
    ftGetDeviceInfo();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "*** Failed to get serial number of FTDI device! ***\n");
    EXPECT_EQ(ftID, 0u);
    EXPECT_STREQ(FTSerialNumber, "");
    ::testing::internal::CaptureStdout();
    ftGetDeviceInfo();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "===== Using device: \"Terix USB UART\"  SN:FT4XYZAB\n");
    EXPECT_EQ(drv.callsOf("FT_GetDeviceInfo").size(), 2u);
}

// ---- stPrepareImage ----

struct PrepCase {
    const char* label;
    // Loaded before the file, so its tail remains in the buffer behind a shorter file.
    std::string before;  // what the buffer holds from an earlier, longer image
    std::string file;
    std::string serial;
    int result;
    // The file length rounded up to a multiple of 4: 1 becomes 4 and 6 becomes 8.
    std::uint32_t m;
    std::uint32_t s;
    // Inclusive end of the flash range, s + m - 1; a calibration file of 8 bytes gives 0x1F000 to
    // 0x1F007.
    std::uint32_t e;
    std::string console;
    std::string imageAfter;  // the first m bytes
};

class PrepareTest : public ImageTest, public ::testing::WithParamInterface<PrepCase> {};

TEST_P(PrepareTest, ImageRangeAndMessages) {
    const PrepCase& c = GetParam();
    load(c.before);
    load(c.file);
    setSerial(c.serial);
    std::uint32_t m = 0;
    std::uint32_t s = 0;
    std::uint32_t e = 0;
    ::testing::internal::CaptureStdout();
    // Passes the file's own size, so leftovers from the earlier image do not count as part of it.
    EXPECT_EQ(stPrepareImage(static_cast<std::uint32_t>(c.file.size()), &m, &s, &e), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console);
    EXPECT_EQ(m, c.m);
    // The range is compared only on success; for a refused image the table's s and e are mere
    // fillers.
    if (c.result == 0) {
        EXPECT_EQ(s, c.s);
        EXPECT_EQ(e, c.e);
    }
    EXPECT_TRUE(image(0, c.m) == c.imageAfter) << c.label;
}

// These sizes surround the 2048-byte limit, which applies after filling: 2047 grows to 2048 and
// passes, 2049 grows to 2052 and is refused.
const std::string kCal2047 = "PCAL" + repeat('c', 2043);
const std::string kCal2048 = "PCAL" + repeat('c', 2044);
const std::string kCal2049 = "PCAL" + repeat('c', 2045);
const std::string kPad = "\x10\x20\x30";  // shifts the marker off a 4-byte boundary

// A serial gets 8 places when the byte after the marker is nonzero, and up to 16 when it is zero,
// so 9 characters are cut in the first case and kept in the second. A shorter serial replaces only
// its own length: ABC123 over 12345678 leaves ABC12378. With several markers the lowest one is
// filled, and with no serial the placeholder stays. A field that starts at or past the image's end
// counts as no marker.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareTest,
    ::testing::Values(
        PrepCase{"oneByteFilled", "", "A", "", 0, 4, 0, 3, kNoMarker, "A\xFF\xFF\xFF"},
        PrepCase{"fourBytesNoFill", "", "ABCD", "", 0, 4, 0, 3, kNoMarker, "ABCD"},
        PrepCase{"fillOverEarlierImage", "ZZZZZZZZ", "ABCDEF", "", 0, 8, 0, 7, kNoMarker,
                 "ABCDEF\xFF\xFF"},
        PrepCase{"shortFileIsNeverCalibration", "", "PCA", "", 0, 4, 0, 3, kNoMarker, "PCA\xFF"},
        PrepCase{"calibration2047", "", kCal2047, "SN", 0, 2048, 0x1F000, 0x1F7FF, "",
                 kCal2047 + "\xFF"},
        PrepCase{"calibration2048", "", kCal2048, "SN", 0, 2048, 0x1F000, 0x1F7FF, "", kCal2048},
        PrepCase{"calibrationSmall", "", "PCAL\x01\x02", "SN", 0, 8, 0x1F000, 0x1F007, "",
                 "PCAL\x01\x02\xFF\xFF"},
        PrepCase{"calibration2049", "", kCal2049, "SN", -1, 2052, 0, 0,
                 "***** Calibration file is too bit (2052)!\n", kCal2049 + "\xFF\xFF\xFF"},
        PrepCase{"calibrationTagIsCaseSensitive", "", "pcal1234", "", 0, 8, 0, 7, kNoMarker,
                 "pcal1234"},
        PrepCase{"serial8AfterNonzero", "", "code" + k4190 + "\r\n..", "FT4XYZAB", 0, 40, 0, 39, "",
                 "codeTerix Technology, 4190, FT4XYZAB\r\n.."},
        PrepCase{"serial9AfterNonzero", "", "code" + k4190 + "\r\n..", "FT4XYZABA", 0, 40, 0, 39,
                 "", "codeTerix Technology, 4190, FT4XYZAB\r\n.."},
        PrepCase{"serial9AfterZero", "", "code" + k4190 + std::string("\0\0..", 4), "FT4XYZABA", 0,
                 40, 0, 39, "", "codeTerix Technology, 4190, FT4XYZABA" + std::string("\0..", 3)},
        PrepCase{"serial20AfterZero", "", "code" + k4180 + std::string(12, '\0'),
                 "ABCDEFGHIJKLMNOPQRST", 0, 48, 0, 47, "",
                 "codeTerix Technology, 4180, ABCDEFGHIJKLMNOP" + std::string(4, '\0')},
        PrepCase{"serial20AfterNonzero", "", "code" + k4180 + "!!!!", "ABCDEFGHIJKLMNOPQRST", 0, 40,
                 0, 39, "", "codeTerix Technology, 4180, ABCDEFGH!!!!"},
        PrepCase{"serial6KeepsTheRest", "", kPad + k4180 + "x", "ABC123", 0, 36, 0, 35, "",
                 kPad + "Terix Technology, 4180, ABC12378x"},
        PrepCase{"drommelFieldAt27", "", kPad + kDrommel + "\r\n", "FT4XYZAB", 0, 40, 0, 39, "",
                 kPad + "Drommel Equipment, 772310, FT4XYZAB\r\n"},
        PrepCase{"noSerialLearned", "", "code" + k4180 + "\r\n..", "", 0, 40, 0, 39, "",
                 "code" + k4180 + "\r\n.."},
        PrepCase{"lowestMarkerOnly", "", kDrommel + "!" + k4180 + "!!!!", "SERIAL01", 0, 72, 0, 71,
                 "", "Drommel Equipment, 772310, SERIAL01!" + k4180 + "!!!!"},
        PrepCase{"almostAMarker", "", "Terix Technology, 4181, 12345678", "SERIAL01", 0, 32, 0, 31,
                 kNoMarker, "Terix Technology, 4181, 12345678"},
        // The image ends inside the placeholder; the buffer still holds the
        // rest of an earlier image's marker.
        PrepCase{"fieldReachesPastTheEnd", k4180 + "\r\n", k4180.substr(0, 28), "SERIAL01", 0, 28,
                 0, 27, "", "Terix Technology, 4180, SERI"},
        // The field begins right at the end of the image.
        PrepCase{"fieldStartsAtTheEnd", "ABCD" + k4180 + "\r\n", "ABCD" + k4180.substr(0, 24),
                 "SERIAL01", 0, 28, 0, 27, kNoMarker, "ABCD" + k4180.substr(0, 24)},
        // The marker starts inside the image, its field after the end.
        PrepCase{"fieldAfterTheEnd", "ABCD" + k4180 + "\r\n", "ABCDTeri", "SERIAL01", 0, 8, 0, 7,
                 kNoMarker, "ABCDTeri"}),
    [](const ::testing::TestParamInfo<PrepCase>& info) { return std::string(info.param.label); });

// A marker at the very end of the buffer: the byte after it lies outside,
// so the field has its short room, and nothing is read or written beyond.
TEST_F(ImageTest, MarkerAtTheEndOfTheBuffer) {
    // Puts the marker's last character in the buffer's last byte.
    const std::size_t at = kLoadImageSize - k4180.size();
    load(k4180, at);
    setSerial("ABCDEFGHIJKLMNOPQRS");
    // Ends the image two bytes before the marker does. The length comes back unchanged, so it
    // needs no filling.
    const auto n = static_cast<std::uint32_t>(kLoadImageSize - 2);
    std::uint32_t m = 0, s = 0, e = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stPrepareImage(n, &m, &s, &e), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(m, n);
    // The 19 letters are cut to 8. The last two, G and H, lie behind the image's end but still
    // inside the buffer.
    EXPECT_EQ(image(at, k4180.size()), "Terix Technology, 4180, ABCDEFGH");
}

// The text before the field is complete and the field starts inside the image, but only 6 of its 8
// places fit into the buffer. A match needs the whole marker, so the bytes stay as they are.
TEST_F(ImageTest, PartialMarkerAtTheEndOfTheBufferIsNoMarker) {
    const std::string partial = k4180.substr(0, 30);
    load(partial, kLoadImageSize - partial.size());
    setSerial("ABCDEFGH");
    const auto n = static_cast<std::uint32_t>(kLoadImageSize - 2);
    std::uint32_t m = 0, s = 0, e = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stPrepareImage(n, &m, &s, &e), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kNoMarker);
    EXPECT_EQ(image(kLoadImageSize - partial.size(), partial.size()), partial);
}

}  // namespace
