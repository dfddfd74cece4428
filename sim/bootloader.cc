/*
 * Acts out the serial bootloader's command protocol one received byte at a time. onByte() drives a
 * state machine: synchronisation, a command byte, its complement, then dispatch(). A command with
 * arguments calls expect() with a byte count and a handler, and that handler may call expect()
 * again for its next part. Answers, log entries and delays go out through port_; slow operations
 * stay in Busy until the callback given to port_.busy() ends them. Flash, SRAM and protection are
 * references to the owner's objects, so reset() leaves their contents alone.
 */
#include "bootloader.h"

#include <algorithm>
#include <utility>

#include "rom.h"

namespace sim {

namespace {

constexpr std::uint8_t kGet = 0x00;
constexpr std::uint8_t kGetVersion = 0x01;
constexpr std::uint8_t kGetId = 0x02;
constexpr std::uint8_t kReadMemory = 0x11;
constexpr std::uint8_t kGo = 0x21;
constexpr std::uint8_t kWriteMemory = 0x31;
constexpr std::uint8_t kErase = 0x43;
constexpr std::uint8_t kExtendedErase = 0x44;
constexpr std::uint8_t kWriteProtect = 0x63;
constexpr std::uint8_t kWriteUnprotect = 0x73;
constexpr std::uint8_t kReadoutProtect = 0x82;
constexpr std::uint8_t kReadoutUnprotect = 0x92;

std::uint8_t xorOf(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to) {
    std::uint8_t x = 0;
    for (std::size_t i = from; i < to; ++i) x ^= bytes[i];
    return x;
}

// Compares the room left after the address instead of adding address and length, since that sum
// could wrap at 32 bits. For size 0x1000 and an offset of 0xFFF the room is 1, so length 1 fits
// and length 2 does not.
bool within(std::uint32_t address, std::uint32_t length, std::uint32_t base, std::uint32_t size) {
    return address >= base && address - base <= size && size - (address - base) >= length;
}

}  // namespace

Bootloader::Bootloader(const ProductInfo& product, Flash& flash, std::vector<std::uint8_t>& sram,
                       Protection& protection, const Faults& faults, BootloaderPort& port)
    : product_(product),
      flash_(flash),
      sram_(sram),
      protection_(protection),
      faults_(faults),
      port_(port) {
    // Only ever switches protection on; without the fault, the state handed in by the owner
    // stands.
    if (faults.readoutProtected)
        protection_.readout = true;
}

// The counts in received_ are left as they are, so a fault tied to an occurrence keeps counting
// across this reset.
void Bootloader::reset() {
    state_ = State::Sync;
    got_.clear();
    handler_ = nullptr;
}

// Get sends the list in this order, and offers() accepts exactly these codes. Of the two erase
// commands only the product's own is included, so the other one is refused.
std::vector<std::uint8_t> Bootloader::commands() const {
    return {kGet,
            kGetVersion,
            kGetId,
            kReadMemory,
            kGo,
            kWriteMemory,
            product_.eraseCmd,
            kWriteProtect,
            kWriteUnprotect,
            kReadoutProtect,
            kReadoutUnprotect};
}

bool Bootloader::offers(std::uint8_t cmd) const {
    for (std::uint8_t c : commands()) {
        if (c == cmd)
            return true;
    }
    return false;
}

bool Bootloader::faultNack(std::uint8_t cmd) {
    // Counts first, then compares: a fault with occurrence 2 lets the first such command through,
    // refuses the second and lets the third through. Occurrence 0 refuses each one.
    int seen = ++received_[cmd];
    for (const Faults::Nack& n : faults_.nacks) {
        if (n.cmd == cmd && (n.occurrence == 0 || n.occurrence == seen))
            return true;
    }
    return false;
}

void Bootloader::onByte(std::uint8_t byte) {
    if (faults_.silent)
        return;
    switch (state_) {
        case State::Sync:
            // Other bytes are ignored here without an answer. Once synchronised, a repeated sync
            // byte gets no special treatment and is taken as a command code.
            if (byte == kSync) {
                ack();
                state_ = State::Command;
            }
            return;
        case State::Command:
            cmd_ = byte;
            state_ = State::Complement;
            return;
        case State::Complement:
            // Command 0x11 must be followed by 0xEE. After a mismatch nack() goes back to Command,
            // so the next byte is read as a new command code.
            if (byte != static_cast<std::uint8_t>(cmd_ ^ 0xFF)) {
                BootloaderEvent event;
                event.cmd = cmd_;
                nack(event);
                return;
            }
            dispatch(cmd_);
            return;
        case State::Collect:
            got_.push_back(byte);
            if (got_.size() == need_) {
                // Moved out before the call because the handler may call expect(), which assigns
                // handler_ and would otherwise destroy the function while it runs. got_ stays
                // filled for the handler to read.
                auto handler = std::move(handler_);
                handler_ = nullptr;
                handler();
            }
            return;
        case State::Busy:
        case State::Done:
            return;  // the processor is not listening
    }
}

// Gathers count more bytes behind those in kept, then runs the handler once. The count must be at
// least 1, because completeness is tested only after a byte has arrived. kept is taken by value,
// so a caller can pass got_ itself.
void Bootloader::expect(std::size_t count, std::function<void()> handler,
                        std::vector<std::uint8_t> kept) {
    state_ = State::Collect;
    got_ = std::move(kept);
    need_ = got_.size() + count;
    handler_ = std::move(handler);
}

// Refuses the command and waits for the next one. It does not end the calling handler, which has
// to return by itself.
void Bootloader::nack(BootloaderEvent event) {
    event.acked = false;
    port_.send({kNack});
    port_.log(event);
    state_ = State::Command;
}

// Leaves the state at Command, so a caller that wants another state must set it afterwards, as
// goCommand() does.
void Bootloader::finish(BootloaderEvent event) {
    event.acked = true;
    ack();
    port_.log(event);
    state_ = State::Command;
}

// Takes four bytes, highest first, and their XOR: 08 00 10 00 with checksum 18 gives 0x08001000.
// On a bad checksum *value is untouched, so the callers' initial 0 is what gets logged.
bool Bootloader::address(std::uint32_t* value) {
    if (got_.size() < 5 || xorOf(got_, 0, 4) != got_[4])
        return false;
    *value = static_cast<std::uint32_t>(got_[0]) << 24 | static_cast<std::uint32_t>(got_[1]) << 16 |
             static_cast<std::uint32_t>(got_[2]) << 8 | got_[3];
    return true;
}

// The whole range must lie in one region; a range running from one region into another is refused.
bool Bootloader::readable(std::uint32_t address, std::uint32_t length) const {
    return within(address, length, kFlashBase, flash_.size()) ||
           within(address, length, kSramBase, product_.sramSize) ||
           within(address, length, kSystemMemoryBase, kSystemMemorySize) ||
           within(address, length, kOptionBytesBase, kOptionBytesSize);
}

// Expects an address that readable() has accepted. The unique ID and the flash size are tested
// before the last line, which serves whatever remains as system memory.
std::uint8_t Bootloader::readByte(std::uint32_t address) const {
    if (within(address, 1, kFlashBase, flash_.size()))
        return flash_.cells()[address - kFlashBase];
    if (within(address, 1, kSramBase, product_.sramSize))
        return sram_[address - kSramBase];
    if (within(address, 1, kOptionBytesBase, kOptionBytesSize)) {
        // RDP, USER, DATA0, DATA1, WRP0..3, each followed by its complement.
        std::uint32_t index = (address - kOptionBytesBase) / 2;
        std::uint8_t value = 0xFF;
        if (index == 0)
            value = protection_.readout ? 0x00 : 0xA5;
        if (index == 2 || index == 3)
            value = 0x00;
        if (index >= 4) {
            // Write-protection bits are inverted: a set bit means an unprotected sector. Index 4
            // covers sectors 0 to 7, so with only sector 1 protected it reads 0xFD and its
            // complement 0x02. Sectors beyond the product's count read as unprotected.
            value = 0;
            for (std::uint32_t bit = 0; bit < 8; ++bit) {
                std::size_t sector = (index - 4) * 8 + bit;
                bool isProtected =
                    sector < protection_.sectors.size() && protection_.sectors[sector];
                if (!isProtected)
                    value |= static_cast<std::uint8_t>(1u << bit);
            }
        }
        return (address - kOptionBytesBase) % 2 == 0 ? value : static_cast<std::uint8_t>(~value);
    }
    if (within(address, 1, product_.uniqueIdAddress, kUniqueIdBytes))
        return uniqueId_[address - product_.uniqueIdAddress];
    if (within(address, 1, product_.flashSizeAddress, 2)) {
        // Given in KiB, low byte first: 256 KiB reads as 0x00, then 0x01.
        const std::uint32_t kib = product_.flashSize / 1024;
        return static_cast<std::uint8_t>(address == product_.flashSizeAddress ? kib : kib >> 8);
    }
    return systemMemoryByte(address - kSystemMemoryBase);  // rom.h: not ST's code
}

bool Bootloader::sectorProtected(std::uint32_t offset, std::uint32_t length) const {
    // Without this test, offset 0 and length 0 would make the last-byte calculation below wrap
    // round to a huge sector number.
    if (length == 0)
        return false;
    // Goes up to the sector of the last byte, not of the end address, so a block that stops
    // exactly at a sector boundary does not count the next sector.
    for (std::uint32_t s = offset / kProtectionSectorSize;
         s <= (offset + length - 1) / kProtectionSectorSize; ++s) {
        if (s < protection_.sectors.size() && protection_.sectors[s])
            return true;
    }
    return false;
}

void Bootloader::dispatch(std::uint8_t cmd) {
    BootloaderEvent event;
    event.cmd = cmd;
    // The order matters: a command that is not offered never reaches faultNack() and so is not
    // counted as an occurrence.
    if (!offers(cmd) || faultNack(cmd)) {
        nack(event);
        return;
    }
    // Readout unprotect is left out of this list on purpose of the protocol: it is the way out of
    // readout protection. Get, Get Version and Get ID also still answer.
    const bool protectedCmd = cmd == kReadMemory || cmd == kGo || cmd == kWriteMemory ||
                              cmd == kErase || cmd == kExtendedErase || cmd == kWriteProtect ||
                              cmd == kWriteUnprotect || cmd == kReadoutProtect;
    if (protection_.readout && protectedCmd) {
        nack(event);
        return;
    }
    switch (cmd) {
        case kGet: {
            // 0x0B is the number of bytes that follow before the final ACK, less one: the version
            // and 11 commands make 12. It must change if commands() changes length.
            std::vector<std::uint8_t> answer = {kAck, 0x0B, product_.bootloaderVersion};
            for (std::uint8_t c : commands()) answer.push_back(c);
            answer.push_back(kAck);
            port_.send(answer);
            port_.log({cmd, true, 0, 0, false, {}});
            state_ = State::Command;
            return;
        }
        case kGetVersion:
            port_.send({kAck, product_.bootloaderVersion, 0x00, 0x00, kAck});
            port_.log({cmd, true, 0, 0, false, {}});
            state_ = State::Command;
            return;
        case kGetId:
            port_.send({kAck, 0x01, static_cast<std::uint8_t>(product_.id >> 8),
                        static_cast<std::uint8_t>(product_.id & 0xFF), kAck});
            port_.log({cmd, true, 0, 0, false, {}});
            state_ = State::Command;
            return;
        case kReadMemory:
            ack();
            expect(5, [this] { readMemory(); });
            return;
        case kGo:
            ack();
            expect(5, [this] { goCommand(); });
            return;
        case kWriteMemory:
            ack();
            expect(5, [this] { writeMemory(); });
            return;
        case kErase:
            ack();
            expect(1, [this] { erase(); });
            return;
        case kExtendedErase:
            ack();
            expect(2, [this] { extendedErase(); });
            return;
        case kWriteProtect:
            ack();
            // For N = 1 three more bytes are due: two sector codes and the checksum.
            expect(1, [this] {
                // N is kept in front: it is part of the checksum.
                expect(
                    got_[0] + 2u, [this] { writeProtect(); }, got_);
            });
            return;
        case kWriteUnprotect:
            ack();
            afterOptionChange(
                event, [this] { protection_.sectors.assign(protection_.sectors.size(), false); });
            return;
        case kReadoutProtect:
            ack();
            afterOptionChange(event, [this] { protection_.readout = true; });
            return;
        case kReadoutUnprotect:
            ack();
            afterOptionChange(event, [this] {
                // Lifting readout protection costs the flash its contents, so nothing that was
                // protected can be read afterwards.
                flash_.eraseAll();
                protection_.readout = false;
            });
            return;
        default:
            nack(event);
            return;
    }
}

// Works in two stages: address and checksum, then length and complement. The event is copied into
// the second handler, which is mutable so that it can fill in that copy.
void Bootloader::readMemory() {
    BootloaderEvent event;
    event.cmd = kReadMemory;
    std::uint32_t addr = 0;
    // Only the first byte can be checked yet, as the length is still to come; the next stage
    // checks the full range.
    if (!address(&addr) || !readable(addr, 1)) {
        event.address = addr;
        nack(event);
        return;
    }
    event.address = addr;
    ack();
    expect(2, [this, event]() mutable {
        // N is the length less one, so 0xFF with complement 0x00 asks for 256 bytes.
        std::uint8_t n = got_[0];
        event.length = n + 1u;
        if (got_[1] != static_cast<std::uint8_t>(n ^ 0xFF) || !readable(event.address, n + 1u)) {
            nack(event);
            return;
        }
        std::vector<std::uint8_t> answer = {kAck};
        // The index is wider than n: an 8-bit one would wrap at 255 and never end the loop.
        for (std::uint32_t i = 0; i <= n; ++i) answer.push_back(readByte(event.address + i));
        port_.send(answer);
        event.acked = true;
        port_.log(event);
        state_ = State::Command;
    });
}

void Bootloader::goCommand() {
    BootloaderEvent event;
    event.cmd = kGo;
    std::uint32_t addr = 0;
    bool ok = address(&addr);
    event.address = addr;
    if (!ok || !(within(addr, 4, kFlashBase, flash_.size()) ||
                 within(addr, 4, kSramBase, product_.sramSize))) {
        nack(event);
        return;
    }
    finish(event);
    // Must follow finish(), which sets Command; from here on received bytes are ignored until
    // reset().
    state_ = State::Done;
    port_.go(addr);
}

void Bootloader::writeMemory() {
    BootloaderEvent event;
    event.cmd = kWriteMemory;
    std::uint32_t addr = 0;
    bool ok = address(&addr);
    event.address = addr;
    const bool inFlash = within(addr, 1, kFlashBase, flash_.size());
    // The low part of SRAM belongs to the bootloader itself and cannot be written, although
    // readable() lets it be read.
    const bool inSram = within(addr, 1, kSramBase + product_.bootloaderRam,
                               product_.sramSize - product_.bootloaderRam);
    if (!ok || !(inFlash || inSram)) {
        nack(event);
        return;
    }
    ack();
    // The data stage depends on N, so it is requested from inside this handler. N = 3 asks for
    // five more bytes, four of data and the checksum; with N kept in front got_ then holds six,
    // and the length comes out as 4.
    expect(1, [this, event, inFlash]() mutable {
        std::size_t n = got_[0];
        expect(
            n + 2,
            [this, event, inFlash]() mutable {
                // got_ holds N, the N+1 data bytes and the checksum.
                std::uint32_t length = static_cast<std::uint32_t>(got_.size() - 2);
                event.length = length;
                const bool sumOk = xorOf(got_, 0, got_.size() - 1) == got_.back();
                if (!sumOk || length % 4 != 0) {
                    nack(event);
                    return;
                }
                const std::uint8_t* data = got_.data() + 1;
                if (inFlash) {
                    std::uint32_t offset = event.address - kFlashBase;
                    // program() comes last so that cells are touched only after the range and the
                    // protection have passed.
                    if (!within(event.address, length, kFlashBase, flash_.size()) ||
                        sectorProtected(offset, length) || !flash_.program(offset, data, length)) {
                        // Programming over cells that are not erased fails in
                        // the flash controller; the time is spent all the same.
                        state_ = State::Busy;
                        port_.busy(kHalfWordProgramNs, [this, event] { nack(event); });
                        return;
                    }
                    // Set before the port is called, so that the state chosen by finish() stands
                    // whenever the callback runs. The cells have already changed; only the ACK
                    // waits, for 256 bytes as long as 128 half-words.
                    state_ = State::Busy;
                    port_.busy(kHalfWordProgramNs * (length / 2), [this, event] { finish(event); });
                    return;
                }
                // Earlier only the first byte was checked; now the length is known and the whole
                // block must fit.
                if (!within(event.address, length, kSramBase + product_.bootloaderRam,
                            product_.sramSize - product_.bootloaderRam)) {
                    nack(event);
                    return;
                }
                std::copy(data, data + length, sram_.begin() + (event.address - kSramBase));
                finish(event);
            },
            got_);
    });
}

void Bootloader::erase() {
    std::uint8_t n = got_[0];
    // 0xFF asks for a global erase, confirmed by its complement 0x00. Any other N announces N+1
    // page numbers, so a list holds at most 255 pages.
    if (n == 0xFF) {
        expect(1, [this] {
            BootloaderEvent event;
            event.cmd = kErase;
            event.global = true;
            if (got_[0] != 0x00) {
                nack(event);
                return;
            }
            erasePages(event);
        });
        return;
    }
    expect(
        n + 2u,
        [this] {
            // got_ holds N, the N+1 page numbers and the checksum.
            BootloaderEvent event;
            event.cmd = kErase;
            if (xorOf(got_, 0, got_.size() - 1) != got_.back()) {
                nack(event);
                return;
            }
            for (std::size_t i = 1; i + 1 < got_.size(); ++i) event.pages.push_back(got_[i]);
            erasePages(event);
        },
        got_);  // N is kept in front: it is part of the checksum
}

void Bootloader::extendedErase() {
    std::uint16_t n = static_cast<std::uint16_t>(got_[0] << 8 | got_[1]);
    // Copied because expect() empties got_, while the checksum still covers both count bytes.
    std::uint8_t hi = got_[0], lo = got_[1];
    if (n >= 0xFFF0) {
        expect(1, [this, n, hi, lo] {
            BootloaderEvent event;
            event.cmd = kExtendedErase;
            // 0xFFFF mass erase; 0xFFFE and 0xFFFD (bank erases) need a
            // dual-bank part, and 0xFFF0-0xFFFC are reserved.
            if (n != 0xFFFF || got_[0] != static_cast<std::uint8_t>(hi ^ lo)) {
                nack(event);
                return;
            }
            event.global = true;
            erasePages(event);
        });
        return;
    }
    // For n = 1 this is five bytes: two page numbers of two bytes each, and the checksum.
    expect(2u * (n + 1u) + 1u, [this, hi, lo] {
        BootloaderEvent event;
        event.cmd = kExtendedErase;
        std::uint8_t sum = static_cast<std::uint8_t>(hi ^ lo ^ xorOf(got_, 0, got_.size() - 1));
        if (sum != got_.back()) {
            nack(event);
            return;
        }
        // Page numbers arrive high byte first; the bound keeps the checksum, the odd byte at the
        // end, out of the pairs.
        for (std::size_t i = 0; i + 1 < got_.size(); i += 2)
            event.pages.push_back(static_cast<std::uint32_t>(got_[i] << 8 | got_[i + 1]));
        erasePages(event);
    });
}

void Bootloader::erasePages(BootloaderEvent event) {
    if (event.global) {
        // One protected sector is enough to refuse the whole global erase.
        for (std::size_t s = 0; s < protection_.sectors.size(); ++s) {
            if (protection_.sectors[s]) {
                nack(event);
                return;
            }
        }
        flash_.eraseAll();
        state_ = State::Busy;
        port_.busy(kMassEraseNs, [this, event] { finish(event); });
        return;
    }
    // All pages are checked before the first is erased, so a refused list leaves the flash
    // unchanged. The page count is tested first, which keeps the offset calculation within the
    // flash.
    for (std::uint32_t page : event.pages) {
        if (page >= flash_.pages() ||
            sectorProtected(page * flash_.pageSize(), flash_.pageSize())) {
            nack(event);
            return;
        }
    }
    for (std::uint32_t page : event.pages) flash_.erasePage(page);
    state_ = State::Busy;
    // Time is charged per list entry, so a page named twice costs two erase times.
    port_.busy(kPageEraseNs * static_cast<std::int64_t>(event.pages.size()),
               [this, event] { finish(event); });
}

void Bootloader::writeProtect() {
    // got_ holds N, the N+1 sector codes and the checksum.
    BootloaderEvent event;
    event.cmd = kWriteProtect;
    if (xorOf(got_, 0, got_.size() - 1) != got_.back()) {
        nack(event);
        return;
    }
    for (std::size_t i = 1; i + 1 < got_.size(); ++i) {
        // Keeps the indexing in the delayed change below within the vector.
        if (got_[i] >= protection_.sectors.size()) {
            nack(event);
            return;
        }
        event.pages.push_back(got_[i]);
    }
    // Only adds protection: sectors protected earlier and not named now stay protected.
    afterOptionChange(event, [this, event] {
        for (std::uint32_t s : event.pages) protection_.sectors[s] = true;
    });
}

void Bootloader::afterOptionChange(BootloaderEvent event, std::function<void()> change) {
    // The option bytes are rewritten, the second ACK follows, and the
    // bootloader resets the processor so that they take effect.
    state_ = State::Busy;
    // The callback holds copies of the event and the change, since this call may have returned by
    // the time it runs. The new protection takes effect only at the end of the delay.
    port_.busy(kOptionBytesNs, [this, event, change] {
        change();
        BootloaderEvent done = event;
        done.acked = true;
        ack();
        port_.log(done);
        // Set before systemReset(), so that a state set during the reset is not overwritten here.
        state_ = State::Done;
        port_.systemReset();
    });
}

}  // namespace sim
