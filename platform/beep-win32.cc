/*
 * Plays the tone with the system's Beep, which returns when it ends.
 */
#include "beep.h"

#include <windows.h>

void beep(std::uint32_t frequencyHz, std::uint32_t durationMs) {
    Beep(frequencyHz, durationMs);
}
