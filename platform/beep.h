// A beep of the given frequency and duration. The caller is blocked for the
// duration.
#pragma once

#include <cstdint>

void beep(std::uint32_t frequencyHz, std::uint32_t durationMs);
