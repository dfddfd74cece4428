// A part's flash for the write plan's tests: erased cells read 0xFF, a page
// erase sets its cells so, and a write over a cell that is not erased is a
// fault (the bootloader refuses it), so that a plan that would need a second
// erase fails here.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "flash/image/image.h"
#include "flash/image/write_plan.h"
#include "stm32/stm32.h"

namespace flashtest {

struct FlashModel {
    FlashModel(std::uint32_t size, std::uint32_t page, std::uint8_t fill)
        : FlashModel(stm32::uniformPages(size, page), fill) {}
    FlashModel(const stm32::FlashLayout& sectors, std::uint8_t fill)
        : cells(sectors.size(), fill), layout(sectors) {}

    // What the caller reads before planning.
    std::map<std::uint32_t, std::vector<std::uint8_t>> pages(
        const std::vector<std::uint32_t>& numbers) const {
        std::map<std::uint32_t, std::vector<std::uint8_t>> out;
        for (std::uint32_t p : numbers) {
            const auto from = cells.begin() + static_cast<std::ptrdiff_t>(layout.startOf(p));
            out[p].assign(from, from + layout.sizeOf(p));
        }
        return out;
    }

    // Erases the plan's pages, then makes its first `writes` writes.
    void apply(const flash::WritePlan& plan,
               std::size_t writes = std::numeric_limits<std::size_t>::max()) {
        for (std::uint32_t p : plan.erase)
            std::fill_n(cells.begin() + static_cast<std::ptrdiff_t>(layout.startOf(p)),
                        layout.sizeOf(p), 0xFF);
        for (std::size_t i = 0; i < plan.writes.size() && i < writes; ++i) {
            const flash::PageWrite& w = plan.writes[i];
            EXPECT_EQ(w.offset % 4, 0u);
            EXPECT_EQ(w.bytes.size() % 4, 0u);
            EXPECT_EQ(layout.sectorOf(w.offset), w.page);
            EXPECT_EQ(layout.sectorOf(w.offset + w.bytes.size() - 1), w.page);
            for (std::size_t k = 0; k < w.bytes.size(); ++k) {
                if (cells[w.offset + k] != 0xFF) {
                    ADD_FAILURE() << "write over a cell that is not erased at " << w.offset + k;
                    return;
                }
                cells[w.offset + k] = w.bytes[k];
            }
        }
    }

    // Reads what the plan needs, plans and applies it; false when planning fails.
    bool write(const std::vector<flash::Segment>& segments, std::string* error) {
        flash::WritePlan plan;
        if (!flash::planWrite(segments, layout, pages(flash::pagesToRead(segments, layout)),
                              &plan, error))
            return false;
        apply(plan);
        return true;
    }

    std::vector<std::uint8_t> cells;
    stm32::FlashLayout layout;
};

}  // namespace flashtest
