// The simulation's ROM bootloader, fed any bytes as if they came over the
// line: byte 0 picks the product, the rest are received one at a time. Flash
// work completes at once; resets and jumps put the bootloader back to its
// synchronisation.
#include <functional>
#include <vector>

#include "bootloader.h"
#include "flash.h"
#include "fuzz_target.h"
#include "sim4180.h"

namespace {

class Port : public sim::BootloaderPort {
  public:
    void send(const std::vector<std::uint8_t>& bytes) override { sent += bytes.size(); }
    void busy(std::int64_t ns, std::function<void()> done) override {
        FUZZ_CHECK(ns >= 0);
        pending.push_back(std::move(done));
    }
    void systemReset() override { resets = true; }
    void go(std::uint32_t) override { resets = true; }
    void log(const sim::BootloaderEvent&) override {}

    std::size_t sent = 0;
    bool resets = false;
    std::vector<std::function<void()>> pending;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::vector<sim::ProductInfo>& all = sim::products();
    const sim::ProductInfo& product = all[data[0] % all.size()];
    sim::Flash flash(product.flashSize, product.pageSize);
    std::vector<std::uint8_t> sram(product.sramSize, 0);
    sim::Protection protection;
    protection.sectors.assign(std::max<std::uint32_t>(1, product.flashSize / 0x1000), false);
    sim::Faults faults;
    Port port;
    sim::Bootloader loader(product, flash, sram, protection, faults, port);
    loader.reset();
    for (std::size_t i = 1; i < size; ++i) {
        loader.onByte(data[i]);
        while (!port.pending.empty()) {
            std::function<void()> done = std::move(port.pending.front());
            port.pending.erase(port.pending.begin());
            done();
        }
        if (port.resets) {
            port.resets = false;
            loader.reset();
        }
    }
    FUZZ_CHECK(flash.size() == product.flashSize);
    return 0;
}
