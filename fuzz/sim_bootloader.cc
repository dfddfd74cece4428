// The simulation's ROM bootloader, fed any bytes as if they came over the
// line: byte 0 picks the product, the rest are received one at a time. Flash
// work completes at once; resets and jumps put the bootloader back to its
// synchronisation.
//
// What a Write Memory acknowledged is in the cells at once, and at the end
// of the input the last such write (when nothing erased it since and
// readout is not protected) reads back through the bootloader's own Read
// Memory, byte for byte.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "fuzz_target.h"
#include "sim/bootloader.h"
#include "sim/flash.h"
#include "sim/sim4180.h"
#include "stm32/stm32.h"

namespace {

// The programmers send no Readout Unprotect: stm32.h does not name it.
constexpr std::uint8_t kReadoutUnprotect = 0x92;

struct Written {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

const std::uint8_t* cellsAt(const sim::Flash& flash, const std::vector<std::uint8_t>& sram,
                            std::uint32_t address, std::size_t length) {
    if (address >= sim::kFlashBase && address - sim::kFlashBase <= flash.size() &&
        flash.size() - (address - sim::kFlashBase) >= length)
        return flash.cells().data() + (address - sim::kFlashBase);
    if (address >= sim::kSramBase && address - sim::kSramBase <= sram.size() &&
        sram.size() - (address - sim::kSramBase) >= length)
        return sram.data() + (address - sim::kSramBase);
    return nullptr;
}

class Port : public sim::BootloaderPort {
  public:
    void send(const std::vector<std::uint8_t>& bytes) override {
        sent.insert(sent.end(), bytes.begin(), bytes.end());
    }
    void busy(std::int64_t ns, std::function<void()> done) override {
        FUZZ_CHECK(ns >= 0);
        pending.push_back(std::move(done));
    }
    void systemReset() override { resets = true; }
    void go(std::uint32_t) override { resets = true; }
    void log(const sim::BootloaderEvent& event) override {
        if (!event.acked)
            return;
        if (event.cmd == stm32::kCmdWriteMemory) {
            // The data block ends just before the checksum byte being received.
            FUZZ_CHECK(event.length <= 256 && event.length <= at);
            Written w{event.address, std::vector<std::uint8_t>(input + at - event.length,
                                                                input + at)};
            // In the cells the moment it is acknowledged.
            const std::uint8_t* cells = cellsAt(*flash, *sram, w.address, w.bytes.size());
            FUZZ_CHECK(cells != nullptr && std::memcmp(cells, w.bytes.data(), w.bytes.size()) == 0);
            writes.push_back(std::move(w));
            lastWrite = writes.size();
        } else if (event.cmd == stm32::kCmdErase || event.cmd == stm32::kCmdExtendedErase ||
                   event.cmd == kReadoutUnprotect) {
            lastWrite = 0;
        }
    }

    const sim::Flash* flash = nullptr;
    const std::vector<std::uint8_t>* sram = nullptr;
    const std::uint8_t* input = nullptr;
    std::size_t at = 0;  // the index in input of the byte being received
    std::vector<std::uint8_t> sent;
    bool resets = false;
    std::vector<std::function<void()>> pending;
    std::vector<Written> writes;
    std::size_t lastWrite = 0;  // 1 + its index in writes; 0: none that still holds
};

// Feeds bytes one at a time, completing flash work and resets at once.
void feed(sim::Bootloader& loader, Port& port, const std::uint8_t* bytes, std::size_t n) {
    port.input = bytes;
    for (std::size_t i = 0; i < n; ++i) {
        port.at = i;
        loader.onByte(bytes[i]);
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
}

// The bytes at address as Read Memory gives them, after synchronising.
std::vector<std::uint8_t> readBack(sim::Bootloader& loader, Port& port, std::uint32_t address,
                                   std::size_t length) {
    port.sent.clear();
    const std::uint8_t a[4] = {static_cast<std::uint8_t>(address >> 24),
                               static_cast<std::uint8_t>(address >> 16),
                               static_cast<std::uint8_t>(address >> 8),
                               static_cast<std::uint8_t>(address)};
    const auto n = static_cast<std::uint8_t>(length - 1);
    const std::uint8_t frames[] = {stm32::kSync, stm32::kCmdReadMemory, 0xEE, a[0], a[1], a[2], a[3],
                                   static_cast<std::uint8_t>(a[0] ^ a[1] ^ a[2] ^ a[3]),
                                   n, static_cast<std::uint8_t>(n ^ 0xFF)};
    loader.reset();
    feed(loader, port, frames, sizeof frames);
    // ACK to the synchronisation, the command, the address; then ACK and data.
    FUZZ_CHECK(port.sent.size() == 4 + length);
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(port.sent[i] == sim::kAck);
    return std::vector<std::uint8_t>(port.sent.begin() + 4, port.sent.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::vector<sim::ProductInfo>& all = sim::products();
    const std::size_t which = data[0] % all.size();
    const sim::ProductInfo& product = all[which];
    // One flash and SRAM per product for the whole run: memory taken fresh
    // every time (up to megabytes) cost most of each run. Only an
    // acknowledged Write Memory changes a cell from its erased or zero
    // state, so the cells that the writes of an input touched are put back
    // after it.
    static std::vector<std::unique_ptr<sim::Flash>> flashes(all.size());
    static std::vector<std::vector<std::uint8_t>> srams(all.size());
    if (!flashes[which]) {
        flashes[which] = std::make_unique<sim::Flash>(product.flashSize, product.pageSize);
        srams[which].assign(product.sramSize, 0);
    }
    sim::Flash& flash = *flashes[which];
    std::vector<std::uint8_t>& sram = srams[which];
    sim::Protection protection;
    protection.sectors.assign(std::max<std::uint32_t>(1, product.flashSize / 0x1000), false);
    sim::Faults faults;
    Port port;
    port.flash = &flash;
    port.sram = &sram;
    sim::Bootloader loader(product, flash, sram, protection, faults, port);
    loader.reset();
    feed(loader, port, data + 1, size - 1);
    FUZZ_CHECK(flash.size() == product.flashSize);

    // A later write or erase may have changed an earlier write's cells:
    // the last one reads back, when nothing erased it since.
    if (port.lastWrite != 0 && !protection.readout) {
        const Written& w = port.writes[port.lastWrite - 1];
        FUZZ_CHECK(readBack(loader, port, w.address, w.bytes.size()) == w.bytes);
    }

    // Back to erased flash and zeroed SRAM where this input wrote.
    for (const Written& w : port.writes) {
        if (w.address >= sim::kSramBase) {
            const std::uint32_t from = w.address - sim::kSramBase;
            std::memset(sram.data() + from, 0, std::min<std::size_t>(w.bytes.size(), sram.size() - from));
            continue;
        }
        const std::uint32_t offset = w.address - sim::kFlashBase;
        for (std::uint32_t page = offset / flash.pageSize();
             page <= (offset + w.bytes.size() - 1) / flash.pageSize(); ++page)
            flash.erasePage(page);
    }
    return 0;
}
