// The board's reset pins, the processor's start and the instrument's
// firmware, on the virtual clock.
#include <gtest/gtest.h>

#include "host.h"

namespace {

using simtest::Bytes;
using simtest::Host;

using simtest::kMarker;
using simtest::programImage;

// Gives each test a fresh simulated instrument on the virtual clock, so waits such as advanceMs or
// readFor pass in simulated time and the timing checks are repeatable. The flash starts blank: a
// test that wants a program loads one before it releases reset.
class Board : public ::testing::Test {
  protected:
    Board() : h(simtest::virtualConfig()) {}
    Host h;
};

// mask picks the pins that are driven, first must put the processor in reset, and state is what
// must hold after second is written.
struct PinCase {
    std::uint8_t mask, first, second;
    sim::CpuState state;
};

class Pins : public ::testing::TestWithParam<PinCase> {};

// Blank flash: a processor released into its program has nothing to run.
TEST_P(Pins, ResetHeldByD3OrD5AndBoot0ByD6) {
    // Bits 3 (0x08) and 5 (0x20) each hold reset when driven high; bit 6 (0x40) selects the
    // bootloader on release. From 0x69 to 0x41 both reset bits fall while bit 6 stays high, so the
    // bootloader starts; to 0x01 bit 6 is low too, and the blank flash leaves the processor
    // Halted.
    const PinCase& c = GetParam();
    Host h(simtest::virtualConfig());
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_EQ(h.inst->setBitMode(c.mask, FT_BITMODE_SYNC_BITBANG), FT_OK);
    h.write(Bytes{c.first});
    h.inst->advanceMs(1);
    // Checked with ASSERT because the second pattern proves a release only if the processor was
    // really in reset before it.
    ASSERT_EQ(h.inst->cpuState(), sim::CpuState::Reset);
    h.write(Bytes{c.second});
    h.inst->advanceMs(1);
    EXPECT_EQ(h.inst->cpuState(), c.state);
}

// The last case writes the same bytes as the fifth, but mask 0x29 leaves D6 undriven: its high bit
// in 0x41 never reaches BOOT0, so the processor goes to the blank flash and not to the bootloader.
INSTANTIATE_TEST_SUITE_P(Patterns, Pins,
                         ::testing::Values(PinCase{0x69, 0x69, 0x69, sim::CpuState::Reset},
                                           PinCase{0x08, 0x08, 0x08, sim::CpuState::Reset},
                                           PinCase{0x20, 0x20, 0x20, sim::CpuState::Reset},
                                           PinCase{0x69, 0x08, 0x20, sim::CpuState::Reset},
                                           PinCase{0x69, 0x69, 0x41, sim::CpuState::Bootloader},
                                           PinCase{0x69, 0x28, 0x40, sim::CpuState::Bootloader},
                                           PinCase{0x48, 0x48, 0x40, sim::CpuState::Bootloader},
                                           PinCase{0x69, 0x69, 0x01, sim::CpuState::Halted},
                                           PinCase{0x29, 0x29, 0x01, sim::CpuState::Halted},
                                           PinCase{0x29, 0x69, 0x41, sim::CpuState::Halted}));

TEST_F(Board, LeavingBitBangReleasesResetIntoTheProgram) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.inst->setBitMode(0x69, FT_BITMODE_SYNC_BITBANG);
    h.write(Bytes{0x69});
    h.inst->advanceMs(1);
    ASSERT_EQ(h.inst->cpuState(), sim::CpuState::Reset);
    // No pattern is written here: the pins merely stop being driven, and that alone must let go of
    // reset. Halted, not Program, because the flash is blank.
    h.inst->setBitMode(0, FT_BITMODE_RESET);
    EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Halted);
}

TEST_F(Board, ResetPatternsStartBootloaderOrProgram) {
    h.inst->loadFlash(0, programImage());
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.reset(true);
    EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Bootloader);
    h.loaderFraming();
    // 0x7F is the sync byte from which the bootloader takes the baud rate, and 0x79 is its ACK. It
    // needs the loader framing set just before.
    h.write(Bytes{0x7F});
    EXPECT_EQ(h.read(1), Bytes{0x79});

    // The program talks at 9600 8N1, so the loader framing has to be undone before the reset or
    // the greeting would be unreadable.
    h.inst->setBaudRate(9600);
    h.inst->setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    h.inst->setTimeouts(5, 1000);
    h.reset(false);
    EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Program);
    EXPECT_EQ(h.textFor(300), kMarker + "12345678\r\n");
}

TEST_F(Board, BitBangSamplesPinsBeforeEachWrite) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    ASSERT_EQ(h.inst->setBitMode(0x69, FT_BITMODE_SYNC_BITBANG), FT_OK);
    // Synchronous bit-bang returns one sample per byte written, taken before that byte is driven.
    // The undriven pins give 0x96, so the samples are 0x96 | 0x00 = 0x96, 0x96 | 0x69 = 0xFF and
    // 0x96 | 0x41 = 0xD7.
    h.write(Bytes{0x69, 0x41, 0x00});
    // Inputs read high except D3, D5, D6 (pulled low on the board); outputs
    // read what was last driven, starting from 0.
    EXPECT_EQ(h.read(10), (Bytes{0x96, 0xFF, 0xD7}));
    // The 0x00 written last shows up only in the sample of the next write, hence 0x96 again.
    h.write(Bytes{0x01});
    EXPECT_EQ(h.read(10), Bytes{0x96});
}

TEST_F(Board, FirmwareStartsAbout100msAfterResetAndBitBangLosesIt) {
    h.inst->loadFlash(0, programImage());
    ASSERT_EQ(h.openTerminal(), FT_OK);
    // Release from reset but stay in bit-bang for 150 ms: the greeting is lost.
    h.inst->setBitMode(0x29, FT_BITMODE_SYNC_BITBANG);
    h.write(Bytes{0x29});
    h.write(Bytes{0x01});
    h.inst->advanceMs(150);
    // Takes out the two samples of the bit-bang writes, which would otherwise count as output in
    // the check below.
    h.read(2);
    h.inst->setBitMode(0, FT_BITMODE_RESET);
    EXPECT_TRUE(h.readFor(300).empty());
    // Released at once: nothing before 100 ms, the greeting after.
    h.reset(false);
    EXPECT_TRUE(h.readFor(95).empty());
    // This window follows the silent 95 ms, so the greeting has to fall between 95 and 195 ms.
    EXPECT_EQ(h.textFor(100), kMarker + "12345678\r\n");
}

TEST_F(Board, BlankFlashStaysSilent) {
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.reset(false);
    EXPECT_EQ(h.inst->cpuState(), sim::CpuState::Halted);
    // A running program would echo this text; silence shows that nothing runs.
    h.write("hello\r");
    EXPECT_TRUE(h.readFor(500).empty());
}

// A write stopped before its end leaves the vector table's page erased (it
// is written last): whatever the other pages hold, no program starts.
TEST(BoardStart, ErasedVectorTableStartsNoProgram) {
    // from and to are a half-open range, so 0, 0 erases nothing and serves as the control case.
    struct Case {
        const char* what;
        std::size_t from, to;  // erased bytes
        sim::CpuState state;
    };
    const Case cases[] = {
        {"nothing erased", 0, 0, sim::CpuState::Program},
        {"the first page", 0, 0x400, sim::CpuState::Halted},
        {"the stack pointer", 0, 4, sim::CpuState::Halted},
        {"the reset vector", 4, 8, sim::CpuState::Halted},
    };
    for (const Case& c : cases) {
        Host h(simtest::virtualConfig());
        Bytes image = programImage();
        // Two pages of 0x400 bytes, with a second marker at 0x500 that survives the loss of the
        // first page. A Halted result is then due to the vectors, not to a missing marker.
        image.resize(0x800, 0x00);
        const std::string marker = kMarker + "12345678\r";
        std::copy(marker.begin(), marker.end(), image.begin() + 0x500);
        std::fill(image.begin() + c.from, image.begin() + c.to, 0xFF);
        h.inst->loadFlash(0, image);
        ASSERT_EQ(h.openTerminal(), FT_OK);
        h.reset(false);
        EXPECT_EQ(h.inst->cpuState(), c.state) << c.what;
        // The greeting must appear exactly when the program runs, so the reported state and the
        // serial output are checked against each other.
        EXPECT_EQ(h.textFor(300).empty(), c.state == sim::CpuState::Halted) << c.what;
    }
}

// field and after go into the program image; shown is the serial number expected in the greeting.
struct Greeting {
    std::string field;
    std::uint8_t after;
    std::string shown;
};

class Greetings : public ::testing::TestWithParam<Greeting> {};

TEST_P(Greetings, ShowsTheSerialFieldAsFound) {
    Host h(simtest::virtualConfig());
    h.inst->loadFlash(0, programImage(GetParam().field, GetParam().after));
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.reset(false);
    EXPECT_EQ(h.textFor(300), kMarker + GetParam().shown + "\r\n");
}

// A field of eight characters reads the same with 0x0D or 0x00 behind it, nine characters are
// shown whole, and of the eighteen in the last case the first sixteen are shown.
INSTANTIATE_TEST_SUITE_P(
    Fields, Greetings,
    ::testing::Values(Greeting{"12345678", 0x0D, "12345678"},  // the placeholder
                      Greeting{"FT4XYZAB", 0x0D, "FT4XYZAB"},
                      Greeting{"ABC12378", 0x00, "ABC12378"},
                      Greeting{"FT4XYZABA", 0x00, "FT4XYZABA"},
                      Greeting{"FT4XYZAB1234567890", 0x00, "FT4XYZAB12345678"}));

// programImage already puts kMarker in the image; the Drommel text is copied in at 0x20, and the
// greeting must be that text alone.
TEST_F(Board, DrommelMarkerAndFirstMarkerWins) {
    Bytes image = programImage();
    std::string drommel = "Drommel Equipment, 772310, 87654321";
    std::copy(drommel.begin(), drommel.end(), image.begin() + 0x20);
    h.inst->loadFlash(0, image);
    ASSERT_EQ(h.openTerminal(), FT_OK);
    h.reset(false);
    EXPECT_EQ(h.textFor(300), drommel + "\r\n");
}

class Firmware : public Board {
  protected:
    void SetUp() override {
        h.inst->loadFlash(0, programImage());
        ASSERT_EQ(h.openTerminal(), FT_OK);
        h.reset(false);
        // Swallows the greeting, which comes about 100 ms after reset, so that the tests see only
        // the answers to their own input.
        h.readFor(200);
    }
};

TEST_F(Firmware, EchoesEveryByte) {
    Bytes all;
    // The counter is an int because an 8-bit one would wrap at 255 and never end the loop. At 9600
    // baud the 256 bytes take about 267 ms, well inside the 500 ms read below.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    h.write(all);
    EXPECT_EQ(h.readFor(500), all);
}

TEST_F(Firmware, BaudCommandSwitchesAfterTheEcho) {
    h.write("\rBAUD 115200\r");
    // The host still listens at 9600, so reading the whole echo, final \r included, proves that
    // the switch comes after it.
    EXPECT_EQ(h.textFor(100), "\rBAUD 115200\r");
    EXPECT_EQ(h.inst->firmwareBaud(), 115200u);
    // At the old rate the firmware's answer is garbage or nothing.
    h.write("x");
    std::string stale = h.textFor(50);
    EXPECT_EQ(stale.find('x'), std::string::npos);
    h.inst->setBaudRate(115200);
    h.write("\r");
    EXPECT_EQ(h.textFor(50), "\r");
    h.write("\rBAUD 9600\r");
    EXPECT_EQ(h.textFor(50), "\rBAUD 9600\r");
    h.inst->setBaudRate(9600);
    h.write("ok");
    EXPECT_EQ(h.textFor(50), "ok");
}

TEST_F(Firmware, MalformedBaudCommandsAreOnlyEchoed) {
    // In turn: no number, a non-digit in it, a rate too low, lower case, and a rate too high. The
    // host stays at 9600, so the clean echo also shows the rate has not moved.
    for (const char* line :
         {"BAUD\r", "BAUD 12x00\r", "BAUD 50\r", "baud 115200\r", "BAUD 99999999\r"}) {
        h.write(line);
        EXPECT_EQ(h.textFor(100), line);
        EXPECT_EQ(h.inst->firmwareBaud(), 9600u) << line;
    }
}

TEST_F(Firmware, CapSendsAFramedBlock) {
    h.write("CAP\r");
    std::string out = h.textFor(300);
    // rfind with position 0 matches only at the start of the text, so the echo of the command and
    // the opening marker must come first.
    ASSERT_EQ(out.rfind("CAP\r@-CaP%$\r\n", 0), 0u) << out;
    std::size_t end = out.find("@-Ecp%$\r\n");
    ASSERT_NE(end, std::string::npos);
    // The closing marker is 9 characters long with its \r\n; nothing may follow it.
    EXPECT_EQ(end + 9, out.size());
    EXPECT_NE(out.find("PCAL 4190\r\n"), std::string::npos);
}

TEST_F(Firmware, UartBackTo9600AfterEveryReset) {
    h.write("\rBAUD 115200\r");
    h.readFor(100);
    ASSERT_EQ(h.inst->firmwareBaud(), 115200u);
    h.reset(false);
    // Waits past the roughly 100 ms that the firmware needs to start before asking for its rate.
    h.inst->advanceMs(150);
    EXPECT_EQ(h.inst->firmwareBaud(), 9600u);
}

}  // namespace
