// The FT232R EEPROM decoder over any 128 bytes (shorter inputs are padded
// with 0xFF, as a blank EEPROM reads): it never reads outside the image,
// says why whenever the image is not valid, and what it accepts encodes
// again to an image that decodes to the same settings. The strings it shows
// are printable ASCII, as the terminal and the programmer print them.
#include <algorithm>
#include <string>

#include "ft232r_eeprom.h"
#include "fuzz_target.h"

namespace {

bool printable(const std::string& text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t bytes[ft232r::kBytes];
    std::fill(bytes, bytes + sizeof bytes, 0xFF);
    std::copy(data, data + std::min(size, sizeof bytes), bytes);
    const ft232r::Image image = ft232r::fromBytes(bytes);
    const ft232r::Decoded d = ft232r::decode(image);
    FUZZ_CHECK(d.valid() == d.problem.empty());
    FUZZ_CHECK(d.checksumGood == (d.storedChecksum == ft232r::checksum(image)));
    const ft232r::Settings& s = d.settings;
    FUZZ_CHECK(printable(s.manufacturer) && printable(s.description) && printable(s.serial));
    if (!d.valid())
        return 0;
    ft232r::Image again{};
    std::string error;
    // A valid image may hold what the encoder refuses (a CBUS code beyond
    // the chip's, an odd current from a byte); then it says why.
    if (!ft232r::encode(s, &again, &error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const ft232r::Decoded back = ft232r::decode(again);
    FUZZ_CHECK(back.valid());
    FUZZ_CHECK(back.settings == s);
    return 0;
}
