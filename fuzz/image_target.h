// What the image format targets share: whatever bytes come in, a reader
// either refuses them with a message that names the file or gives segments
// that are sorted, apart, non-empty and inside the flash; and the checks,
// the stamping and the write plan over them keep their own promises.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flash/image/image.h"
#include "flash/image/image_checks.h"
#include "flash/image/write_plan.h"
#include "fuzz_target.h"
#include "stm32/stm32.h"

// What a reader gave (*image, true) or why it refused (false, error):
// a refusal is one line that names the file, and leaves no segments
// behind; an image is sorted, apart, non-empty and inside the flash.
inline void checkReadResult(bool read, const flash::Image& image, const std::string& error,
                            std::uint32_t flashLen) {
    if (!read) {
        FUZZ_CHECK(error.compare(0, 4, "in: ") == 0 && error.find('\n') == std::string::npos);
        FUZZ_CHECK(image.segments.empty());
        return;
    }
    FUZZ_CHECK(image.format != flash::ImageFormat::Auto && !image.segments.empty());
    std::uint64_t end = 0;
    for (const flash::Segment& s : image.segments) {
        FUZZ_CHECK(!s.bytes.empty());
        FUZZ_CHECK(s.offset > end || (end == 0 && &s == &image.segments.front()));
        end = s.offset + std::uint64_t{s.bytes.size()};
        FUZZ_CHECK(end <= flashLen);
    }
}

// The checks, the stamping and the write plan over an image that was read.
inline void checkImageUse(const flash::Image& image, const stm32::Product& part) {
    std::string error;
    for (bool force : {false, true}) {
        error.clear();
        if (!flash::checkImage("in", image, part, {force, false}, &error))
            FUZZ_CHECK(error.find(": refused by the ") != std::string::npos);
    }
    flash::Image stamped = image;
    flash::StampResult stamp;
    if (flash::stampImage(&stamped, "TX4180S1", true, &stamp, &error)) {
        FUZZ_CHECK(stamped.segments.size() == image.segments.size());
        FUZZ_CHECK(stamp.marker == (stamp.stamped == "TX4180S1"));
    }

    // The plan over an old flash: every segment's bytes end up in the
    // writes, the first page's write comes last, each page once.
    std::map<std::uint32_t, std::vector<std::uint8_t>> current;
    for (std::uint32_t page : flash::pagesToRead(image.segments, part.pageSize))
        current[page].assign(part.pageSize, static_cast<std::uint8_t>(page));
    flash::WritePlan plan;
    FUZZ_CHECK(flash::planWrite(image.segments, part.pageSize, current, &plan, &error));
    // An erased flash for the whole run, put back after each input where
    // the plan wrote: clearing all of it for every input was most of a run.
    static std::vector<std::uint8_t> cells;
    cells.resize(std::max<std::size_t>(cells.size(), part.flashLen), 0xFF);
    for (const flash::PageWrite& w : plan.writes) {
        FUZZ_CHECK(w.offset % 4 == 0 && w.bytes.size() % 4 == 0);
        FUZZ_CHECK(w.offset / part.pageSize == w.page);
        FUZZ_CHECK(w.offset + w.bytes.size() <= part.flashLen);
        for (std::size_t i = 0; i < w.bytes.size(); ++i) {
            FUZZ_CHECK(cells[w.offset + i] == 0xFF);
            cells[w.offset + i] = w.bytes[i];
        }
    }
    for (const flash::Segment& s : image.segments)
        FUZZ_CHECK(std::memcmp(cells.data() + s.offset, s.bytes.data(), s.bytes.size()) == 0);
    for (const flash::PageWrite& w : plan.writes)
        std::memset(cells.data() + w.offset, 0xFF, w.bytes.size());
    if (!plan.writes.empty() && plan.writes.back().page != plan.erase.front()) {
        for (const flash::PageWrite& w : plan.writes) FUZZ_CHECK(w.page != plan.erase.front());
    }
}

inline int fuzzImageFormat(flash::ImageFormat format, const std::uint8_t* data, std::size_t size) {
    const stm32::Product& part = *stm32::findProduct(0x420);
    flash::ReadOptions options;
    options.format = format;
    options.flashLen = part.flashLen;
    flash::Image image;
    std::string error;
    const bool read = flash::readImage("in", data, size, options, &image, &error);
    checkReadResult(read, image, error, part.flashLen);
    if (!read)
        return 0;
    FUZZ_CHECK(image.format == format);
    checkImageUse(image, part);
    return 0;
}
