// 4180flash's own bootloader client (flash/bootloader.cc) through a
// scripted port on a virtual clock: every write is answered with the next
// piece of the input, and a piece can also be a driver error or a short
// write. The session goes through the reset into the loader, the
// synchronisation, Get, Get ID, the protection probe, a Read Memory, an
// erase of three pages, a Write Memory and a recovery, each whatever the
// one before it gave.
//
// Each exchange ends within a bounded time and number of port calls, says
// why when it fails and nothing when it succeeds, and what it returns is
// what the bootloader said: Get's erase command and version, Get ID's
// product, the bytes of Read Memory's answer at the address and count
// asked, the protection that two refused reads (with Get answering between
// them) mean; a succeeded write or erase sent the frames that name the
// data, the address and the pages.
//
// Input: byte 0 the read's count less 1; then pieces, each a length byte
// (below 0xC0: that byte mod 48; 0xC0 to 0xFD: 8 times the excess, plus
// 1, for a whole Read Memory answer; 0xFE: a short write; 0xFF: the
// driver fails the write) and that many bytes.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "flash/link/bootloader.h"
#include "flash/link/reset.h"
#include "fuzz_target.h"
#include "stm32/stm32.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class VirtualClock : public flash::Clock {
  public:
    std::uint64_t nowMs() override { return now; }
    void sleepMs(std::uint32_t ms) override { now += ms; }
    std::uint64_t now = 0;
};

// One write and the bytes that the reads took until the next write.
struct Exchange {
    Bytes written;
    Bytes read;
};

class ScriptedPort : public flash::Port {
  public:
    ScriptedPort(const std::uint8_t* data, std::size_t size, VirtualClock& clock)
        : data_(data), size_(size), clock_(clock) {}

    FT_STATUS open(const std::string&, OpenBy) override { return FT_OK; }
    void close() override {}
    FT_STATUS setBaudRate(std::uint32_t) override { return counted(); }
    FT_STATUS setDataCharacteristics(std::uint8_t, std::uint8_t, std::uint8_t) override {
        return counted();
    }
    FT_STATUS setLatencyTimer(std::uint8_t) override { return counted(); }
    FT_STATUS setTimeouts(std::uint32_t readMs, std::uint32_t) override {
        readTimeoutMs_ = readMs;
        return counted();
    }
    FT_STATUS setEventChar(std::uint8_t) override { return counted(); }

    FT_STATUS read(std::uint8_t* out, std::uint32_t count, std::uint32_t* got) override {
        ++calls;
        if (rxAt_ == rx_.size()) {
            clock_.sleepMs(readTimeoutMs_);
            *got = 0;
            return FT_OK;
        }
        const std::uint32_t n =
            std::min<std::uint32_t>(count, static_cast<std::uint32_t>(rx_.size() - rxAt_));
        std::memcpy(out, rx_.data() + rxAt_, n);
        rxAt_ += n;
        if (rxAt_ == rx_.size())
            clear();
        if (!log.empty())
            log.back().read.insert(log.back().read.end(), out, out + n);
        *got = n;
        return FT_OK;
    }

    FT_STATUS write(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* done) override {
        ++calls;
        if (bitBang_) {
            // Each byte sets the pins and queues one sample of them.
            rx_.insert(rx_.end(), bytes, bytes + count);
            *done = count;
            return FT_OK;
        }
        // The recovery's fill bytes, hundreds in a row, share one entry.
        const bool fill = count == 1 && bytes[0] == 0;
        if (fill && !log.empty() && log.back().written.size() == 1 && log.back().written[0] == 0)
            log.back().read.clear();
        else
            log.push_back({Bytes(bytes, bytes + count), {}});
        const std::uint8_t kind = at_ < size_ ? data_[at_++] : 0;
        if (kind == 0xFF) {
            *done = 0;
            return FT_IO_ERROR;
        }
        *done = kind == 0xFE && count != 0 ? count - 1 : count;
        const std::size_t wanted = kind < 0xC0 ? kind % 48u : kind == 0xFE ? 0 : (kind - 0xC0u) * 8 + 1;
        const std::size_t n = std::min(wanted, size_ - at_);
        if (n != 0)
            rx_.insert(rx_.end(), data_ + at_, data_ + at_ + n);
        at_ += n;
        return FT_OK;
    }

    FT_STATUS purge(bool receive, bool) override {
        if (receive)
            clear();
        return counted();
    }
    FT_STATUS setPinMode(std::uint8_t, bool bitBang) override {
        bitBang_ = bitBang;
        return counted();
    }
    FT_STATUS identity(Identity*) override { return FT_NOT_SUPPORTED; }
    FT_STATUS readEepromWord(std::uint32_t, std::uint16_t*) override { return FT_NOT_SUPPORTED; }
    FT_STATUS writeEepromWord(std::uint32_t, std::uint16_t) override { return FT_NOT_SUPPORTED; }
    FT_STATUS cyclePort() override { return FT_NOT_SUPPORTED; }

    // Nothing more to answer with: what follows is silence.
    bool exhausted() const { return at_ >= size_ && rxAt_ == rx_.size(); }

    std::vector<Exchange> log;
    std::size_t calls = 0;

  private:
    void clear() {
        rx_.clear();
        rxAt_ = 0;
    }
    FT_STATUS counted() {
        ++calls;
        return FT_OK;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 1;
    VirtualClock& clock_;
    Bytes rx_;  // what the converter has received, from rxAt_ on not read yet
    std::size_t rxAt_ = 0;
    std::uint32_t readTimeoutMs_ = 0;
    bool bitBang_ = false;
};

Bytes commandFrame(std::uint8_t cmd) {
    Bytes frame(stm32::kCommandFrameLen);
    stm32::commandFrame(cmd, frame.data());
    return frame;
}

Bytes addressFrame(std::uint32_t address) {
    Bytes frame(stm32::kAddressFrameLen);
    stm32::addressFrame(address, frame.data());
    return frame;
}

// The exchanges, newest first, that wrote this frame.
std::vector<const Exchange*> exchangesOf(const std::vector<Exchange>& log, const Bytes& frame) {
    std::vector<const Exchange*> out;
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->written == frame)
            out.push_back(&*it);
    }
    return out;
}

// Each exchange: bounded, and its error there exactly when it failed.
class Session {
  public:
    Session(ScriptedPort& port, VirtualClock& clock) : port_(port), clock_(clock) {}

    template <typename Exchange>
    flash::Result run(Exchange exchange) {
        silent_ = port_.exhausted();
        const std::uint64_t startMs = clock_.now;
        const std::size_t startCalls = port_.calls;
        const flash::Result r = exchange();
        // Every retry and recovery together stays within minutes.
        FUZZ_CHECK(clock_.now - startMs <= 10 * 60 * 1000);
        FUZZ_CHECK(port_.calls - startCalls <= 200000);
        FUZZ_CHECK(r.ok() == r.error.empty());
        FUZZ_CHECK(r.ok() || r.error.find('\n') == std::string::npos);
        return r;
    }

    // The last exchange began in silence and only waited out its retries
    // and recoveries: the ones after it would do the same, at thousands of
    // port calls each, and are left out.
    bool over() const { return silent_; }

  private:
    ScriptedPort& port_;
    VirtualClock& clock_;
    bool silent_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint32_t readCount = data[0] + 1u;
    VirtualClock clock;
    ScriptedPort port(data, size, clock);
    flash::Bootloader loader(port, clock);
    Session session(port, clock);

    flash::BitBangReset reset(port, port, clock);
    session.run([&] { return flash::setUpForBootloader(port); });
    session.run([&] { return reset.intoLoader(50); });
    session.run([&] { return loader.synchronise(); });

    if (session.over())
        return 0;
    int version = -1;
    std::uint8_t eraseCmd = 0;
    if (session.run([&] { return loader.get(&version, &eraseCmd); }).ok()) {
        FUZZ_CHECK(eraseCmd == stm32::kCmdErase || eraseCmd == stm32::kCmdExtendedErase);
        // The last two answers agree on what is taken from them: ACK, N,
        // the version, N commands (the erase among them), ACK.
        const std::vector<const Exchange*> gets = exchangesOf(port.log, commandFrame(stm32::kCmdGet));
        FUZZ_CHECK(gets.size() >= 2);
        for (int i = 0; i < 2; ++i) {
            const Bytes& a = gets[i]->read;
            FUZZ_CHECK(a.size() >= 4 && a.size() == a[1] + 4u);
            FUZZ_CHECK(a.front() == stm32::kAck && a.back() == stm32::kAck && a[2] == version);
            FUZZ_CHECK(std::find(a.begin() + 3, a.end() - 1, eraseCmd) != a.end() - 1);
        }
    }

    if (session.over())
        return 0;
    unsigned product = 0;
    if (session.run([&] { return loader.getId(&product); }).ok()) {
        const std::vector<const Exchange*> ids =
            exchangesOf(port.log, commandFrame(stm32::kCmdGetId));
        FUZZ_CHECK(ids.size() >= 2);
        for (int i = 0; i < 2; ++i) {
            const Bytes& a = ids[i]->read;
            FUZZ_CHECK(a.size() == 5 && a[0] == stm32::kAck && a[1] == 1 && a[4] == stm32::kAck);
            FUZZ_CHECK(product == (a[2] * 256u + a[3]));
        }
    }

    if (session.over())
        return 0;
    bool protectedPart = false;
    const std::size_t probeFrom = port.log.size();
    if (session.run([&] { return loader.probeProtection(&protectedPart); }).ok()) {
        const std::vector<Exchange> probe(port.log.begin() + static_cast<std::ptrdiff_t>(probeFrom),
                                          port.log.end());
        const Bytes readCommand = commandFrame(stm32::kCmdReadMemory);
        if (protectedPart) {
            // Two Read Memory commands refused with a clean NACK.
            std::size_t refused = 0;
            for (const Exchange& e : probe)
                refused += e.written == readCommand && e.read == Bytes{stm32::kNack};
            FUZZ_CHECK(refused >= 2);
        } else {
            // Four bytes at the flash's start came back.
            FUZZ_CHECK(!probe.empty() && probe.back().read.size() == 5 &&
                       probe.back().read[0] == stm32::kAck);
        }
    }

    if (session.over())
        return 0;
    std::vector<std::uint8_t> cells(readCount, 0xEE);
    const std::uint32_t readAddress = stm32::kFlashBase + 0x400;
    if (session.run([&] { return loader.readMemory(readAddress, cells.data(), readCount); }).ok()) {
        FUZZ_CHECK(port.log.size() >= 3);
        const Exchange& length = port.log.back();
        FUZZ_CHECK(port.log[port.log.size() - 2].written == addressFrame(readAddress));
        Bytes frame(stm32::kReadCountFrameLen);
        stm32::readCountFrame(readCount, frame.data());
        FUZZ_CHECK(length.written == frame);
        FUZZ_CHECK(length.read.size() == readCount + 1 && length.read[0] == stm32::kAck);
        FUZZ_CHECK(std::equal(cells.begin(), cells.end(), length.read.begin() + 1));
    }

    if (session.over())
        return 0;
    const std::uint8_t cmd = eraseCmd != 0 ? eraseCmd : stm32::kCmdExtendedErase;
    const std::vector<std::uint32_t> pages{0, 1, 2};
    if (session.run([&] { return loader.erasePages(cmd, pages); }).ok()) {
        Bytes frame(stm32::eraseFrameLen(cmd, pages.size()));
        stm32::pageEraseFrame(cmd, pages.data(), pages.size(), frame.data());
        FUZZ_CHECK(!port.log.empty() && port.log.back().written == frame);
        FUZZ_CHECK(port.log.back().read == Bytes{stm32::kAck});
    }

    if (session.over())
        return 0;
    std::array<std::uint8_t, 16> block{};
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
    const std::uint32_t writeAddress = stm32::kFlashBase + 0x800;
    const flash::Result wrote =
        session.run([&] { return loader.writeMemory(writeAddress, block.data(), block.size()); });
    if (wrote.ok()) {
        FUZZ_CHECK(wrote.dataSent && port.log.size() >= 3);
        Bytes frame(stm32::kDataFrameMax);
        frame.resize(stm32::dataFrame(block.data(), block.size(), frame.data()));
        FUZZ_CHECK(port.log.back().written == frame && port.log.back().read == Bytes{stm32::kAck});
        FUZZ_CHECK(port.log[port.log.size() - 2].written == addressFrame(writeAddress));
    }

    if (session.over())
        return 0;
    flash::Result lost;
    lost.reply = flash::Reply::Silent;
    lost.error = "no answer to Get";
    const flash::Result back = session.run([&] { return loader.recover(lost); });
    if (back.ok()) {
        // A Get answered last, as the bootloader answers it at its command wait.
        FUZZ_CHECK(!port.log.empty() && port.log.back().written == commandFrame(stm32::kCmdGet));
        FUZZ_CHECK(port.log.back().read.size() >= 4 && port.log.back().read.back() == stm32::kAck);
    } else if (back.reply != flash::Reply::DriverError) {
        FUZZ_CHECK(back.error.compare(0, lost.error.size(), lost.error) == 0);
    }
    return 0;
}
