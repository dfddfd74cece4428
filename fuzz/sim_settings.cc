// The simulation's SIM4180 parser over any text: it either accepts it or
// says why in one line, and never crashes.
#include <string>

#include "fuzz_target.h"
#include "sim4180.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    sim::Config config;
    std::string error;
    if (sim::parseSettings(text, &config, &error)) {
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(sim::findProduct(config.product) != nullptr);
    } else {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(error.find('\n') == std::string::npos);
    }
    return 0;
}
