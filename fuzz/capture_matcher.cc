// The clipboard capture matcher, fed the bytes of a received stream: no
// marker sequence, however cut, may crash it or leave a memory block that is
// neither the clipboard's nor freed.
#include "clipCap.h"
#include "comdata.h"
#include "fake_platform.h"
#include "fuzz_target.h"
#include "quiet_stdout.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::Platform& platform = fake::Platform::get();
    platform.reset();
    fftCaptureReset();
    allowTextCapture = 1;
    for (std::size_t i = 0; i < size; ++i) fftCaptureCheck(static_cast<char>(data[i]), 0);
    FUZZ_CHECK(platform.liveBlocks() == 0);
    if (platform.clipboardHasText()) {
        const std::string block = platform.clipboardBlock();
        FUZZ_CHECK(!block.empty() && block.back() == '\0');
    }
    return 0;
}
