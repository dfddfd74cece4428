// 4180flash's ELF reader, with the checks, stamping and write plan
// over what it reads (image_target.h).
#include "image_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzImageFormat(flash::ImageFormat::Elf, data, size);
}
