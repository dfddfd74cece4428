/*
 * Plays the instrument's own program on its serial port. start() sends the greeting; onByte()
 * echoes and collects a line, which command() then obeys by switching the baud rate or sending the
 * capture block. Greeting and model come from a fresh scan of the flash each time, so new flash
 * contents show at the next start or CAP. Between bytes only the unfinished line is kept.
 */
#include "firmware.h"

#include <cstring>

namespace sim {

namespace {

struct Marker {
    const char* prefix;  // up to the serial field
    const char* model;
};

constexpr Marker kMarkers[] = {
    {"Terix Technology, 4180, ", "4180"},
    {"Terix Technology, 4190, ", "4190"},
    {"Drommel Equipment, 772310, ", "772310"},
};

constexpr std::uint32_t kMinBaud = 1200;
constexpr std::uint32_t kMaxBaud = 3000000;  // what the USART makes at 48 MHz

}  // namespace

bool holdsProgram(const Flash& flash, const ProductInfo& product, std::uint32_t offset) {
    // The first word is the initial stack pointer. It may equal the end of SRAM, because the stack
    // grows down from there. Bit 0 of the reset vector only marks Thumb code, so it is cleared
    // before the range check.
    std::uint32_t sp = flash.word(offset);
    std::uint32_t pc = flash.word(offset + 4) & ~1u;
    return sp > kSramBase && sp <= kSramBase + product.sramSize && pc >= kFlashBase &&
           pc < kFlashBase + flash.size();
}

std::string identification(const Flash& flash, std::string* model) {
    const std::vector<std::uint8_t>& cells = flash.cells();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        for (const Marker& m : kMarkers) {
            std::size_t n = std::strlen(m.prefix);
            if (cells.size() - i < n || std::memcmp(cells.data() + i, m.prefix, n) != 0)
                continue;
            // The firmware's field holds up to 16 characters; the text ends at
            // the first zero or other non-printable byte.
            std::size_t field = i + n;
            std::string text(m.prefix);
            // An erased cell (0xFF) also ends the field, so a marker with nothing behind it gives
            // just the prefix.
            for (std::size_t k = field; k < field + 16 && k < cells.size(); ++k) {
                if (cells[k] < 0x20 || cells[k] > 0x7E)
                    break;
                text.push_back(static_cast<char>(cells[k]));
            }
            if (model != nullptr)
                *model = m.model;
            return text;
        }
    }
    return std::string();
}

void Firmware::start() {
    line_.clear();
    std::string id = identification(flash_);
    if (!id.empty())
        port_.send(id + "\r\n");
}

void Firmware::onByte(std::uint8_t byte) {
    port_.send(std::string(1, static_cast<char>(byte)));
    if (byte == '\r' || byte == '\n') {
        std::string line = line_;
        // Emptied before the command runs, so the next byte starts a new line. With "\r\n" the
        // second byte ends an empty line, which command() ignores.
        line_.clear();
        command(line);
        return;
    }
    if (line_.size() < 80)
        line_.push_back(static_cast<char>(byte));
}

void Firmware::command(const std::string& line) {
    if (line.rfind("BAUD ", 0) == 0) {
        std::string digits = line.substr(5);
        // Seven digits are enough for 3000000, and the limit keeps std::stoul from throwing on a
        // number too large.
        if (digits.empty() || digits.size() > 7 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return;
        unsigned long rate = std::stoul(digits);
        if (rate >= kMinBaud && rate <= kMaxBaud)
            port_.setBaud(static_cast<std::uint32_t>(rate));
        return;
    }
    if (line == "CAP") {
        std::string model;
        std::string id = identification(flash_, &model);
        if (model.empty())
            model = "unknown";
        std::string block = "@-CaP%$\r\n";
        block += "PCAL " + model + "\r\n";
        block += "REF 10.000000 MHz\r\n";
        block += "OFFSET +0.000012 ppm\r\n";
        block += "GAIN 1.000031\r\n";
        block += "@-Ecp%$\r\n";
        port_.send(block);
    }
}

}  // namespace sim
