// The programming floor on the virtual clock: a host that does nothing but
// what AN3155 needs (the terminal's reset holds, one Erase frame for all
// pages, Write Memory blocks of 256 bytes, the event character on the
// acknowledge and a 1 ms latency timer) takes exactly the time that the
// model of sim/README.md adds up to, step by step as bench/flash_bench.py
// adds it up. A change of the simulated times shows here first.
#include <gtest/gtest.h>

#include "host.h"
#include "line.h"

namespace {

using simtest::Bytes;
using simtest::Host;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kUsbFrameNs = 1 * kMs;
constexpr std::int64_t kPageEraseNs = 20 * kMs;
constexpr std::int64_t kHalfWordNs = 52'500;

// Bytes both ways, answers waited for, and busy time, as the bench counts.
std::int64_t cost(std::int64_t bytes, std::int64_t answers, std::int64_t busyNs = 0) {
    return bytes * sim::byteTimeNs({115200, 2}) + answers * kUsbFrameNs + busyNs;
}

class Floor : public ::testing::Test {
  protected:
    Floor() : h(simtest::virtualConfig(0x420)) {
        h.openTerminal();
        h.loaderFraming();
        h.inst->setLatencyTimer(1);
        h.inst->setChars(0x79, true, 0, false);
    }

    std::int64_t nowNs() { return static_cast<std::int64_t>(h.inst->nowUs()) * 1000; }

    // One reset pattern as the terminal drives it: each byte held, then its
    // sample read back.
    void reset(std::uint8_t mask, std::uint8_t second, std::uint32_t secondHoldMs) {
        h.inst->setBitMode(mask, FT_BITMODE_SYNC_BITBANG);
        h.write(Bytes{mask});
        h.inst->advanceMs(500);
        ASSERT_EQ(h.read(1).size(), 1u);
        h.write(Bytes{second});
        if (secondHoldMs != 0)
            h.inst->advanceMs(secondHoldMs);
        ASSERT_EQ(h.read(1).size(), 1u);
        h.inst->setBitMode(0, FT_BITMODE_RESET);
    }

    Host h;
};

TEST_F(Floor, AnIdealHostTakesWhatTheModelAddsUp) {
    constexpr std::uint32_t kImage = 120 * 1024;
    constexpr std::uint32_t kPages = kImage / 1024;
    constexpr std::uint32_t kBlocks = kImage / 256;
    Bytes image(kImage);
    for (std::uint32_t i = 0; i < kImage; ++i) image[i] = static_cast<std::uint8_t>(i * 29 + 7);

    const std::int64_t start = nowNs();
    // The sample of a held byte is there when the hold ends; only the
    // program reset's second byte, not held, waits one USB frame for it.
    reset(0x69, 0x41, 500);
    std::int64_t expected = 1000 * kMs;
    EXPECT_EQ(nowNs() - start, expected);

    h.write(Bytes{0x7F});
    ASSERT_EQ(h.read(1), Bytes{0x79});
    h.write(Bytes{0x00, 0xFF});
    ASSERT_EQ(h.read(15).size(), 15u);
    h.write(Bytes{0x02, 0xFD});
    ASSERT_EQ(h.read(5).size(), 5u);
    expected += cost(1 + 1, 1) + cost(2 + 15, 1) + cost(2 + 5, 1);
    EXPECT_NEAR(static_cast<double>(nowNs() - start), static_cast<double>(expected), 3000.0);

    h.write(Bytes{0x43, 0xBC});
    ASSERT_TRUE(h.ack());
    Bytes pages{static_cast<std::uint8_t>(kPages - 1)};
    for (std::uint32_t p = 0; p < kPages; ++p) pages.push_back(static_cast<std::uint8_t>(p));
    h.write(Host::withXor(pages));
    h.inst->setTimeouts(5000, 1000);  // the erase takes 2.4 s
    ASSERT_TRUE(h.ack());
    h.inst->setTimeouts(200, 1000);
    expected += cost(2 + 1 + kPages + 1 + 2, 2, kPages * kPageEraseNs);
    EXPECT_NEAR(static_cast<double>(nowNs() - start), static_cast<double>(expected), 3000.0);

    for (std::uint32_t b = 0; b < kBlocks; ++b) {
        ASSERT_TRUE(h.writeMemory(sim::kFlashBase + b * 256,
                                  Bytes(image.begin() + b * 256, image.begin() + (b + 1) * 256)))
            << "block " << b;
    }
    expected += kBlocks * cost(2 + 5 + 1 + 256 + 1 + 3, 3, 128 * kHalfWordNs);
    // Microsecond readings: a few microseconds for each of the steps.
    EXPECT_NEAR(static_cast<double>(nowNs() - start), static_cast<double>(expected), 3000.0);

    reset(0x29, 0x01, 0);
    expected += 500 * kMs + kUsbFrameNs;
    EXPECT_NEAR(static_cast<double>(nowNs() - start), static_cast<double>(expected), 3000.0);
    EXPECT_TRUE(h.inst->flash() == [&] {
        Bytes all(0x20000, 0xFF);
        std::copy(image.begin(), image.end(), all.begin());
        return all;
    }());
}

}  // namespace
