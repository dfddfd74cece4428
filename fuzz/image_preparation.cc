// Image preparation: filling to a multiple of 4, calibration detection and
// serial stamping, over any file content, also where the file ends at the
// end of the image buffer.
//
// The buffer is a small one of the same shape as the program's (its length
// 2 more than a multiple of 4), so that reaching its end costs a scan of a
// few KiB, not of a megabyte.
//
// Input: byte 0 chooses the placement (low nibble 1: the file ends at the
// buffer's end, less 0 to 7 bytes (bits 5-7)) and bit 4 a long flash; bytes
// 1-16 are the converter's serial number (up to a zero); the rest is the file.
#include <algorithm>
#include <cstring>

#include "fuzz_target.h"
#include "quiet_stdout.h"
#include "stloadbin.h"

namespace {
constexpr std::size_t kHeader = 17;
constexpr std::uint32_t kCapacity = 0x100A;
static_assert(kCapacity % 4 == kLoadImageSize % 4, "the program's buffer's shape");
std::uint8_t image[kCapacity];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeader)
        return 0;
    const std::uint8_t mode = data[0];
    std::memset(FTSerialNumber, 0, sizeof FTSerialNumber);
    std::memcpy(FTSerialNumber, data + 1, kHeader - 1);
    const std::uint8_t* file = data + kHeader;
    const std::size_t fileLen = std::min<std::size_t>(size - kHeader, kCapacity);
    flashLen = (mode & 0x10) != 0 ? 0x100000 : 0x20000;

    // Where the file's bytes go: from 0, or so that they end at the buffer's
    // end less a few bytes. The rest is zero, as in a fresh program.
    std::uint32_t n = static_cast<std::uint32_t>(fileLen);
    std::uint32_t at = 0;
    if ((mode & 0x0F) == 1) {
        n = kCapacity - (mode >> 5);
        n = std::max<std::uint32_t>(n, static_cast<std::uint32_t>(fileLen));
        at = n - static_cast<std::uint32_t>(std::min<std::size_t>(fileLen, n));
    }
    std::memset(image, 0, sizeof image);
    std::memcpy(image + at, file, std::min<std::size_t>(fileLen, n));
    if (n == 0)
        return 0;

    std::uint32_t filled = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    if (stPrepareBuffer(image, kCapacity, n, &filled, &first, &last) != 0)
        return 0;
    FUZZ_CHECK(filled >= std::min<std::uint32_t>(n, kCapacity));
    FUZZ_CHECK(filled <= kCapacity);
    FUZZ_CHECK(filled % 4 == 0 || filled == kCapacity);
    FUZZ_CHECK(first <= last);
    FUZZ_CHECK(last - first + 1 == filled);
    return 0;
}
