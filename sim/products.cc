// The processors the simulation can be: the STM32 product IDs the programmer
// knows, with their memories and their ROM bootloader's erase command and
// version.
#include "config.h"

namespace sim {

namespace {

// Sizes as stm32/stm32.h has them, checked by tests/facts (2 KiB pages for
// 0x414 and 0x418, 1 KiB for the rest).
// F1 parts: USART bootloader 2.2 with Erase (0x43); the first 512 bytes of
// SRAM belong to the bootloader. The F05x part: bootloader 3.1 with Extended
// Erase (0x44), 2 KiB of SRAM for the bootloader.
// The unique ID's address: RM0008 and RM0041 (F1, F100) put it at
// 0x1FFFF7E8, RM0091 (F05x) at 0x1FFFF7AC; both lie in system memory.
constexpr std::uint32_t kUidF1 = 0x1FFFF7E8;
constexpr std::uint32_t kUidF0 = 0x1FFFF7AC;
// The flash size register: 0x1FFFF7E0 on the F1 (RM0008), 0x1FFFF7CC on the
// F05x (RM0091).
constexpr std::uint32_t kSizeF1 = 0x1FFFF7E0;
constexpr std::uint32_t kSizeF0 = 0x1FFFF7CC;

const std::vector<ProductInfo> kProducts = {
    {0x410, "STM32F10x medium-density", 0x10000, 0x400, 0x5000, 0x200, 0x43, 0x22, kUidF1, kSizeF1},
    {0x412, "STM32F10x low-density", 0x8000, 0x400, 0x2800, 0x200, 0x43, 0x22, kUidF1, kSizeF1},
    {0x414, "STM32F10x high-density", 0x80000, 0x800, 0x10000, 0x200, 0x43, 0x22, kUidF1, kSizeF1},
    {0x418, "STM32F105/107 connectivity line", 0x20000, 0x800, 0x10000, 0x200, 0x43, 0x22, kUidF1, kSizeF1},
    {0x420, "STM32F100 medium-density value line", 0x20000, 0x400, 0x2000, 0x200, 0x43, 0x22, kUidF1, kSizeF1},
    {0x428, "STM32F100 high-density value line", 0x80000, 0x400, 0x8000, 0x200, 0x43, 0x22, kUidF1, kSizeF1},
    {0x430, "STM32F10x XL-density", 0x100000, 0x400, 0x18000, 0x200, 0x43, 0x22, kUidF1, kSizeF1},
    {0x440, "STM32F05x", 0x10000, 0x400, 0x2000, 0x800, 0x44, 0x31, kUidF0, kSizeF0},
};

}  // namespace

const std::vector<ProductInfo>& products() {
    return kProducts;
}

const ProductInfo* findProduct(std::uint32_t id) {
    for (const ProductInfo& p : kProducts) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

}  // namespace sim
