// Makes the demo load files without an ARM toolchain: a firmware image with
// a Cortex-M vector table, a version text and the 4190 serial-number marker
// with its placeholder, and a calibration file tagged "PCAL".
// Usage: sim_mkdemo FIRMWARE CALIBRATION
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kStackTop = 0x20002000;  // 8 KiB of SRAM: fits every product
constexpr std::uint32_t kResetHandler = 0xC0;    // offset of the code after 48 vectors
constexpr std::size_t kFirmwareSize = 6150;      // not a multiple of 4: the loader fills it

void put32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putText(std::vector<std::uint8_t>& image, std::size_t at, const std::string& text) {
    std::memcpy(image.data() + at, text.data(), text.size());
}

bool save(const char* path, const std::vector<std::uint8_t>& bytes) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::vector<std::uint8_t> firmware() {
    std::vector<std::uint8_t> image(kFirmwareSize, 0x00);
    put32(image, 0, kStackTop);
    // Every exception goes to the reset handler (Thumb addresses are odd).
    for (std::size_t v = 1; v < 48; ++v) put32(image, v * 4, (kFlash + kResetHandler) | 1);
    // Reset handler: "b ." (0xE7FE), then filler that no one executes.
    image[kResetHandler] = 0xFE;
    image[kResetHandler + 1] = 0xE7;
    putText(image, 0x100, std::string("4190 synthesizer demo firmware V1.00") + '\0');
    // The marker, with room for 16 characters: a zero follows the placeholder.
    putText(image, 0x140, "Terix Technology, 4190, 12345678");
    // The rest: a deterministic pattern standing in for code and tables.
    std::uint32_t x = 4190;
    for (std::size_t i = 0x200; i < image.size(); ++i) {
        x = x * 1103515245u + 12345u;
        image[i] = static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

std::vector<std::uint8_t> calibration() {
    std::string text = "PCAL";
    text += "4190 demo calibration\r\n";
    for (int band = 0; band < 16; ++band) {
        char line[64];
        std::snprintf(line, sizeof line, "BAND %2d OFFSET %+.6f GAIN %.6f\r\n", band,
                      0.000125 * (band - 8), 1.0 + 0.000031 * band);
        text += line;
    }
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FIRMWARE CALIBRATION\n", argv[0]);
        return 2;
    }
    if (!save(argv[1], firmware()) || !save(argv[2], calibration())) {
        std::perror("sim_mkdemo");
        return 1;
    }
    return 0;
}
