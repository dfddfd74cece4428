// The pages a write erases and the data it writes, from the images'
// segments: pure, so that the order and the kept bytes can be tested.
// "Page" is the part's erase unit, as its layout has it (stm32.h): a page,
// or a sector on a part whose sectors differ in size.
//
// A page that the segments cover only in part keeps its other bytes: the
// caller reads those pages first (pagesToRead), and the plan writes the
// page back whole with the new bytes in it. Pages in the gaps are neither
// erased nor written. Every page is erased in one go, then written, the
// first page (a firmware's vector table) last and, inside it, its first
// 256-byte block last of all, so that a unit stopped at any byte holds an
// erased stack pointer and reset vector and starts no program.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "flash/image/image.h"
#include "stm32/stm32.h"

namespace flash {

struct PageWrite {
    std::uint32_t page = 0;
    std::uint32_t offset = 0;         // from the flash's start; a multiple of 4
    std::vector<std::uint8_t> bytes;  // a multiple of 4 bytes, inside the page
};

struct WritePlan {
    std::vector<std::uint32_t> erase;  // page numbers, increasing
    // In writing order: every page but the first in increasing order, then
    // the first: its bytes past its first 256-byte block, then that block
    // (two writes of one page). Each holds the page's bytes less the erased
    // (0xFF) words at either end, which the erase already leaves; a page
    // that ends up all 0xFF is erased and not written.
    std::vector<PageWrite> writes;
    std::uint64_t bytes() const;  // the bytes the writes carry
};

// The pages that the segments cover only in part, increasing: the caller
// reads each (layout.sizeOf(page) bytes) from the unit before planning.
// Bytes past the layout's end are left to planWrite's refusal.
std::vector<std::uint32_t> pagesToRead(const std::vector<Segment>& segments,
                                       const stm32::FlashLayout& layout);

// The plan for the segments (of one image or several, in any order), with
// current holding each page of pagesToRead as the unit has it. False with
// the cause when segments overlap, reach past the layout, or a page to keep
// was not supplied.
bool planWrite(const std::vector<Segment>& segments, const stm32::FlashLayout& layout,
               const std::map<std::uint32_t, std::vector<std::uint8_t>>& current, WritePlan* plan,
               std::string* error);

// The same over pages of pageSize bytes all through the address space.
std::vector<std::uint32_t> pagesToRead(const std::vector<Segment>& segments,
                                       std::uint32_t pageSize);
bool planWrite(const std::vector<Segment>& segments, std::uint32_t pageSize,
               const std::map<std::uint32_t, std::vector<std::uint8_t>>& current, WritePlan* plan,
               std::string* error);

}  // namespace flash
