// The processors the simulation can be: the STM32 product IDs the programmer
// knows, with their memories and their ROM bootloader's erase command and
// version.
#include "config.h"
#include "stm32/stm32.h"

namespace sim {

namespace {

// What the simulation adds to a row of the product table (stm32/stm32.h),
// which gives the memories and the places of the unique ID and the flash
// size register.
// F1 parts: USART bootloader 2.2 with Erase (0x43); the first 512 bytes of
// SRAM belong to the bootloader. The F05x part: bootloader 3.1 with Extended
// Erase (0x44), 2 KiB of SRAM for the bootloader.
struct SimulatedPart {
    std::uint16_t id;
    const char* name;
    std::uint32_t bootloaderRam;
    std::uint8_t eraseCmd;
    std::uint8_t bootloaderVersion;
};
constexpr SimulatedPart kParts[] = {
    {0x410, "STM32F10x medium-density", 0x200, 0x43, 0x22},
    {0x412, "STM32F10x low-density", 0x200, 0x43, 0x22},
    {0x414, "STM32F10x high-density", 0x200, 0x43, 0x22},
    {0x418, "STM32F105/107 connectivity line", 0x200, 0x43, 0x22},
    {0x420, "STM32F100 medium-density value line", 0x200, 0x43, 0x22},
    {0x428, "STM32F100 high-density value line", 0x200, 0x43, 0x22},
    {0x430, "STM32F10x XL-density", 0x200, 0x43, 0x22},
    {0x440, "STM32F05x", 0x800, 0x44, 0x31},
};

std::vector<ProductInfo> fromTable() {
    std::vector<ProductInfo> all;
    for (const SimulatedPart& p : kParts) {
        // Every simulated part is a row of the table (tests/facts holds
        // the table to having every row simulated).
        const stm32::Product& row = *stm32::findProduct(p.id);
        all.push_back({p.id, p.name, row.flashLen, row.pageSize, row.sramLen, p.bootloaderRam,
                       p.eraseCmd, p.bootloaderVersion, row.uniqueIdAddress,
                       row.flashSizeAddress});
    }
    return all;
}

}  // namespace

const std::vector<ProductInfo>& products() {
    static const std::vector<ProductInfo> all = fromTable();
    return all;
}

const ProductInfo* findProduct(std::uint32_t id) {
    for (const ProductInfo& p : products()) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

}  // namespace sim
