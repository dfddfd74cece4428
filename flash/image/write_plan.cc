/*
 * Lays segments out over the flash's erase units and derives which pages to erase and what to
 * write in which order. pagesOf is the shared step: it builds each touched page's bytes and a mask
 * of those that came from segments. pagesToRead returns the pages whose mask has holes; the caller
 * reads these from the unit and hands them to planWrite as current. planWrite fills the holes,
 * trims erased words and moves the lowest page to the end. The pageSize overloads run the same
 * code over a uniform layout.
 */
#include "flash/image/write_plan.h"

#include <algorithm>

#include "flash/image/image_readers.h"
#include "stm32/stm32.h"

namespace flash {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each touched page with the bytes the segments put into it: covered[i]
// tells which.
struct PageImage {
    std::vector<std::uint8_t> bytes;
    // Needed beside bytes because a segment may itself carry 0xFF: the value alone cannot tell a
    // supplied byte from a gap.
    std::vector<bool> covered;
};

// Bytes past the layout's end are left out; *past (if given) tells of them.
std::map<std::uint32_t, PageImage> pagesOf(const std::vector<Segment>& segments,
                                           const stm32::FlashLayout& layout,
                                           std::uint64_t* past = nullptr) {
    std::map<std::uint32_t, PageImage> pages;
    for (const Segment& s : segments) {
        // One page per pass, i moving on by what went in. With 1024-byte pages, 100 bytes at
        // offset 1000 put 24 bytes at the end of the first page, then 76 at the start of the next.
        for (std::size_t i = 0; i < s.bytes.size();) {
            const std::uint64_t at = std::uint64_t{s.offset} + i;
            const std::uint32_t page = layout.sectorOf(at);
            const std::uint32_t size = layout.sizeOf(page);
            // Size 0 is taken as past the layout's end. The rest of this segment is dropped but
            // the next one is still placed, so *past ends up with the offset from the last such
            // segment.
            if (size == 0) {
                if (past != nullptr)
                    *past = at;
                break;
            }
            PageImage& p = pages[page];
            // Only a page just created is filled; a second segment in the same page must keep what
            // the first put there.
            if (p.bytes.empty()) {
                p.bytes.assign(size, 0xFF);
                p.covered.assign(size, false);
            }
            const auto from = static_cast<std::uint32_t>(at - layout.startOf(page));
            const std::size_t n = std::min<std::size_t>(size - from, s.bytes.size() - i);
            std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(i), n,
                        p.bytes.begin() + from);
            std::fill_n(p.covered.begin() + from, n, true);
            i += n;
        }
    }
    return pages;
}

// Pages of pageSize bytes over every 32-bit offset.
stm32::FlashLayout pagesAllThrough(std::uint32_t pageSize) {
    // The layout ends at 4 GiB, so on this path a segment past a real part's flash is not refused.
    return stm32::uniformPages(std::uint64_t{1} << 32, pageSize);
}

}  // namespace

std::uint64_t WritePlan::bytes() const {
    std::uint64_t n = 0;
    for (const PageWrite& w : writes) n += w.bytes.size();
    return n;
}

std::vector<std::uint32_t> pagesToRead(const std::vector<Segment>& segments,
                                       const stm32::FlashLayout& layout) {
    std::vector<std::uint32_t> partial;
    for (const auto& [page, image] : pagesOf(segments, layout)) {
        if (std::find(image.covered.begin(), image.covered.end(), false) != image.covered.end())
            partial.push_back(page);
    }
    return partial;
}

bool planWrite(const std::vector<Segment>& segments, const stm32::FlashLayout& layout,
               const std::map<std::uint32_t, std::vector<std::uint8_t>>& current, WritePlan* plan,
               std::string* error) {
    plan->erase.clear();
    plan->writes.clear();
    std::vector<const Segment*> order;
    for (const Segment& s : segments) {
        // An empty segment at offset 4, inside one covering 0 to 7, would fail the overlap test
        // below although it holds nothing.
        if (!s.bytes.empty())
            order.push_back(&s);
    }
    std::sort(order.begin(), order.end(),
              [](const Segment* a, const Segment* b) { return a->offset < b->offset; });
    // Comparing neighbours is enough once sorted. After 0x20 bytes at 0x100 the next segment may
    // start at 0x120, but not at 0x11F. This has to come before pagesOf, where a later segment
    // overwrites an earlier one without a word.
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (order[i]->offset < order[i - 1]->offset + order[i - 1]->bytes.size()) {
            *error =
                "the images overlap at " + hex32(0x08000000u + std::uint64_t{order[i]->offset});
            return false;
        }
    }
    constexpr std::uint64_t kInside = ~std::uint64_t{0};
    std::uint64_t past = kInside;
    std::map<std::uint32_t, PageImage> pages = pagesOf(segments, layout, &past);
    if (past != kInside) {
        *error = "the images reach past the flash at " + hex32(0x08000000u + past);
        return false;
    }
    for (auto& [page, image] : pages) {
        const std::uint32_t pageSize = layout.sizeOf(page);
        if (std::find(image.covered.begin(), image.covered.end(), false) != image.covered.end()) {
            const auto kept = current.find(page);
            // The size is tested too, as the loop below reads pageSize bytes from the kept page.
            if (kept == current.end() || kept->second.size() != pageSize) {
                *error = "page " + std::to_string(page) +
                         " is covered in part and its contents "
                         "were not read";
                return false;
            }
            for (std::uint32_t i = 0; i < pageSize; ++i) {
                if (!image.covered[i])
                    image.bytes[i] = kept->second[i];
            }
        }
        // The map yields its pages in increasing order, so erase.front() further down is the
        // lowest page.
        plan->erase.push_back(page);
    }
    std::vector<PageWrite> writes;
    for (const auto& entry : pages) {
        const std::uint32_t page = entry.first;
        const Bytes& bytes = entry.second.bytes;
        // Whole words of 0xFF at either end are what the erase leaves.
        std::uint32_t from = 0;
        auto to = static_cast<std::uint32_t>(bytes.size());
        // Steps of 4 count on page sizes that are multiples of 4. If only bytes 10 to 13 of a page
        // differ from 0xFF, from stops at 8 and to at 16, so 8 bytes are written. Erased words
        // between data stay in the write.
        auto erasedWord = [&](std::uint32_t at) {
            return std::all_of(bytes.begin() + at, bytes.begin() + at + 4,
                               [](std::uint8_t b) { return b == 0xFF; });
        };
        while (from < to && erasedWord(from)) from += 4;
        while (to > from && erasedWord(to - 4)) to -= 4;
        if (from == to)
            continue;
        writes.push_back({page, static_cast<std::uint32_t>(layout.startOf(page)) + from,
                          Bytes(bytes.begin() + from, bytes.begin() + to)});
    }
    // The first page last; it is the lowest page erased whether or not it
    // is written, so a stopped write never leaves it holding new data. Of
    // that page, its first block (a firmware's stack pointer and reset
    // vector) goes in after the rest: a write that breaks off anywhere
    // leaves those words erased, and the processor starts no program.
    if (!writes.empty() && writes.front().page == plan->erase.front()) {
        PageWrite first = std::move(writes.front());
        writes.erase(writes.begin());
        const auto headEnd =
            static_cast<std::uint32_t>(layout.startOf(first.page)) + stm32::kBlockSize;
        const std::uint32_t end = first.offset + static_cast<std::uint32_t>(first.bytes.size());
        // A 1024-byte write at the page's start becomes 768 bytes at 256, then the first 256. A
        // write that trimming left wholly on one side of headEnd goes in one piece.
        if (first.offset < headEnd && end > headEnd) {
            const auto split = first.bytes.begin() + (headEnd - first.offset);
            writes.push_back({first.page, headEnd, Bytes(split, first.bytes.end())});
            first.bytes.erase(split, first.bytes.end());
        }
        writes.push_back(std::move(first));
    }
    plan->writes = std::move(writes);
    return true;
}

std::vector<std::uint32_t> pagesToRead(const std::vector<Segment>& segments,
                                       std::uint32_t pageSize) {
    return pagesToRead(segments, pagesAllThrough(pageSize));
}

bool planWrite(const std::vector<Segment>& segments, std::uint32_t pageSize,
               const std::map<std::uint32_t, std::vector<std::uint8_t>>& current, WritePlan* plan,
               std::string* error) {
    return planWrite(segments, pagesAllThrough(pageSize), current, plan, error);
}

}  // namespace flash
