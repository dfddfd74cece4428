// 4180flash's image detection by content and its raw-binary reader, with
// the checks, stamping and write plan over what they read
// (image_target.h). Reading with the format detected is reading with that
// format given; a raw binary is the file's bytes, unchanged, as one segment
// where --address puts it (a PCAL calibration file at its own place), or
// refused when it does not fit.
//
// Input: byte 0 chooses the part (bits 0-2), --format bin (bit 6) and
// whether --address is given (bit 7); bytes 1-3 are the address's offset
// (big-endian); the rest is the file.
#include <cstring>

#include "image_target.h"

namespace {

bool sameImage(const flash::Image& a, const flash::Image& b) {
    if (a.format != b.format || a.calibration != b.calibration ||
        a.segments.size() != b.segments.size())
        return false;
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        if (a.segments[i].offset != b.segments[i].offset ||
            a.segments[i].bytes != b.segments[i].bytes)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHeader = 4;
    if (size < kHeader)
        return 0;
    const stm32::Product& part = stm32::kProducts[data[0] % stm32::kProducts.size()];
    const bool forceBin = (data[0] & 0x40) != 0;
    flash::ReadOptions options;
    options.format = forceBin ? flash::ImageFormat::Bin : flash::ImageFormat::Auto;
    options.flashLen = part.flashLen;
    options.binOffsetGiven = (data[0] & 0x80) != 0;
    options.binOffset = options.binOffsetGiven ? (data[1] << 16 | data[2] << 8 | data[3]) : 0;
    const std::uint8_t* file = data + kHeader;
    const std::size_t fileLen = size - kHeader;

    flash::Image image;
    std::string error;
    const bool read = flash::readImage("in", file, fileLen, options, &image, &error);
    checkReadResult(read, image, error, part.flashLen);
    const flash::ImageFormat detected = flash::detectFormat(file, fileLen);

    if (!forceBin) {
        // Detection only chooses the reader.
        flash::ReadOptions given = options;
        given.format = detected;
        flash::Image again;
        std::string againError;
        FUZZ_CHECK(flash::readImage("in", file, fileLen, given, &again, &againError) == read);
        FUZZ_CHECK(againError == error);
        if (read)
            FUZZ_CHECK(image.format == detected && sameImage(image, again));
    }

    if (forceBin || detected == flash::ImageFormat::Bin) {
        const bool pcal = fileLen >= 4 && std::memcmp(file, "PCAL", 4) == 0;
        const std::uint64_t at = pcal ? stm32::kCalibrationOffset : options.binOffset;
        const bool fits = fileLen != 0 && at + fileLen <= part.flashLen &&
                          (!pcal || !options.binOffsetGiven ||
                           options.binOffset == stm32::kCalibrationOffset);
        FUZZ_CHECK(read == fits);
        if (read) {
            FUZZ_CHECK(image.format == flash::ImageFormat::Bin && image.calibration == pcal);
            FUZZ_CHECK(image.segments.size() == 1 && image.segments[0].offset == at);
            FUZZ_CHECK(image.segments[0].bytes.size() == fileLen &&
                       std::memcmp(image.segments[0].bytes.data(), file, fileLen) == 0);
        }
    }
    if (read)
        checkImageUse(image, part);
    return 0;
}
