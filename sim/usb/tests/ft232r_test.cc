// The FT232R chip model at its USB requests, in front of the instrument on
// the virtual clock: the divisor, the packets and their status bytes, the
// latency timer, the event character, the transmit buffer, bit-bang pins,
// purges, and what it refuses.
#include "ft232r.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ft232r_eeprom.h"
#include "libusb_abi.h"
#include "settings.h"
#include "support/program_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kOut = 0x40;
constexpr std::uint8_t kIn = 0xC0;
// The status bytes on this board: CTS, DSR and DCD asserted (their pins are
// pulled low), nothing waiting to go out.
constexpr std::uint8_t kModemStatus = 0xB1;
constexpr std::uint8_t kLineIdle = 0x60;

// A program in flash that greets with the marker and echoes.
const std::string kGreeting = "Terix Technology, 4180, TX4180S1\r\n";

class Chip : public ::testing::Test {
  protected:
    Chip() {
        sim::Config c;
        c.virtualTime = true;
        std::string error;
        inst = sim::Instrument::create(c, &error);
        testimage::Layout program;  // on blank cells
        program.marker = "Terix Technology, 4180, TX4180S1";
        program.markerAt = 1024;
        program.size = program.markerAt + program.marker.size();
        program.after = -1;
        program.base = 0xFF;
        inst->loadFlash(0, testimage::programImage(program));
        chip = std::make_unique<usbsim::Ft232r>(*inst);
        EXPECT_EQ(chip->claim(), 0);
        // The flash was blank at power-on: a reset through the pins starts
        // the program, which greets 100 ms later.
        EXPECT_EQ(out(0x0B, 0x0429), 0);
        bulkOut(std::string(1, '\x29'));
        inst->advanceMs(1);
        EXPECT_EQ(out(0x0B, 0x0000), 0);
        EXPECT_EQ(out(0x00, 2), 0);
        EXPECT_EQ(inst->cpuState(), sim::CpuState::Program);
    }
    int out(std::uint8_t request, std::uint16_t value, std::uint16_t index = 1) {
        return chip->control(kOut, request, value, index, nullptr, 0);
    }
    Bytes in(std::uint8_t request, std::uint16_t length) {
        Bytes reply(length);
        int n = chip->control(kIn, request, 0, 1, reply.data(), length);
        reply.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return reply;
    }
    Bytes bulkIn(int length = 4096, unsigned timeoutMs = 5000) {
        Bytes data(static_cast<std::size_t>(length));
        int got = 0;
        last = chip->bulkIn(data.data(), length, &got, timeoutMs);
        data.resize(static_cast<std::size_t>(got));
        return data;
    }
    int bulkOut(const std::string& text, unsigned timeoutMs = 1000) {
        int sent = 0;
        last = chip->bulkOut(reinterpret_cast<const std::uint8_t*>(text.data()),
                             static_cast<int>(text.size()), &sent, timeoutMs);
        return sent;
    }
    // The data of a transfer without the status bytes of each packet.
    static std::string payload(const Bytes& transfer) {
        std::string text;
        for (std::size_t at = 0; at < transfer.size(); at += usbsim::kPacketBytes) {
            const std::size_t end = std::min(transfer.size(), at + usbsim::kPacketBytes);
            text.append(transfer.begin() + static_cast<long>(at) + 2,
                        transfer.begin() + static_cast<long>(end));
        }
        return text;
    }

    std::unique_ptr<sim::Instrument> inst;
    std::unique_ptr<usbsim::Ft232r> chip;
    int last = 0;
};

TEST(Ft232rDivisor, RatesTheDivisorRequestsGive) {
    struct Case {
        std::uint16_t value, index;
        std::uint32_t rate;
    };
    // Integer in value bits 0-13; eighths coded in value bits 14-15 and
    // index bit 0: 0 -> 0, 1 -> 4/8, 2 -> 2/8, 3 -> 1/8, 4 -> 3/8, 5..7 -> 5/8..7/8.
    const Case cases[] = {
        {0x4138, 0, 9600},     // 312.5
        {0x001A, 0, 115385},   // 26: 115200 lands 0.16 % high
        {0x8003, 0, 923077},   // 3.25: 921600
        {0xC002, 0, 1411765},  // 2.125
        {0x0002, 0, 1500000},  // 2
        {0x0001, 0, 2000000},  // integers 1 and 0 stand for 2 and 3 Mbaud
        {0x0000, 0, 3000000},  //
        {0x000A, 1, 289157},   // 10.375: the index bit
        {0xC00A, 1, 275862},   // 10.875
        {0x3FFF, 0, 183},      // the largest divisor
        {0x09C4, 0, 1200},     // 2500
    };
    for (const Case& c : cases)
        EXPECT_EQ(usbsim::ft232rRate(c.value, c.index), c.rate) << std::hex << c.value;
}

TEST_F(Chip, DescriptorsNameAnFt232r) {
    const Bytes device = chip->deviceDescriptor();
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[8] | device[9] << 8, 0x0403);
    EXPECT_EQ(device[10] | device[11] << 8, 0x6001);
    EXPECT_EQ(device[12] | device[13] << 8, 0x0600);  // bcdDevice: hosts tell the chip by it
    const Bytes config = chip->configurationDescriptor();
    ASSERT_EQ(config.size(), static_cast<std::size_t>(config[2]));
    EXPECT_EQ(config[18 + 2], usbsim::kBulkInEndpoint);
    EXPECT_EQ(config[18 + 4], usbsim::kPacketBytes);
    EXPECT_EQ(chip->stringDescriptor(2), "Terix USB UART");
    EXPECT_EQ(chip->stringDescriptor(3), "TX4180S1");
    EXPECT_EQ(chip->stringDescriptor(4), "");
}

TEST_F(Chip, EveryPacketLeadsWithTheStatusAndAShortOneEndsTheTransfer) {
    ASSERT_EQ(out(0x03, 0x4138, 0), 0);  // 9600
    inst->advanceMs(300);                // the greeting has come
    Bytes got = bulkIn();
    EXPECT_EQ(last, 0);
    ASSERT_EQ(got.size(), 2 + kGreeting.size());
    EXPECT_EQ(got[0], kModemStatus);
    EXPECT_EQ(got[1], kLineIdle);
    EXPECT_EQ(payload(got), kGreeting);

    // More than a packet waiting: full packets of 62, then the short rest.
    bulkOut("CAP\r");
    inst->advanceMs(400);
    got = bulkIn();
    ASSERT_GT(got.size(),
              std::size_t{usbsim::kPacketBytes});  // 89 bytes: a full packet and the rest
    for (std::size_t at = 0; at < got.size(); at += usbsim::kPacketBytes) {
        EXPECT_EQ(got[at], kModemStatus) << at;
        EXPECT_EQ(got[at + 1], kLineIdle) << at;
    }
    EXPECT_NE(got.size() % usbsim::kPacketBytes, 0u);
    const std::string text = payload(got);
    EXPECT_EQ(text.substr(0, 13), "CAP\r@-CaP%$\r\n");
    EXPECT_EQ(text.substr(text.size() - 9), "@-Ecp%$\r\n");
}

TEST_F(Chip, WithNothingToSendThePacketGoesWhenTheLatencyTimerRunsOut) {
    inst->advanceMs(300);
    bulkIn();  // the greeting
    for (std::uint8_t ms : {16, 2, 255}) {
        if (ms != 16) {
            ASSERT_EQ(out(0x09, ms), 0);
        }
        EXPECT_EQ(in(0x0A, 1), Bytes{ms});
        const std::uint64_t before = inst->nowUs();
        EXPECT_EQ(bulkIn(), (Bytes{kModemStatus, kLineIdle}));
        EXPECT_EQ(inst->nowUs() - before, ms * 1000u);
    }
}

TEST_F(Chip, EventCharacterSendsThePacketAtOnce) {
    ASSERT_EQ(out(0x09, 255), 0);
    ASSERT_EQ(out(0x06, 0x100 | '\n'), 0);
    inst->advanceMs(100);  // the program starts; its greeting is on the way
    const std::uint64_t before = inst->nowUs();
    Bytes got = bulkIn();
    EXPECT_EQ(payload(got), kGreeting);
    // 36 bytes at 9600 baud, well before the 255 ms timer.
    EXPECT_LT(inst->nowUs() - before, 50'000u);
    // Off again: the timer decides.
    ASSERT_EQ(out(0x06, '\n'), 0);
    bulkOut("x\n");
    const std::uint64_t start = inst->nowUs();
    EXPECT_EQ(payload(bulkIn()), "x\n");
    EXPECT_EQ(inst->nowUs() - start, 255'000u);
}

// One model of when an answer reaches the host (host_delivery.h): the
// greeting ended by the event character is the host's at the same moment
// through the chip as through the D2XX front of the same instrument, one
// USB frame after the character came.
TEST_F(Chip, EventCharacterAnswerReachesTheHostWhenTheD2xxFrontHandsItOver) {
    ASSERT_EQ(out(0x09, 255), 0);
    ASSERT_EQ(out(0x06, 0x100 | '\n'), 0);
    EXPECT_EQ(payload(bulkIn()), kGreeting);
    const std::uint64_t chipUs = inst->nowUs();

    sim::Config c;
    c.virtualTime = true;
    std::string error;
    std::unique_ptr<sim::Instrument> d2xx = sim::Instrument::create(c, &error);
    ASSERT_NE(d2xx, nullptr) << error;
    d2xx->loadFlash(0, inst->flash());
    ASSERT_EQ(d2xx->open("TX4180S1", FT_OPEN_BY_SERIAL_NUMBER), FT_OK);
    // The same reset through the pins as the fixture's.
    ASSERT_EQ(d2xx->setBitMode(0x29, FT_BITMODE_SYNC_BITBANG), FT_OK);
    std::uint8_t pins = 0x29;
    FT_DWORD n = 0;
    ASSERT_EQ(d2xx->write(&pins, 1, &n), FT_OK);
    d2xx->advanceMs(1);
    ASSERT_EQ(d2xx->setBitMode(0, FT_BITMODE_RESET), FT_OK);
    ASSERT_EQ(d2xx->purge(FT_PURGE_RX), FT_OK);
    ASSERT_EQ(d2xx->setLatencyTimer(255), FT_OK);
    ASSERT_EQ(d2xx->setChars('\n', true, 0, false), FT_OK);
    ASSERT_EQ(d2xx->setTimeouts(5000, 1000), FT_OK);
    std::string got(kGreeting.size(), '\0');
    ASSERT_EQ(d2xx->read(&got[0], static_cast<FT_DWORD>(got.size()), &n), FT_OK);
    EXPECT_EQ(got.substr(0, n), kGreeting);
    EXPECT_EQ(d2xx->nowUs(), chipUs);
}

TEST_F(Chip, TransmitBufferHolds128BytesAndTheTransferTimesOut) {
    inst->advanceMs(300);
    const std::string block(300, 'a');
    const std::uint64_t before = inst->nowUs();
    const int sent = bulkOut(block, 10);
    EXPECT_EQ(last, LIBUSB_ERROR_TIMEOUT);
    // 128 in the buffer and what the line took in 10 ms at 9600 baud.
    EXPECT_GE(sent, 128 + 9);
    EXPECT_LE(sent, 128 + 11);
    EXPECT_EQ(inst->nowUs() - before, 10'000u);
    EXPECT_EQ(bulkOut(block, 0), 300);
    EXPECT_EQ(last, 0);
}

TEST_F(Chip, BitBangDrivesThePinsAndReadsThemBack) {
    inst->advanceMs(300);
    bulkIn();
    // The reset pattern of the programmer: D3, D5 and D0 outputs.
    ASSERT_EQ(out(0x0B, 0x0400 | 0x29), 0);
    bulkOut(std::string(1, '\x29'));
    inst->advanceMs(5);
    EXPECT_EQ(inst->cpuState(), sim::CpuState::Reset);
    EXPECT_EQ(in(0x0C, 1), Bytes{0xBF});  // outputs high, D7, D4, D2, D1 pulled up
    // One sample for the byte: the pins before it took effect.
    EXPECT_EQ(bulkIn(), (Bytes{0x81, kLineIdle, 0x96}));
    ASSERT_EQ(out(0x0B, 0x0000), 0);
    EXPECT_EQ(inst->cpuState(), sim::CpuState::Program);
    EXPECT_EQ(in(0x0C, 1), Bytes{0x97});
    EXPECT_EQ(in(0x05, 2), (Bytes{kModemStatus, kLineIdle}));
}

TEST_F(Chip, PurgesEmptyTheFifoTheyName) {
    inst->advanceMs(300);
    // 2: what came from the line for the host.
    ASSERT_EQ(out(0x00, 2), 0);
    EXPECT_EQ(bulkIn(), (Bytes{kModemStatus, kLineIdle}));
    // 1: what the host wrote that has not gone out.
    bulkOut(std::string(100, 'z'));
    EXPECT_EQ(inst->transmitPending(), 100u);
    EXPECT_EQ(in(0x05, 2), (Bytes{kModemStatus, 0x00}));
    ASSERT_EQ(out(0x00, 1), 0);
    EXPECT_EQ(inst->transmitPending(), 0u);
    inst->advanceMs(200);
    EXPECT_EQ(bulkIn(), (Bytes{kModemStatus, kLineIdle}));  // nothing echoed
}

TEST_F(Chip, SettingsItDoesNotCarryStallAndSayWhat) {
    struct Case {
        std::uint8_t request;
        std::uint16_t value;
        const char* said;
    };
    const Case cases[] = {
        {0x0B, 0x0229, "bit mode 0x2"},            // MPSSE: not on an FT232R
        {0x04, 0x0006, "data bits 0x6"},
        {0x04, 0x0808, "stop bits code 0x1"},      // 1.5 stop bits
        {0x04, 0x0508, "parity 0x5"},
        {0x09, 0x0000, "latency timer 0x0"},
        {0x00, 0x0003, "reset value 0x3"},
        {0x42, 0x0000, "vendor request 0x42"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(out(c.request, c.value), LIBUSB_ERROR_PIPE) << c.said;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(chip->control(0x21, 0x20, 0, 0, nullptr, 0), LIBUSB_ERROR_PIPE);  // a class request
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("request type 0x21"),
              std::string::npos);
}

TEST_F(Chip, TheLineRunsAtTheRateTheDivisorGives) {
    inst->advanceMs(300);
    bulkIn();
    // 8E1 at 115200: the processor's firmware stays at 9600 8N1, so the
    // echo of what the host sends is lost or garbled.
    ASSERT_EQ(out(0x04, 0x0208), 0);
    ASSERT_EQ(out(0x03, 0x001A, 0), 0);
    EXPECT_EQ(chip->lineRate(), 115385u);
    bulkOut("hello\r");
    inst->advanceMs(200);
    EXPECT_EQ(payload(bulkIn()).find("hello"), std::string::npos);
}

// ---- the standard requests ----

Bytes standardIn(usbsim::Ft232r& chip, std::uint8_t type, std::uint8_t request,
                 std::uint16_t value, std::uint16_t index, std::uint16_t length, int* result) {
    Bytes reply(length);
    *result = chip.control(type, request, value, index, reply.data(), length);
    reply.resize(*result < 0 ? 0 : static_cast<std::size_t>(*result));
    return reply;
}

TEST_F(Chip, StandardRequestsAnswerAsAFullSpeedDevice) {
    int r = 0;
    auto get = [&](std::uint16_t value, std::uint16_t index = 0, std::uint16_t length = 255) {
        return standardIn(*chip, 0x80, 0x06, value, index, length, &r);
    };
    const Bytes device = chip->deviceDescriptor();
    EXPECT_EQ(get(0x0100), device);
    EXPECT_EQ(get(0x0100, 0, 8), Bytes(device.begin(), device.begin() + 8));
    EXPECT_EQ(get(0x0200), chip->configurationDescriptor());
    EXPECT_EQ(get(0x0200, 0, 9).size(), 9u);
    EXPECT_EQ(get(0x0300), (Bytes{4, 3, 0x09, 0x04}));  // US English alone
    const Bytes product = get(0x0302, 0x0409);
    ASSERT_EQ(product.size(), 2 + 2 * std::string("Terix USB UART").size());
    EXPECT_EQ(product[0], product.size());
    EXPECT_EQ(product[1], 3);
    EXPECT_EQ(product[2], 'T');
    EXPECT_EQ(product[3], 0);
    // What the chip lacks stalls: a string it has not, one in another
    // language, the second configuration, and the descriptors of high speed
    // and USB 2.1 (device qualifier, other speed configuration, BOS).
    for (auto [value, index] : {std::pair<int, int>{0x0304, 0x0409}, {0x0302, 0x0407},
                                {0x0201, 0}, {0x0600, 0}, {0x0700, 0}, {0x0F00, 0}}) {
        get(static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(index));
        EXPECT_EQ(r, LIBUSB_ERROR_PIPE) << std::hex << value;
    }

    EXPECT_EQ(standardIn(*chip, 0x80, 0x00, 0, 0, 2, &r), (Bytes{0, 0}));  // bus powered
    EXPECT_EQ(standardIn(*chip, 0x81, 0x00, 0, 0, 2, &r), (Bytes{0, 0}));
    EXPECT_EQ(standardIn(*chip, 0x80, 0x08, 0, 0, 1, &r), Bytes{1});
    EXPECT_EQ(standardIn(*chip, 0x81, 0x0A, 0, 0, 1, &r), Bytes{0});
    // Remote wake-up, which the configuration offers.
    EXPECT_EQ(chip->control(0x00, 0x03, 1, 0, nullptr, 0), 0);
    EXPECT_EQ(standardIn(*chip, 0x80, 0x00, 0, 0, 2, &r), (Bytes{2, 0}));
    EXPECT_EQ(chip->control(0x00, 0x01, 1, 0, nullptr, 0), 0);
    EXPECT_EQ(chip->control(0x00, 0x03, 2, 0, nullptr, 0), LIBUSB_ERROR_PIPE);  // test mode
    // A halted endpoint stalls its transfers until the halt is cleared.
    EXPECT_EQ(chip->control(0x02, 0x03, 0, 0x81, nullptr, 0), 0);
    EXPECT_EQ(standardIn(*chip, 0x82, 0x00, 0, 0x81, 2, &r), (Bytes{1, 0}));
    bulkIn();
    EXPECT_EQ(last, LIBUSB_ERROR_PIPE);
    EXPECT_EQ(chip->control(0x02, 0x01, 0, 0x81, nullptr, 0), 0);
    EXPECT_EQ(standardIn(*chip, 0x82, 0x00, 0, 0x81, 2, &r), (Bytes{0, 0}));
    bulkIn();
    EXPECT_EQ(last, 0);
    standardIn(*chip, 0x82, 0x00, 0, 0x83, 2, &r);
    EXPECT_EQ(r, LIBUSB_ERROR_PIPE);  // no such endpoint
    // Only setting 0 of interface 0; unconfigured, the endpoints are gone.
    EXPECT_EQ(chip->control(0x01, 0x0B, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(chip->control(0x01, 0x0B, 1, 0, nullptr, 0), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(chip->control(0x00, 0x09, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(standardIn(*chip, 0x80, 0x08, 0, 0, 1, &r), Bytes{0});
    bulkOut("x");
    EXPECT_EQ(last, LIBUSB_ERROR_IO);
    EXPECT_EQ(chip->control(0x00, 0x09, 2, 0, nullptr, 0), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(chip->control(0x00, 0x09, 1, 0, nullptr, 0), 0);
    EXPECT_EQ(bulkOut("x"), 1);
}

// Writes a whole EEPROM image through the chip's write request.
void program(usbsim::Ft232r& chip, const ft232r::Settings& settings) {
    ft232r::Image image{};
    std::string error;
    ASSERT_TRUE(ft232r::encode(settings, &image, &error)) << error;
    for (std::uint16_t i = 0; i < ft232r::kWords; ++i)
        ASSERT_EQ(chip.control(kOut, 0x91, image[i], i, nullptr, 0), 0);
}

// Every descriptor field the EEPROM holds comes from it at enumeration:
// written, it shows after the next port reset, not before.
TEST_F(Chip, DescriptorsFollowTheEepromAfterAPortReset) {
    ft232r::Settings s;
    s.serial = "TX4180S1";
    s.description = "Terix USB UART";
    s.selfPowered = true;
    s.remoteWakeup = false;
    s.maxPowerMa = 250;
    s.usbVersion = 0x0110;
    s.productId = 0x6015;
    program(*chip, s);
    EXPECT_EQ(chip->configurationDescriptor()[7], 0xA0);
    EXPECT_EQ(chip->configurationDescriptor()[8], 45);
    chip->busReset();
    const Bytes config = chip->configurationDescriptor();
    EXPECT_EQ(config[7], 0xC0);  // self powered, no remote wake-up
    EXPECT_EQ(config[8], 125);   // 250 mA
    const Bytes device = chip->deviceDescriptor();
    EXPECT_EQ(device[2] | device[3] << 8, 0x0110);
    EXPECT_EQ(device[10] | device[11] << 8, 0x6015);
    EXPECT_EQ(device[12] | device[13] << 8, 0x0600);  // the chip's own release, whatever is stored
    int r = 0;
    EXPECT_EQ(standardIn(*chip, 0x80, 0x00, 0, 0, 2, &r), (Bytes{1, 0}));  // self powered
    EXPECT_EQ(chip->control(0x00, 0x03, 1, 0, nullptr, 0), LIBUSB_ERROR_PIPE);  // no wake-up
}

// ---- line settings ----

// Two stop bits: the firmware's UART reads the first and echoes, the line
// takes one bit time more for each byte.
TEST_F(Chip, TwoStopBitsCostTimeNotBytes) {
    inst->advanceMs(300);
    bulkIn();
    ASSERT_EQ(out(0x04, 0x1008), 0);  // 8N2
    bulkOut(std::string(10, 'x'));
    inst->advanceMs(11);  // 10 bytes of 10 bits at 9600 would be gone by now
    EXPECT_GT(inst->transmitPending(), 0u);
    inst->advanceMs(1);   // ... of 11 bits, by 11.5 ms
    EXPECT_EQ(inst->transmitPending(), 0u);
    inst->advanceMs(100);
    EXPECT_EQ(payload(bulkIn()), std::string(10, 'x'));
}

// The firmware runs 8N1. Seven data bits: it takes each byte with its top
// bit set and never sees the command; mark or space parity: its UART
// rejects the frames, and what it sends comes to the host as errors.
TEST_F(Chip, FramingTheFirmwareDoesNotShareNeverReachesIt) {
    inst->advanceMs(300);
    bulkIn();
    ASSERT_EQ(out(0x04, 0x0007), 0);  // 7N1
    bulkOut("BAUD 19200\r");
    inst->advanceMs(200);
    bulkIn();
    EXPECT_EQ(inst->firmwareBaud(), 9600u);
    for (std::uint16_t framing : {0x0308, 0x0408}) {  // 8M1, 8S1
        ASSERT_EQ(out(0x04, framing), 0);
        ASSERT_EQ(out(0x07, 0x0100 | '~'), 0);  // the error character on
        bulkOut("hello\r");
        inst->advanceMs(200);
        const Bytes got = bulkIn();
        EXPECT_EQ(payload(got).find("hello"), std::string::npos) << framing;
    }
    ASSERT_EQ(out(0x04, 0x0008), 0);
    bulkOut("\rBAUD 19200\r");  // a fresh line after the garbage
    inst->advanceMs(200);
    EXPECT_EQ(payload(bulkIn()), "\rBAUD 19200\r");
    EXPECT_EQ(inst->firmwareBaud(), 19200u);
}

// Bytes from the firmware that the chip's receiver rejects are counted in
// the line status (parity error 0x04, framing error 0x08) and, with the
// error character on, stand in the data as it.
TEST_F(Chip, ErrorsOnTheLineShowInTheLineStatus) {
    inst->advanceMs(300);
    bulkIn();
    ASSERT_EQ(out(0x07, 0x0100 | '~'), 0);
    ASSERT_EQ(out(0x04, 0x0208), 0);  // 8E1 against the firmware's 8N1
    // The reset pins restart the firmware, which greets.
    ASSERT_EQ(out(0x0B, 0x0429), 0);
    bulkOut(std::string(1, '\x29'));
    inst->advanceMs(1);
    ASSERT_EQ(out(0x0B, 0x0000), 0);
    ASSERT_EQ(out(0x00, 2), 0);
    inst->advanceMs(300);
    const Bytes got = bulkIn();
    ASSERT_GT(got.size(), 2u);
    EXPECT_NE(got[1] & 0x0C, 0) << std::hex << int(got[1]);
    EXPECT_EQ(payload(got), std::string(kGreeting.size(), '~'));
    // The next packet reports no new error.
    EXPECT_EQ(bulkIn(), (Bytes{kModemStatus, kLineIdle}));
}

// A break holds the line low: nothing reaches the firmware while it lasts.
TEST_F(Chip, ABreakHoldsTheLine) {
    inst->advanceMs(300);
    bulkIn();
    ASSERT_EQ(out(0x04, 0x4008), 0);
    bulkOut("lost\r");
    inst->advanceMs(200);
    EXPECT_EQ(bulkIn(), (Bytes{kModemStatus, kLineIdle}));
    ASSERT_EQ(out(0x04, 0x0008), 0);
    bulkOut("back\r");
    inst->advanceMs(200);
    EXPECT_EQ(payload(bulkIn()), "back\r");
}

// ---- bit modes ----

// Asynchronous bit-bang drives the pins as synchronous does, the board's
// reset wiring with them, but queues no samples: the host reads the pins.
TEST_F(Chip, AsynchronousBitBangDrivesThePinsWithoutSamples) {
    inst->advanceMs(300);
    bulkIn();
    ASSERT_EQ(out(0x0B, 0x0100 | 0x29), 0);
    bulkOut(std::string("\x29\x29\x29", 3));
    inst->advanceMs(5);
    EXPECT_EQ(inst->cpuState(), sim::CpuState::Reset);
    EXPECT_EQ(in(0x0C, 1), Bytes{0xBF});
    EXPECT_EQ(bulkIn(), (Bytes{0x81, kLineIdle}));  // no samples
    bulkOut(std::string(1, '\x00'));
    inst->advanceMs(1);
    EXPECT_EQ(in(0x0C, 1), Bytes{0x96});
    EXPECT_EQ(inst->cpuState(), sim::CpuState::Program);  // reset released by the pins
}

// CBUS bit-bang drives only the pins the EEPROM gives to I/O mode; the
// others show their functions. The UART goes on meanwhile.
TEST_F(Chip, CbusBitBangDrivesThePinsTheEepromAllows) {
    inst->advanceMs(300);
    bulkIn();
    // The factory functions: TXLED#, RXLED# (idle high), TXDEN, PWREN# (low).
    ASSERT_EQ(out(0x0B, 0x2000 | 0xF0), 0);
    EXPECT_EQ(in(0x0C, 1), Bytes{0x03});
    ft232r::Settings s;
    s.serial = "TX4180S1";
    s.description = "Terix USB UART";
    struct Case {
        std::uint8_t mask, pins;
    };
    // Directions in the high nibble, levels low; inputs read high.
    s.cbus = {ft232r::kCbusIoMode, ft232r::kCbusIoMode, ft232r::kCbusIoMode, ft232r::kCbusTxLed,
              ft232r::kCbusSleep};
    program(*chip, s);
    EXPECT_EQ(in(0x0C, 1), Bytes{0x03});  // read at enumeration only
    chip->busReset();
    ASSERT_EQ(chip->claim(), 0);
    for (const Case& c : {Case{0xF0, 0x08}, Case{0xF5, 0x0D}, Case{0x12, 0x0E}, Case{0x00, 0x0F}}) {
        ASSERT_EQ(out(0x0B, 0x2000 | c.mask), 0);
        EXPECT_EQ(in(0x0C, 1), Bytes{c.pins}) << std::hex << int(c.mask);
    }
    // SLEEP# and the bit-bang strobes read high, a clock output low.
    s.cbus = {ft232r::kCbusSleep, ft232r::kCbusClk12, ft232r::kCbusBitbangWr,
              ft232r::kCbusBitbangRd, ft232r::kCbusSleep};
    program(*chip, s);
    chip->busReset();
    ASSERT_EQ(chip->claim(), 0);
    for (const Case& c : {Case{0xF0, 0x0D}, Case{0xFF, 0x0D}}) {
        ASSERT_EQ(out(0x0B, 0x2000 | c.mask), 0);
        EXPECT_EQ(in(0x0C, 1), Bytes{c.pins}) << std::hex << int(c.mask);
    }
    // PWREN# goes high when the host unconfigures the device.
    s.cbus = {ft232r::kCbusPwrEn, ft232r::kCbusPwrEn, ft232r::kCbusPwrEn, ft232r::kCbusPwrEn,
              ft232r::kCbusSleep};
    program(*chip, s);
    chip->busReset();
    ASSERT_EQ(chip->claim(), 0);
    ASSERT_EQ(out(0x0B, 0x2000), 0);
    EXPECT_EQ(in(0x0C, 1), Bytes{0x00});
    ASSERT_EQ(chip->setConfiguration(0), 0);
    EXPECT_EQ(in(0x0C, 1), Bytes{0x0F});
    ASSERT_EQ(chip->setConfiguration(1), 0);
    bulkOut("echo\r");
    inst->advanceMs(200);
    EXPECT_EQ(payload(bulkIn()), "echo\r");
}

}  // namespace

namespace {

// The chip keeps its settings across claims, as the hardware does: a new
// session starts with the rate, the parity and the latency timer the last
// one left (and a request takes effect while nobody has claimed the
// interface); a port reset puts them back to their power-on values.
TEST_F(Chip, SettingsOutliveTheClaimUntilAPortReset) {
    inst->advanceMs(300);
    bulkIn();  // the greeting
    ASSERT_EQ(out(0x09, 3), 0);
    ASSERT_EQ(out(0x04, 0x0208), 0);  // 8E1
    chip->release();
    ASSERT_EQ(out(0x03, 0x001A, 0), 0);  // 115200
    ASSERT_EQ(chip->claim(), 0);
    EXPECT_EQ(in(0x0A, 1), Bytes{3});
    EXPECT_EQ(chip->lineRate(), 115385u);
    std::uint64_t before = inst->nowUs();
    EXPECT_EQ(bulkIn(), (Bytes{kModemStatus, kLineIdle}));
    EXPECT_EQ(inst->nowUs() - before, 3000u);
    // The firmware stays at 9600 8N1: nothing of its echo comes out right.
    bulkOut("hello\r");
    inst->advanceMs(200);
    EXPECT_EQ(payload(bulkIn()).find("hello"), std::string::npos);

    chip->busReset();
    ASSERT_EQ(chip->claim(), 0);
    EXPECT_EQ(in(0x0A, 1), Bytes{16});
    EXPECT_EQ(chip->lineRate(), 9600u);
    bulkOut("hello\r");
    inst->advanceMs(200);
    before = inst->nowUs();
    EXPECT_EQ(payload(bulkIn()), "hello\r");
    EXPECT_EQ(inst->nowUs() - before, 16'000u);  // the power-on latency timer
}

// One front has the line at a time: the instrument's D2XX front cannot
// open it while the chip has the interface claimed, nor the chip claim it
// during a D2XX session.
TEST_F(Chip, OneFrontHasTheLineAtATime) {
    EXPECT_EQ(inst->open("TX4180S1", FT_OPEN_BY_SERIAL_NUMBER), FT_DEVICE_NOT_OPENED);
    chip->release();
    ASSERT_EQ(inst->open("TX4180S1", FT_OPEN_BY_SERIAL_NUMBER), FT_OK);
    EXPECT_EQ(chip->claim(), LIBUSB_ERROR_IO);
    ASSERT_EQ(inst->close(), FT_OK);
    EXPECT_EQ(chip->claim(), 0);
}

const std::uint8_t kData[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};

int vendorOut(usbsim::Ft232r& chip, std::uint8_t request, std::uint16_t value) {
    return chip.control(kOut, request, value, 0, nullptr, 0);
}

// The driver's faults at the USB level: a refused call stalls the request
// that does what the call does, counted from the unit's power-up; short:N
// cuts the N-th bulk OUT transfer short; gone:N takes the chip off the bus.
TEST(Ft232rFaults, EachStopsTheRequestThatCarriesIt) {
    using Check = void (*)(usbsim::Ft232r&, sim::Instrument&);
    struct Case {
        const char* fault;
        Check check;
    };
    const Case cases[] = {
        {"refuse:OpenEx:1",
         [](usbsim::Ft232r& chip, sim::Instrument&) {
             EXPECT_EQ(chip.claim(), LIBUSB_ERROR_IO);
             EXPECT_EQ(chip.claim(), 0);
         }},
        {"refuse:SetBaudRate:1",
         [](usbsim::Ft232r& chip, sim::Instrument& inst) {
             ASSERT_EQ(chip.claim(), 0);
             EXPECT_EQ(vendorOut(chip, 0x03, 0x001A), LIBUSB_ERROR_IO);
             EXPECT_EQ(chip.lineRate(), 9600u);
             EXPECT_EQ(vendorOut(chip, 0x03, 0x001A), 0);
             EXPECT_EQ(chip.lineRate(), 115385u);
             // Plugged in again, it counts afresh.
             inst.unplug();
             inst.plug();
             chip.powerUp();
             ASSERT_EQ(chip.claim(), 0);
             EXPECT_EQ(vendorOut(chip, 0x03, 0x001A), LIBUSB_ERROR_IO);
         }},
        {"refuse:SetLatencyTimer",
         [](usbsim::Ft232r& chip, sim::Instrument&) {
             EXPECT_EQ(vendorOut(chip, 0x09, 2), LIBUSB_ERROR_IO);
             EXPECT_EQ(chip.latencyMs(), 16u);
         }},
        {"refuse:SetChars",
         [](usbsim::Ft232r& chip, sim::Instrument&) {
             EXPECT_EQ(vendorOut(chip, 0x06, 0x100 | '\n'), LIBUSB_ERROR_IO);
             EXPECT_EQ(vendorOut(chip, 0x07, 0x100 | '?'), LIBUSB_ERROR_IO);
         }},
        {"refuse:SetDataCharacteristics",
         [](usbsim::Ft232r& chip, sim::Instrument&) {
             EXPECT_EQ(vendorOut(chip, 0x04, 0x0208), LIBUSB_ERROR_IO);
         }},
        {"refuse:Purge",
         [](usbsim::Ft232r& chip, sim::Instrument& inst) {
             ASSERT_EQ(chip.claim(), 0);
             int sent = 0;
             ASSERT_EQ(chip.bulkOut(kData, 10, &sent, 0), 0);
             EXPECT_EQ(vendorOut(chip, 0x00, 1), LIBUSB_ERROR_IO);
             EXPECT_EQ(inst.transmitPending(), 10u);
         }},
        {"refuse:SetBitMode",
         [](usbsim::Ft232r& chip, sim::Instrument& inst) {
             ASSERT_EQ(chip.claim(), 0);
             EXPECT_EQ(vendorOut(chip, 0x0B, 0x0429), LIBUSB_ERROR_IO);
             int sent = 0;
             ASSERT_EQ(chip.bulkOut(kData, 1, &sent, 0), 0);
             inst.advanceMs(5);
             EXPECT_NE(inst.cpuState(), sim::CpuState::Reset);
         }},
        {"refuse:Write:2",
         [](usbsim::Ft232r& chip, sim::Instrument&) {
             ASSERT_EQ(chip.claim(), 0);
             int sent = -1;
             EXPECT_EQ(chip.bulkOut(kData, 10, &sent, 0), 0);
             EXPECT_EQ(sent, 10);
             EXPECT_EQ(chip.bulkOut(kData, 10, &sent, 0), LIBUSB_ERROR_IO);
             EXPECT_EQ(sent, 0);
         }},
        {"refuse:Read:2",
         [](usbsim::Ft232r& chip, sim::Instrument&) {
             ASSERT_EQ(chip.claim(), 0);
             std::uint8_t data[64];
             int got = -1;
             EXPECT_EQ(chip.bulkIn(data, 64, &got, 0), 0);
             EXPECT_EQ(got, 2);  // the status alone, when the timer ran out
             EXPECT_EQ(chip.bulkIn(data, 64, &got, 0), LIBUSB_ERROR_IO);
             EXPECT_EQ(got, 0);
         }},
        {"short:2",
         [](usbsim::Ft232r& chip, sim::Instrument&) {
             ASSERT_EQ(chip.claim(), 0);
             int sent = -1;
             EXPECT_EQ(chip.bulkOut(kData, 10, &sent, 0), 0);
             EXPECT_EQ(chip.bulkOut(kData, 10, &sent, 0), LIBUSB_ERROR_TIMEOUT);
             EXPECT_EQ(sent, 9);
         }},
        {"gone:14",
         [](usbsim::Ft232r& chip, sim::Instrument& inst) {
             ASSERT_EQ(chip.claim(), 0);
             int sent = -1;
             EXPECT_EQ(chip.bulkOut(kData, 10, &sent, 0), 0);
             EXPECT_EQ(chip.bulkOut(kData, 10, &sent, 0), LIBUSB_ERROR_IO);
             EXPECT_EQ(sent, 4);
             EXPECT_FALSE(inst.attached());
             std::uint8_t data[64];
             EXPECT_EQ(chip.bulkIn(data, 64, &sent, 0), LIBUSB_ERROR_IO);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        sim::Config config;
        config.virtualTime = true;
        std::string error;
        ASSERT_TRUE(sim::applySetting("fault", c.fault, &config, &error)) << error;
        std::unique_ptr<sim::Instrument> inst = sim::Instrument::create(config, &error);
        ASSERT_NE(inst, nullptr) << error;
        usbsim::Ft232r chip(*inst);
        c.check(chip, *inst);
    }
}

}  // namespace
