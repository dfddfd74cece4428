// Shared pieces of the programmer's unit tests: the programmer's globals put
// back to their start values, call-log descriptions, and a small scripted
// STM32 ROM bootloader that answers through the test driver's write hook.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "comdata.h"
#include "fake_d2xx.h"
#include "stloadbin.h"

namespace sttest {

using fake::Bytes;
using fake::Driver;

constexpr std::uint8_t kAck = 0x79;
constexpr std::uint8_t kNack = 0x1F;

// The programmer's globals as at program start, the driver reset, and the
// programming configuration's read time-out of 200 ms in force.
inline void resetProgrammer(FT_DWORD readTimeoutMs = 200) {
    Driver::get().reset();
    inBitBangMode = 0;
    eraseCmdType = 0;
    flashLen = 0;
    flashPageSize = 0x400;
    ftType = 0;
    ftID = 0;
    std::memset(FTSerialNumber, 0, sizeof FTSerialNumber);
    std::memset(FTDescription, 0, sizeof FTDescription);
    std::memset(loadImage, 0, kLoadImageSize);
    ftHandle = reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(0x1001));
    FT_SetTimeouts(ftHandle, readTimeoutMs, 1000);
    Driver::get().clearCalls();
}

inline std::string hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    return s;
}

// One call as a short text: "FT_Write 69", "Sleep 500", "FT_Read 1",
// "FT_SetBitMode 105 4"; writes show their bytes, the rest their arguments.
inline std::string describe(const fake::Call& c) {
    std::string s = c.fn;
    if (c.fn == "FT_Write")
        return s + " " + hex(c.data);
    for (auto a : c.args) s += " " + std::to_string(a);
    return s;
}

inline std::vector<std::string> describeAll(const std::vector<fake::Call>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(describe(c));
    return out;
}

// The bytes of every FT_Write call, one entry per call.
inline std::vector<Bytes> writes() {
    std::vector<Bytes> out;
    for (const auto& c : Driver::get().callsOf("FT_Write")) out.push_back(c.data);
    return out;
}

inline Bytes getAnswer(std::uint8_t version, std::uint8_t eraseCmd) {
    return {0x0B, version,  0x00, 0x01, 0x02, 0x11, 0x21,
            0x31, eraseCmd, 0x63, 0x73, 0x82, 0x92, kAck};
}

// A scripted ROM bootloader: synchronisation, Get, Get ID, Erase or Extended
// Erase (page and mass), and Write Memory into its own flash image. Steps
// can be made to NACK or to stay silent.
class BootRom {
  public:
    enum Step { kSync, kGet, kGetId, kEraseCmd, kErase, kWriteCmd, kAddress, kData, kStepCount };

    BootRom(unsigned productId, std::uint8_t eraseCmd, std::uint32_t flashSize)
        : flash(flashSize, 0xFF), productId_(productId), eraseCmd_(eraseCmd) {}

    void install() {
        Driver::get().setWriteHook([this](const Bytes& b) { return onWrite(b); });
    }

    // The `occurrence`-th time (from 0) that `step` is reached, answer NACK.
    void nackAt(Step step, int occurrence = 0) {
        nackStep_ = step;
        nackOccurrence_ = occurrence;
    }
    // From the `occurrence`-th time that `step` is reached on, say nothing.
    void silentAt(Step step, int occurrence = 0) {
        silentStep_ = step;
        silentOccurrence_ = occurrence;
    }

    std::vector<std::uint8_t> flash;
    std::function<void()> onEachWrite;  // called first on every write it sees
    std::vector<unsigned> erasedPages;  // in the order erased
    int massErases = 0;
    int blocksWritten = 0;
    bool protocolError = false;  // a frame the bootloader could not accept
    // Lone CRs: what the port's rate switch sends once the processor has
    // left the bootloader (the ROM does not model that step).
    int carriageReturns = 0;

  private:
    enum Expect { kCommand, kAddressFrame, kDataBlock, kEraseParams };

    // ACK (or the scripted NACK or silence) for reaching `step`.
    bool reach(Step step, Bytes* out) {
        const int n = seen_[step]++;
        if (step == silentStep_ && n >= silentOccurrence_)
            silent_ = true;
        if (silent_)
            return false;
        if (step == nackStep_ && n == nackOccurrence_) {
            out->push_back(kNack);
            expect_ = kCommand;
            return false;
        }
        out->push_back(kAck);
        return true;
    }

    Bytes fail() {
        protocolError = true;
        expect_ = kCommand;
        return {kNack};
    }

    Bytes onWrite(const Bytes& b) {
        if (onEachWrite)
            onEachWrite();
        Bytes out;
        if (silent_)
            return out;
        switch (expect_) {
            case kCommand:
                if (b.size() == 1 && b[0] == 0x7F) {
                    reach(kSync, &out);
                    return out;
                }
                if (b.size() == 1 && b[0] == '\r') {
                    ++carriageReturns;
                    return out;
                }
                if (b.size() != 2 || b[1] != (b[0] ^ 0xFF))
                    return fail();
                command_ = b[0];
                if (command_ == 0x00) {
                    if (reach(kGet, &out)) {
                        Bytes a = getAnswer(0x22, eraseCmd_);
                        out.insert(out.end(), a.begin(), a.end());
                    }
                } else if (command_ == 0x02) {
                    if (reach(kGetId, &out)) {
                        Bytes a{0x01, static_cast<std::uint8_t>(productId_ >> 8),
                                static_cast<std::uint8_t>(productId_), kAck};
                        out.insert(out.end(), a.begin(), a.end());
                    }
                } else if (command_ == 0x31) {
                    if (reach(kWriteCmd, &out))
                        expect_ = kAddressFrame;
                } else if (command_ == eraseCmd_) {
                    if (reach(kEraseCmd, &out))
                        expect_ = kEraseParams;
                } else {
                    return fail();
                }
                return out;
            case kAddressFrame: {
                if (b.size() != 5 || (b[0] ^ b[1] ^ b[2] ^ b[3]) != b[4])
                    return fail();
                address_ = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                           (std::uint32_t(b[2]) << 8) | b[3];
                if (address_ < kFlashBase || address_ - kFlashBase >= flash.size())
                    return fail();
                if (reach(kAddress, &out))
                    expect_ = kDataBlock;
                return out;
            }
            case kDataBlock: {
                const std::size_t n = std::size_t(b.empty() ? 0 : b[0]) + 1;
                if (b.size() != n + 2)
                    return fail();
                std::uint8_t sum = 0;
                for (std::size_t i = 0; i + 1 < b.size(); ++i) sum ^= b[i];
                if (sum != b.back())
                    return fail();
                const std::size_t at = address_ - kFlashBase;
                if (at + n > flash.size())
                    return fail();
                for (std::size_t i = 0; i < n; ++i) {
                    if (flash[at + i] != 0xFF)
                        return fail();  // not erased
                }
                if (!reach(kData, &out))
                    return out;
                std::copy(b.begin() + 1, b.begin() + 1 + static_cast<long>(n),
                          flash.begin() + static_cast<long>(at));
                ++blocksWritten;
                expect_ = kCommand;
                return out;
            }
            case kEraseParams:
                return erase(b);
        }
        return out;
    }

    Bytes erase(const Bytes& b) {
        Bytes out;
        const bool extended = eraseCmd_ == 0x44;
        const Bytes mass = extended ? Bytes{0xFF, 0xFF, 0x00} : Bytes{0xFF, 0x00};
        if (b == mass) {
            if (!reach(kErase, &out))
                return out;
            std::fill(flash.begin(), flash.end(), 0xFF);
            ++massErases;
            expect_ = kCommand;
            return out;
        }
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i + 1 < b.size(); ++i) sum ^= b[i];
        if (b.empty() || sum != b.back())
            return fail();
        std::vector<unsigned> pages;
        if (extended) {
            if (b.size() < 5)
                return fail();
            const unsigned count = ((unsigned(b[0]) << 8) | b[1]) + 1;
            if (b.size() != 2 + 2 * count + 1)
                return fail();
            for (unsigned k = 0; k < count; ++k)
                pages.push_back((unsigned(b[2 + 2 * k]) << 8) | b[3 + 2 * k]);
        } else {
            const unsigned count = unsigned(b[0]) + 1;
            if (b.size() != 1 + count + 1)
                return fail();
            for (unsigned k = 0; k < count; ++k) pages.push_back(b[1 + k]);
        }
        if (!reach(kErase, &out))
            return out;
        const std::size_t pageSize = productId_ == 0x418 || productId_ == 0x414 ? 0x800 : 0x400;
        for (unsigned page : pages) {
            const std::size_t from = std::size_t(page) * pageSize;
            if (from + pageSize > flash.size())
                return fail();
            std::fill(flash.begin() + static_cast<long>(from),
                      flash.begin() + static_cast<long>(from + pageSize), 0xFF);
            erasedPages.push_back(page);
        }
        expect_ = kCommand;
        return out;
    }

    unsigned productId_;
    std::uint8_t eraseCmd_;
    Expect expect_ = kCommand;
    std::uint8_t command_ = 0;
    std::uint32_t address_ = 0;
    int seen_[kStepCount] = {};
    int nackStep_ = -1;
    int nackOccurrence_ = 0;
    int silentStep_ = -1;
    int silentOccurrence_ = 0;
    bool silent_ = false;
};

}  // namespace sttest
