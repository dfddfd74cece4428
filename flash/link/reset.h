// How a unit's processor is put into its ROM bootloader or started from its
// flash: one wiring of several, an object the unit's work is given. The
// instrument's board wires reset and BOOT0 to the FT232R's pins in
// synchronous bit-bang (BitBangReset); another board, or a plain serial
// port with reset on DTR and RTS, is a ResetStrategy of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "flash/link/clock.h"
#include "flash/link/link_result.h"
#include "flash/link/port.h"
#include "stm32/stm32.h"

namespace flash {

class ResetStrategy {
  public:
    virtual ~ResetStrategy() = default;
    // Each step held for holdMs. The link is open and left open.
    virtual Result intoLoader(std::uint32_t holdMs) = 0;
    virtual Result intoProgram(std::uint32_t holdMs) = 0;
};

// The reset patterns of stm32.h on the converter's pins.
class BitBangReset : public ResetStrategy {
  public:
    BitBangReset(ByteLink& link, BitBangPins& pins, Clock& clock)
        : link_(link), pins_(pins), clock_(clock) {}
    Result intoLoader(std::uint32_t holdMs) override;
    Result intoProgram(std::uint32_t holdMs) override;
    // The pin states the last reset's bit-bang sampled, one a step: the chip
    // samples before each step's byte takes effect, so the first is the
    // line as it was. A bench report shows them.
    const std::vector<std::uint8_t>& lastSamples() const { return samples_; }

  private:
    Result pinReset(const stm32::ResetPattern& pattern, std::uint32_t holdFirst,
                    std::uint32_t holdSecond);

    ByteLink& link_;
    BitBangPins& pins_;
    Clock& clock_;
    std::vector<std::uint8_t> samples_;
};

// The instrument board's reset on this link: BitBangReset on its pins, or,
// for a link without pins, a strategy whose every reset fails and says so.
std::unique_ptr<ResetStrategy> boardReset(ByteLink& link, Clock& clock);

}  // namespace flash
