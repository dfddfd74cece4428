// The simulation's SIM4180 parser over any text: it either accepts it with a
// known product or says why, and never crashes. (The reason quotes the text
// it refused as it stands, control characters included.)
#include <string>

#include "fuzz_target.h"
#include "sim/sim4180.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::Config config;
    std::string error;
    if (sim::parseSettings(text, &config, &error)) {
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(sim::findProduct(config.product) != nullptr);
    } else {
        FUZZ_CHECK(!error.empty());
    }
    return 0;
}
