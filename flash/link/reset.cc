/*
 * Resets the processor by writing two pin states, hold and then run, while the converter is in
 * bit-bang mode, and then returns it to serial mode. Both directions share pinReset() and differ
 * in the pattern and the second hold time. A link without pins gets a strategy that reports a
 * DriverError.
 */
#include "flash/link/reset.h"

namespace flash {

namespace {

class NoReset : public ResetStrategy {
  public:
    Result intoLoader(std::uint32_t) override { return none(); }
    Result intoProgram(std::uint32_t) override { return none(); }

  private:
    static Result none() {
        Result r;
        r.reply = Reply::DriverError;
        r.error = "the converter has no pins to reset the processor with";
        return r;
    }
};

}  // namespace

Result BitBangReset::pinReset(const stm32::ResetPattern& pattern, std::uint32_t holdFirst,
                              std::uint32_t holdSecond) {
    FT_STATUS status = pins_.setPinMode(pattern.mask, true);
    if (status != FT_OK) {
        // Serial mode is requested even though the switch failed; its own status is dropped in
        // favour of the first error.
        pins_.setPinMode(0, false);
        return driverFailed("FT_SetBitMode", status);
    }
    const std::uint8_t steps[2] = {pattern.hold, pattern.run};
    const std::uint32_t holds[2] = {holdFirst, holdSecond};
    samples_.clear();
    Result result;
    for (int i = 0; i < 2 && result.ok(); ++i) {
        std::uint32_t done = 0;
        status = link_.write(&steps[i], 1, &done);
        if (status != FT_OK || done != 1) {
            result = driverFailed("FT_Write of the reset pins", status);
            break;
        }
        if (holds[i] != 0)
            clock_.sleepMs(holds[i]);
        // The pin sample that the write produced.
        std::uint8_t sample = 0;
        // A missing sample does not fail the reset, so lastSamples() may hold fewer than two
        // entries.
        link_.read(&sample, 1, &done);
        if (done == 1)
            samples_.push_back(sample);
    }
    // Runs after a failed write too, so the link is not left in bit-bang; the write's error is
    // then the one returned.
    status = pins_.setPinMode(0, false);
    if (!result.ok())
        return result;
    if (status != FT_OK)
        return driverFailed("FT_SetBitMode (serial mode)", status);
    return result;
}

Result BitBangReset::intoLoader(std::uint32_t holdMs) {
    return pinReset(stm32::kResetIntoLoader, holdMs, holdMs);
}

Result BitBangReset::intoProgram(std::uint32_t holdMs) {
    // The zero skips the sleep after the run state.
    return pinReset(stm32::kResetIntoProgram, holdMs, 0);
}

std::unique_ptr<ResetStrategy> boardReset(ByteLink& link, Clock& clock) {
    // The strategy keeps references, so link and clock must outlive it.
    if (BitBangPins* pins = link.pins())
        return std::make_unique<BitBangReset>(link, *pins, clock);
    return std::make_unique<NoReset>();
}

}  // namespace flash
