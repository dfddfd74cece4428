// The simulation's ROM bootloader, fed any bytes as if they came over the
// line: byte 0 picks the product, the rest are received one at a time. Flash
// work completes at once; resets and jumps put the bootloader back to its
// synchronisation.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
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
        ++busyCalls;
        pending.push_back(std::move(done));
    }
    void systemReset() override { resets = true; }
    void go(std::uint32_t) override { resets = true; }
    void log(const sim::BootloaderEvent&) override {}

    std::size_t sent = 0;
    std::size_t busyCalls = 0;
    bool resets = false;
    std::vector<std::function<void()>> pending;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::vector<sim::ProductInfo>& all = sim::products();
    const std::size_t which = data[0] % all.size();
    const sim::ProductInfo& product = all[which];
    // One flash and SRAM per product for the whole run, the pages that an
    // input changed (every change of the flash passes through busy())
    // erased again: memory taken fresh every time (up to megabytes) and
    // erasing all of it cost most of each run.
    static std::vector<std::unique_ptr<sim::Flash>> flashes(all.size());
    static std::vector<std::vector<std::uint8_t>> srams(all.size());
    static std::vector<char> changed(all.size(), 0);
    if (!flashes[which]) {
        flashes[which] = std::make_unique<sim::Flash>(product.flashSize, product.pageSize);
        srams[which].assign(product.sramSize, 0);
    }
    sim::Flash& flash = *flashes[which];
    if (changed[which]) {
        static const std::vector<std::uint8_t> erased(64 * 1024, 0xFF);
        const std::uint8_t* cells = flash.cells().data();
        for (std::uint32_t page = 0; page < flash.pages(); ++page) {
            if (std::memcmp(cells + std::size_t{page} * flash.pageSize(), erased.data(),
                            flash.pageSize()) != 0)
                flash.erasePage(page);
        }
    }
    std::vector<std::uint8_t>& sram = srams[which];
    std::fill(sram.begin(), sram.end(), 0);
    sim::OptionBytes options(product.flashSize);
    sim::Faults faults;
    Port port;
    sim::Bootloader loader(product, flash, sram, options, faults, port);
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
    changed[which] = port.busyCalls != 0;
    return 0;
}
