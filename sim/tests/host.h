// A small host for the simulation's own tests: drives an Instrument the way
// the programmer drives the converter, on the instrument's virtual clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim4180.h"
#include "support/program_image.h"

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

inline sim::Config virtualConfig(std::uint32_t product = 0x420) {
    sim::Config c;
    c.product = product;
    c.virtualTime = true;
    return c;
}

inline const std::string kMarker = "Terix Technology, 4190, ";

// A program image: stack pointer into SRAM, reset vector into flash, the
// 4190 marker with the given serial field and the byte after it.
inline Bytes programImage(const std::string& field = "12345678", std::uint8_t after = 0x0D) {
    testimage::Layout layout;
    layout.marker = kMarker + field;
    layout.after = after;
    return testimage::programImage(layout);
}

class Host {
  public:
    explicit Host(const sim::Config& config) {
        std::string error;
        inst = sim::Instrument::create(config, &error);
        if (inst == nullptr)
            throw std::runtime_error(error);
    }

    // Opens as the terminal does: 9600 8N1, 5 ms read time-out.
    FT_STATUS openTerminal(std::uint32_t baud = 9600) {
        FT_STATUS s = inst->open(inst->config().serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER);
        if (s != FT_OK)
            return s;
        inst->setLatencyTimer(2);
        inst->setBaudRate(baud);
        inst->setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
        inst->setTimeouts(5, 1000);
        return inst->purge(FT_PURGE_RX | FT_PURGE_TX);
    }
    // The programming configuration: 8E1, 200 ms.
    void loaderFraming(std::uint32_t baud = 115200, std::uint8_t parity = FT_PARITY_EVEN) {
        inst->setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, parity);
        inst->setTimeouts(200, 1000);
        inst->setBaudRate(baud);
    }

    FT_STATUS write(const Bytes& bytes) {
        FT_DWORD written = 0;
        FT_STATUS s = inst->write(bytes.data(), static_cast<FT_DWORD>(bytes.size()), &written);
        if (s == FT_OK && written != bytes.size())
            return FT_OTHER_ERROR;
        return s;
    }
    void write(const std::string& text) { write(Bytes(text.begin(), text.end())); }
    Bytes read(FT_DWORD count) {
        Bytes buffer(count);
        FT_DWORD got = 0;
        if (inst->read(buffer.data(), count, &got) != FT_OK)
            return Bytes();
        buffer.resize(got);
        return buffer;
    }
    // Everything that arrives within ms.
    Bytes readFor(std::uint32_t ms) {
        inst->advanceMs(ms);
        Bytes all;
        for (;;) {
            Bytes chunk = read(4096);
            all.insert(all.end(), chunk.begin(), chunk.end());
            if (chunk.size() < 4096)
                return all;
        }
    }
    std::string textFor(std::uint32_t ms) {
        Bytes b = readFor(ms);
        return std::string(b.begin(), b.end());
    }

    // The two reset patterns, as the programmer drives them.
    void reset(bool loader) {
        std::uint8_t mask = loader ? 0x69 : 0x29;
        inst->setBitMode(mask, FT_BITMODE_SYNC_BITBANG);
        write(Bytes{mask});
        inst->advanceMs(500);
        read(1);
        write(Bytes{static_cast<std::uint8_t>(loader ? 0x41 : 0x01)});
        if (loader)
            inst->advanceMs(500);
        read(1);
        inst->setBitMode(0, FT_BITMODE_RESET);
    }

    // Resets into the bootloader and synchronises; true on ACK.
    bool enterLoader(std::uint32_t baud = 115200) {
        loaderFraming(baud);
        reset(true);
        read(256);
        write(Bytes{0x7F});
        return read(1) == Bytes{0x79};
    }

    Bytes command(std::uint8_t cmd) {
        write(Bytes{cmd, static_cast<std::uint8_t>(cmd ^ 0xFF)});
        return read(280);
    }
    static Bytes withXor(Bytes bytes) {
        std::uint8_t x = 0;
        for (std::uint8_t b : bytes) x ^= b;
        bytes.push_back(x);
        return bytes;
    }
    static Bytes address(std::uint32_t a) {
        return withXor({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                        static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
    }
    // One acknowledge expected: true when it is ACK.
    bool ack() { return read(1) == Bytes{0x79}; }

    // Write Memory of data at address; true when all three steps are acknowledged.
    bool writeMemory(std::uint32_t addr, const Bytes& data) {
        write(Bytes{0x31, 0xCE});
        if (!ack())
            return false;
        write(address(addr));
        if (!ack())
            return false;
        Bytes block{static_cast<std::uint8_t>(data.size() - 1)};
        block.insert(block.end(), data.begin(), data.end());
        write(withXor(block));
        return ack();
    }
    // Read Memory; empty when refused.
    Bytes readMemory(std::uint32_t addr, std::uint32_t length) {
        write(Bytes{0x11, 0xEE});
        if (!ack())
            return Bytes();
        write(address(addr));
        if (!ack())
            return Bytes();
        auto n = static_cast<std::uint8_t>(length - 1);
        write(Bytes{n, static_cast<std::uint8_t>(n ^ 0xFF)});
        if (!ack())
            return Bytes();
        return read(length);
    }

    std::unique_ptr<sim::Instrument> inst;
};

}  // namespace simtest
