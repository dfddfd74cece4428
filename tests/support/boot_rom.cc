/*
 * Plays the bootloader's side of the serial conversation, one whole write at a time. Once
 * install() has hooked the driver, each write enters onWrite(), which uses the expected-frame
 * state to decide how to parse it and returns the reply bytes. Accepted frames pass through
 * reach(), where a scripted NACK or silence can replace the ACK; malformed ones go to fail().
 * Write Memory takes three writes in order (command, address, data) and an erase takes two.
 * resetProgrammer() resets the driver, so it has to run before install().
 */
#include "boot_rom.h"

#include <algorithm>
#include <cstring>

#include "comdata.h"
#include "stloadbin.h"

namespace sttest {

void resetProgrammer(FT_DWORD readTimeoutMs) {
    Driver::get().reset();
    resetProgrammerGlobals();
    ftHandle = reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(0x1001));
    FT_SetTimeouts(ftHandle, readTimeoutMs, 1000);
    // Drops the time-out call made just above, so a test's log starts empty.
    Driver::get().clearCalls();
}

Bytes getAnswer(std::uint8_t version, std::uint8_t eraseCmd) {
    // The leading 0x0B is the number of bytes after it, less one and without the ACK: the version
    // and 11 commands make 12.
    return {0x0B, version,  0x00, 0x01, 0x02, 0x11, 0x21,
            0x31, eraseCmd, 0x63, 0x73, 0x82, 0x92, kAck};
}

void BootRom::install() {
    // The hook keeps a bare pointer to this object, which must therefore stay in place and alive
    // while the driver can still call it.
    Driver::get().setWriteHook([this](const Bytes& b) { return onWrite(b); });
}

bool BootRom::reach(Step step, Bytes* out) {
    // Counts from 0 for each step, so occurrence 1 means the second time. Frames refused by fail()
    // before they get here are not counted.
    const int n = seen_[step]++;
    if (step == silentStep_ && n >= silentOccurrence_)
        silent_ = true;
    // Silence latches for all later steps and takes precedence over a NACK scripted for the same
    // occurrence.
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

Bytes BootRom::fail() {
    protocolError = true;
    expect_ = kCommand;
    return {kNack};
}

Bytes BootRom::onWrite(const Bytes& b) {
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
            // A command travels with its complement, as in 0x31 0xCE.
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
                    Bytes a{0x01, static_cast<std::uint8_t>(product_.id >> 8),
                            static_cast<std::uint8_t>(product_.id), kAck};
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
            // The lower bound is tested first because the unsigned subtraction would wrap for an
            // address below the base.
            if (address_ < kFlashBase || address_ - kFlashBase >= flash.size())
                return fail();
            if (reach(kAddress, &out))
                expect_ = kDataBlock;
            return out;
        }
        case kDataBlock: {
            // The first byte holds the length less one: 0xFF announces 256 data bytes in a
            // 258-byte frame. An empty write gives n = 1 and fails the size check, so back() below
            // always has a byte.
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
            // The whole block is checked before anything is copied, so a refused block leaves the
            // flash unchanged.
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

Bytes BootRom::erase(const Bytes& b) {
    Bytes out;
    const bool extended = eraseCmd_ == 0x44;
    const Bytes mass = extended ? Bytes{0xFF, 0xFF, 0x00} : Bytes{0xFF, 0x00};
    // Compared before the checksum test, because the short form 0xFF 0x00 does not satisfy the XOR
    // rule used for page lists.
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
        // Count less one, then two bytes per page, high byte first. Pages 3 and 4 arrive as 00 01
        // 00 03 00 04 06: count 2, 7 bytes.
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
    const std::size_t pageSize = product_.pageSize;
    for (unsigned page : pages) {
        const std::size_t from = std::size_t(page) * pageSize;
        // The ACK already in out is discarded here in favour of fail()'s lone NACK; pages earlier
        // in the list stay erased and recorded.
        if (from + pageSize > flash.size())
            return fail();
        std::fill(flash.begin() + static_cast<long>(from),
                  flash.begin() + static_cast<long>(from + pageSize), 0xFF);
        erasedPages.push_back(page);
    }
    expect_ = kCommand;
    return out;
}

}  // namespace sttest
