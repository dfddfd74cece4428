// The clipboard capture matcher, fed the bytes of a received stream: no
// marker sequence, however cut, may crash it or leave a memory block that is
// neither the clipboard's nor freed; every text it delivers is what the
// stream framed (the start marker, the text, the end marker, just received),
// with the length its message gives; and the input itself, framed cleanly
// (no '@' in it, so that no marker starts inside; its first 512 bytes), is
// delivered whole.
#include <cstring>
#include <string>

#include "clipCap.h"
#include "comdata.h"
#include "fake_platform.h"
#include "fuzz_target.h"
#include "quiet_stdout.h"

namespace {

const std::string kStart = "@-CaP%$\r\n";
const std::string kEnd = "@-Ecp%$\r\n";
std::string printed;

bool endsWith(const std::string& text, std::size_t end, const std::string& tail) {
    return end >= tail.size() && text.compare(end - tail.size(), tail.size(), tail) == 0;
}

// Feeds the stream; returns the texts delivered, each checked against the
// stream as it stood when the end marker completed.
std::size_t feed(const std::string& stream, std::string* last) {
    fake::Platform& platform = fake::Platform::get();
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        printed.clear();
        fftCaptureCheck(stream[i], 0);
        if (printed.empty())
            continue;
        ++delivered;
        FUZZ_CHECK(platform.clipboardHasText());
        const std::string block = platform.clipboardBlock();
        FUZZ_CHECK(!block.empty() && block.back() == '\0');
        const std::string text = block.substr(0, block.size() - 1);
        const std::size_t end = i + 1;
        FUZZ_CHECK(endsWith(stream, end, kEnd));
        FUZZ_CHECK(endsWith(stream, end - kEnd.size(), text));
        FUZZ_CHECK(endsWith(stream, end - kEnd.size() - text.size(), kStart));
        FUZZ_CHECK(printed.find("Wrote " + std::to_string(text.size()) + " characters") !=
                   std::string::npos);
        *last = text;
    }
    return delivered;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietStdout(&printed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::Platform& platform = fake::Platform::get();
    platform.reset();
    fftCaptureReset();
    allowTextCapture = 1;
    const std::string stream(reinterpret_cast<const char*>(data), size);
    std::string last;
    feed(stream, &last);
    FUZZ_CHECK(platform.liveBlocks() == 0);

    // The first bytes suffice: a longer text only costs time.
    std::string text;
    for (std::size_t i = 0; i < stream.size() && text.size() < 512; ++i) {
        if (stream[i] != '@')
            text.push_back(stream[i]);
    }
    fftCaptureReset();
    FUZZ_CHECK(feed(kStart + text + kEnd, &last) == 1 && last == text);
    FUZZ_CHECK(platform.liveBlocks() == 0);
    return 0;
}
