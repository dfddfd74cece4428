// The programmer's progress lines as the console shows them, for the
// expected transcripts of the unit tests and the end-to-end runs.
#pragma once

#include <cstdint>
#include <string>

namespace sttest {

// "\r===== Programming location 0x...", one for each 256-byte block of
// `length` bytes written from `address`.
std::string programmingProgress(std::uint32_t address, std::uint32_t length);

// "\r===== Erasing sector N...", for every page from `first` to `last`.
std::string erasingProgress(unsigned first, unsigned last);

}  // namespace sttest
