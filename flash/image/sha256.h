// SHA-256 (FIPS 180-4), for the record of the image each unit was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace flash {

// The digest of the bytes as 64 lowercase hexadecimal digits.
std::string sha256Hex(const std::uint8_t* data, std::size_t length);

}  // namespace flash
