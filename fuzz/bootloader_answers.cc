// The programmer's handling of the bootloader's answers, driven through the
// test driver: every write the programmer makes is answered with the next
// piece of the input (its first byte says how many bytes follow), through
// synchronisation, Get, Get ID and, for an identified processor, the erase
// and the write of a small image.
#include <algorithm>
#include <cstring>

#include "comdata.h"
#include "fake_d2xx.h"
#include "fuzz_target.h"
#include "quiet_stdout.h"
#include "stloadbin.h"

namespace {

constexpr std::uint32_t kImageLen = 600;

struct Answers {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    fake::Bytes next() {
        if (at >= size)
            return {};
        const std::size_t wanted = data[at++] % 32;
        const std::size_t n = std::min<std::size_t>(wanted, size - at);
        fake::Bytes out(data + at, data + at + n);
        at += n;
        return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::Driver& driver = fake::Driver::get();
    driver.reset();
    Answers answers{data, size};
    driver.setWriteHook([&answers](const fake::Bytes&) { return answers.next(); });
    ftHandle = reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(0x1001));
    FT_SetTimeouts(ftHandle, 200, 1000);
    inBitBangMode = 0;
    eraseCmdType = 0;
    flashLen = 0;
    flashPageSize = 0x400;

    if (stBootModeTrigger() == 0 && stStatusGet(0x00) == 0 && stStatusGet(0x02) == 0) {
        FUZZ_CHECK(flashLen != 0 && flashPageSize != 0);
        std::memset(loadImage, 0x5A, kImageLen);
        if (stEraseRange(0, kImageLen - 1) == 0)
            stProgram(kFlashBase, kImageLen);
    }
    driver.setWriteHook(nullptr);
    // What the input made the driver keep is let go within the input: an
    // input that ends with more allocations than frees costs a leak scan.
    driver.reset();
    return 0;
}
