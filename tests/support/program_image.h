// Included as "support/program_image.h". The one builder of program images for the tests: what a load file or a
// flash holds when the simulated processor is to start a program from it.
// The vector table (stack pointer into SRAM, reset handler in flash), the
// 4180/4190 marker at its offset with the byte that follows it, and a
// filler that each test chooses (a constant, or a pattern that tells
// offsets apart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace testimage {

using Bytes = std::vector<std::uint8_t>;

struct Layout {
    std::size_t size = 0x200;
    std::uint32_t markerAt = 0x100;
    std::string marker = "Terix Technology, 4190, 12345678";
    int after = '\r';     // the byte after the marker; negative: none
    bool vectors = true;  // false: no vector table (a file the processor never starts)
    // Cell i holds i * step + base.
    std::uint8_t step = 0;
    std::uint8_t base = 0;
};

inline Bytes programImage(const Layout& layout) {
    Bytes image(layout.size);
    for (std::size_t i = 0; i < layout.size; ++i)
        image[i] = static_cast<std::uint8_t>(i * layout.step + layout.base);
    if (layout.vectors) {
        const std::uint8_t table[8] = {0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
        for (std::size_t i = 0; i < sizeof table && i < image.size(); ++i) image[i] = table[i];
    }
    std::size_t at = layout.markerAt;
    for (char c : layout.marker) {
        if (at >= image.size())
            image.resize(at + 1, static_cast<std::uint8_t>(at * layout.step + layout.base));
        image[at++] = static_cast<std::uint8_t>(c);
    }
    if (layout.after >= 0) {
        if (at >= image.size())
            image.resize(at + 1);
        image[at] = static_cast<std::uint8_t>(layout.after);
    }
    return image;
}

// The image with `serial` in the marker's serial field (the 8 characters
// after "Terix Technology, 4190, ").
inline Bytes stamped(Bytes image, const std::string& serial, std::uint32_t markerAt = 0x100) {
    const std::size_t field = markerAt + 24;
    for (std::size_t i = 0; i < serial.size() && field + i < image.size(); ++i)
        image[field + i] = static_cast<std::uint8_t>(serial[i]);
    return image;
}

// Writes the bytes to path, replacing what was there.
inline void writeFile(const std::string& path, const Bytes& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
}

inline std::string asText(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace testimage
