// What the simulated STM32 holds in place of code it does not run: the
// content of system memory, where the part keeps its ROM bootloader (the
// simulation runs its own bootloader model instead, bootloader.h), and the
// recognition of the reset routines that flashing tools load into SRAM and
// start with Go, since the simulated processor runs no code of its own.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// The byte at this offset into system memory. Not ST's code: a vector
// table (a stack in the bootloader's SRAM, every vector at a branch to
// itself), then a text that says what this is, then 0xFF.
std::uint8_t systemMemoryByte(std::uint32_t offset);

// Whether the code that a Go to `vectors` would start, in this SRAM image
// (from kSramBase), requests a system reset: its first 64 bytes from the
// reset vector (at vectors + 4) hold the AIRCR register's address
// 0xE000ED0C and a value for it with the write key 0x05FA and SYSRESETREQ
// (bit 2), as the reset routines of stm32flash and similar tools do.
bool requestsSystemReset(const std::vector<std::uint8_t>& sram, std::uint32_t vectors);

}  // namespace sim
