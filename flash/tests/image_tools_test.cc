// The image readers against files that other tools make at test time: the
// ELF that binutils-arm-none-eabi links, and what objcopy and srec_cat turn
// it and raw binaries into (gaps, odd record lengths, 16-, 24- and 32-bit
// addresses, segment and linear address records, several segments). The
// flash after each equals the flash after the same bytes as raw binaries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flash/image/image.h"
#include "flash_model.h"

namespace {

using flash::Image;
using flash::ImageFormat;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFlashLen = 0x20000;
constexpr std::uint32_t kPage = 0x400;
const std::string kDir = "image-tools/";

// Runs a command in the scratch folder.
void run(const std::string& command) {
    const std::string line =
        "mkdir -p " + kDir + " && cd " + kDir + " && " + command + " > tool.log 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0)
        << command << " failed (the test set of scripts/install-deps.sh installs the tools)";
}

Bytes slurp(const std::string& name) {
    std::ifstream in(kDir + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string text(const std::string& name) {
    const Bytes b = slurp(name);
    return std::string(b.begin(), b.end());
}

void spit(const std::string& name, const Bytes& bytes) {
    std::ofstream(kDir + name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Image readFile(const std::string& name, bool at = false, std::uint32_t offset = 0) {
    const Bytes b = slurp(name);
    flash::ReadOptions options;
    options.flashLen = kFlashLen;
    options.binOffsetGiven = at;
    options.binOffset = offset;
    Image image;
    std::string error;
    EXPECT_TRUE(flash::readImage(name, b.data(), b.size(), options, &image, &error)) << error;
    return image;
}

// The flash after writing the images one after another on an erased flash,
// or (old) on one that holds an old pattern everywhere.
Bytes flashAfter(const std::vector<Image>& images, bool old = false) {
    flashtest::FlashModel model(kFlashLen, kPage, 0xFF);
    if (old) {
        for (std::size_t i = 0; i < model.cells.size(); ++i)
            model.cells[i] = static_cast<std::uint8_t>(i * 29 + 3);
    }
    for (const Image& image : images) {
        std::string error;
        EXPECT_TRUE(model.write(image.segments, &error)) << error;
    }
    return model.cells;
}

TEST(ImageTools, LinkedElfAndItsConversionsGiveTheBinarysFlash) {
    run(std::string("arm-none-eabi-as -o fw.o ") + IMAGE_TOOLS_DIR "/fw.s");
    run(std::string("arm-none-eabi-ld -T ") + IMAGE_TOOLS_DIR "/fw.ld -o fw.elf fw.o");
    run("arm-none-eabi-objcopy -O binary --gap-fill 0xFF fw.elf fw.bin");
    run("arm-none-eabi-objcopy -O ihex fw.elf fw.hex");
    run("arm-none-eabi-objcopy -O srec fw.elf fw.srec");
    run("srec_cat fw.hex -intel -o fw-odd.hex -intel -obs=7");
    run("srec_cat fw.hex -intel -o fw-odd.srec -motorola -obs=13");
    ASSERT_FALSE(HasFatalFailure());

    const Image elf = readFile("fw.elf");
    EXPECT_EQ(elf.format, ImageFormat::Elf);
    // The code with the initialised data behind it, and the far data.
    ASSERT_EQ(elf.segments.size(), 2u);
    EXPECT_EQ(elf.segments[0].offset, 0u);
    EXPECT_EQ(elf.segments[1].offset, 0x2C03u);
    const Bytes binary = flashAfter({readFile("fw.bin")});
    const Bytes old = flashAfter({}, true);
    struct Case {
        const char* file;
        ImageFormat format;
    };
    for (const Case& c : {Case{"fw.elf", ImageFormat::Elf}, Case{"fw.hex", ImageFormat::Ihex},
                          Case{"fw.srec", ImageFormat::Srec}, Case{"fw-odd.hex", ImageFormat::Ihex},
                          Case{"fw-odd.srec", ImageFormat::Srec}}) {
        const Image image = readFile(c.file);
        EXPECT_EQ(image.format, c.format) << c.file;
        EXPECT_EQ(flashAfter({image}), binary) << c.file;
        ASSERT_EQ(image.segments.size(), elf.segments.size()) << c.file;
        // Over an old firmware: the image's bytes, and every other byte as
        // it was, in the gap's whole pages and in the unused parts of pages.
        Bytes want = old;
        for (const flash::Segment& s : image.segments) {
            EXPECT_EQ(Bytes(s.bytes),
                      Bytes(binary.begin() + s.offset, binary.begin() + s.offset + s.bytes.size()));
            std::copy(s.bytes.begin(), s.bytes.end(), want.begin() + s.offset);
        }
        EXPECT_EQ(flashAfter({image}, true), want) << c.file;
    }
}

TEST(ImageTools, AddressWidthsAndRecordLengthsFromSrecCat) {
    Bytes a(300);
    Bytes b(77);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 91 + 5);
    spit("a.bin", a);
    spit("b.bin", b);
    struct Case {
        std::uint32_t at, bt;  // where the pieces go: addresses
        const char* output;
        const char* record;  // a record that the file must hold
    };
    const Case cases[] = {
        {0x0100, 0x2345, "-motorola -address-length=2 -obs=11", "\nS1"},
        {0x10001, 0x1F800, "-motorola -address-length=3 -obs=5", "\nS2"},
        {0x0800FFF0, 0x08012345, "-motorola -address-length=4 -obs=13", "\nS3"},
        {0x0100, 0x2345, "-intel -address-length=2 -obs=9", ":09010000"},
        {0x0FFF0, 0x10201, "-intel -address-length=3 -obs=7", ":02000002"},
        {0x0800FFF0, 0x08012345, "-intel -obs=31", ":020000040801"},
    };
    for (const Case& c : cases) {
        char command[256];
        std::snprintf(command, sizeof command,
                      "srec_cat a.bin -binary -offset 0x%X b.bin -binary -offset 0x%X -o out %s",
                      c.at, c.bt, c.output);
        run(command);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_NE(text("out").find(c.record), std::string::npos) << c.output;
        const Image image = readFile("out");
        EXPECT_EQ(image.segments.size(), 2u) << c.output;
        const std::uint32_t mask = c.at >= 0x08000000 ? 0x08000000 : 0;
        const Bytes want = flashAfter(
            {readFile("a.bin", true, c.at - mask), readFile("b.bin", true, c.bt - mask)});
        EXPECT_EQ(flashAfter({image}), want) << c.output;
    }
}

TEST(ImageTools, ObjcopyFromARawBinary) {
    Bytes fw(0x1235);
    for (std::size_t i = 0; i < fw.size(); ++i) fw[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    spit("raw.bin", fw);
    // At 0 (the flash as the part shows it when it starts from it), and at
    // the flash's own address.
    run("objcopy -I binary -O ihex raw.bin raw.hex");
    run("objcopy -I binary -O srec --change-addresses 0x08000000 raw.bin raw.srec");
    ASSERT_FALSE(HasFatalFailure());
    const Bytes want = flashAfter({readFile("raw.bin")});
    for (const char* file : {"raw.hex", "raw.srec"}) {
        const Image image = readFile(file);
        ASSERT_EQ(image.segments.size(), 1u) << file;
        EXPECT_EQ(image.segments[0].offset, 0u) << file;
        EXPECT_EQ(flashAfter({image}), want) << file;
    }
}

}  // namespace
