#include "flash/link/bootloader.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "stm32/stm32.h"

namespace flash {

namespace {

constexpr std::uint32_t kBaud = 115200;
// The converter's read time-out: a read returns as soon as its count is
// there, so this only bounds each wait inside the longer answer time-outs.
constexpr std::uint32_t kReadTimeoutMs = 100;
constexpr std::uint32_t kWriteTimeoutMs = 1000;

// How long an answer may take (AN3155 leaves these to the part; these are
// well above the STM32F1 data sheet's figures).
constexpr std::uint32_t kAnswerMs = 1000;
constexpr std::uint32_t kWriteAckMs = 1000;    // 256 bytes at 52.5 us a half-word
constexpr std::uint32_t kPageEraseMs = 100;    // per page of a list, 20-40 ms each
constexpr std::uint32_t kMassEraseMs = 30000;  // the whole flash

Result failed(Reply reply, std::string text, FT_STATUS status = FT_OK) {
    Result r;
    r.reply = reply;
    r.status = status;
    r.error = std::move(text);
    return r;
}

}  // namespace

Result setUpForBootloader(ByteLink& link) {
    // The lowest latency the chip takes: 0 is refused by most (the FT232R
    // takes 1), the oldest chips begin at 2.
    FT_STATUS status = FT_OTHER_ERROR;
    for (std::uint8_t ms = 0; ms <= 2 && status != FT_OK; ++ms) status = link.setLatencyTimer(ms);
    if (status != FT_OK)
        return driverFailed("FT_SetLatencyTimer", status);
    // An acknowledge reaches the host at once instead of after the latency
    // time. A driver without the call still works, only slower.
    status = link.setEventChar(stm32::kAck);
    if (status != FT_OK && status != FT_NOT_SUPPORTED)
        return driverFailed("FT_SetChars", status);
    if ((status = link.setBaudRate(kBaud)) != FT_OK)
        return driverFailed("FT_SetBaudRate", status);
    if ((status = link.setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_EVEN)) != FT_OK)
        return driverFailed("FT_SetDataCharacteristics", status);
    if ((status = link.setTimeouts(kReadTimeoutMs, kWriteTimeoutMs)) != FT_OK)
        return driverFailed("FT_SetTimeouts", status);
    return {};
}


Result Bootloader::write(const std::uint8_t* bytes, std::uint32_t count, const char* what) {
    std::uint32_t done = 0;
    const FT_STATUS status = port_.write(bytes, count, &done);
    if (status != FT_OK)
        return failed(Reply::DriverError,
                      std::string("the converter is gone or refuses: cannot send ") + what +
                          " (driver status " + std::to_string(status) + ")",
                      status);
    if (done != count)
        return failed(Reply::DriverError, std::string("cannot send ") + what + " (" +
                                              std::to_string(done) + " of " +
                                              std::to_string(count) + " bytes went out)");
    return {};
}

Result Bootloader::readExact(std::uint8_t* out, std::uint32_t count, std::uint32_t timeoutMs,
                             const char* what, std::uint32_t* received) {
    const Clock::Deadline end = clock_.deadline(timeoutMs);
    std::uint32_t dummy = 0;
    std::uint32_t& got = received != nullptr ? *received : dummy;
    got = 0;
    while (got < count) {
        std::uint32_t n = 0;
        const FT_STATUS status = port_.read(out + got, count - got, &n);
        if (status != FT_OK)
            return failed(Reply::DriverError,
                          std::string("the converter is gone or refuses: no answer to ") + what +
                              " (driver status " + std::to_string(status) + ")",
                          status);
        got += n;
        if (got < count && n == 0 && end.passed())
            return failed(Reply::Silent, std::string("no answer to ") + what + " (" +
                                             std::to_string(got) + " of " +
                                             std::to_string(count) + " bytes)");
    }
    return {};
}

Result Bootloader::waitAck(std::uint32_t timeoutMs, const char* what) {
    std::uint8_t byte = 0;
    Result r = readExact(&byte, 1, timeoutMs, what);
    if (!r.ok() || byte == stm32::kAck)
        return r;
    if (byte == stm32::kNack)
        return failed(Reply::Nack, std::string("NACK to ") + what);
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return failed(Reply::Garbage, std::string("garbled answer ") + text + " to " + what);
}

Result Bootloader::sendFrame(const std::uint8_t* bytes, std::uint32_t count,
                             std::uint32_t timeoutMs, const char* what) {
    Result r = write(bytes, count, what);
    return r.ok() ? waitAck(timeoutMs, what) : r;
}

Result Bootloader::command(std::uint8_t cmd, const char* what) {
    std::array<std::uint8_t, stm32::kCommandFrameLen> frame{};
    stm32::commandFrame(cmd, frame.data());
    return sendFrame(frame.data(), frame.size(), kAnswerMs, what);
}

Result Bootloader::address(std::uint32_t address, const char* what) {
    std::array<std::uint8_t, stm32::kAddressFrameLen> frame{};
    stm32::addressFrame(address, frame.data());
    return sendFrame(frame.data(), frame.size(), kAnswerMs, what);
}

Result Bootloader::synchronise() {
    port_.purge(true, true);
    Result last;
    for (int attempt = 0; attempt < kLinkTries; ++attempt) {
        const std::uint8_t sync = stm32::kSync;
        Result r = write(&sync, 1, "the synchronisation byte");
        if (!r.ok())
            return r;
        last = waitAck(kAnswerMs, "the synchronisation byte");
        // A bootloader that had already locked its rate answers NACK. Any
        // answer, garbled or not, says that it has locked it: another
        // synchronisation byte would start a command, and Get (retried on
        // its own) shows whether the bootloader is there.
        if (last.ok() || last.reply == Reply::Nack || last.reply == Reply::Garbage)
            return {};
        if (last.reply == Reply::DriverError)
            return last;
        port_.purge(true, false);
    }
    return failed(last.reply, "the bootloader does not answer the synchronisation byte");
}

template <typename Exchange>
Result Bootloader::retried(const char* what, Exchange exchange) {
    Result last;
    bool refused = true;
    for (int attempt = 0; attempt < kLinkTries; ++attempt) {
        last = exchange();
        if (last.ok() || last.reply == Reply::DriverError)
            return last;
        refused = refused && last.reply == Reply::Nack;
        if (last.garbled()) {
            const Result back = recover(last);
            if (!back.ok())
                return back;
        }
    }
    const std::string tries = std::to_string(kLinkTries);
    return failed(last.reply,
                  refused ? std::string(what) + " refused " + tries + " times (" + last.error + ")"
                          : "no clean answer to " + std::string(what) + " after " + tries +
                                " tries (" + last.error + ")");
}

Result Bootloader::countedAnswer(std::uint8_t cmd, const char* what,
                                 std::array<std::uint8_t, 258>* answer, std::uint32_t* length) {
    Result r = command(cmd, what);
    if (!r.ok())
        return r;
    std::uint8_t count = 0;
    if (!(r = readExact(&count, 1, kAnswerMs, what)).ok())
        return r;
    // count + 1 bytes, then the closing ACK.
    *length = count + 2u;
    if (!(r = readExact(answer->data(), *length, kAnswerMs, what)).ok())
        return r;
    if ((*answer)[*length - 1] != stm32::kAck)
        return failed(Reply::Garbage, std::string(what) + " answer does not end with ACK");
    return r;
}

// Get and Get ID carry no checksum: an answer counts once two agree.
template <typename Value, typename Once>
Result Bootloader::agreed(const char* what, Value* value, Once once) {
    return retried(what, [&] {
        Value first{};
        Value second{};
        Result r = once(&first);
        if (r.ok())
            r = once(&second);
        if (!r.ok())
            return r;
        if (!(first == second))
            return failed(Reply::Garbage, std::string("two ") + what + " answers differ");
        *value = first;
        return r;
    });
}

Result Bootloader::get(int* version, std::uint8_t* eraseCmd) {
    std::pair<int, std::uint8_t> answer;
    const Result r = agreed("Get", &answer, [this](std::pair<int, std::uint8_t>* a) {
        return getOnce(&a->first, &a->second);
    });
    if (r.ok()) {
        *version = answer.first;
        *eraseCmd = answer.second;
    }
    return r;
}

Result Bootloader::getOnce(int* version, std::uint8_t* eraseCmd) {
    std::array<std::uint8_t, 258> answer{};
    std::uint32_t length = 0;
    Result r = countedAnswer(stm32::kCmdGet, "Get", &answer, &length);
    if (!r.ok())
        return r;
    // The version, then the commands.
    *version = answer[0];
    *eraseCmd = 0;
    for (std::uint32_t i = 1; i + 1 < length; ++i) {
        if (answer[i] == stm32::kCmdErase || answer[i] == stm32::kCmdExtendedErase)
            *eraseCmd = answer[i];
    }
    if (*eraseCmd == 0)
        return failed(Reply::Garbage, "the bootloader offers no erase command");
    return r;
}

Result Bootloader::getId(unsigned* product) {
    return agreed("Get ID", product, [this](unsigned* id) {
        std::array<std::uint8_t, 258> answer{};
        std::uint32_t length = 0;
        Result r = countedAnswer(stm32::kCmdGetId, "Get ID", &answer, &length);
        if (!r.ok())
            return r;
        if (length != 3)
            return failed(Reply::Garbage, "malformed Get ID answer");
        *id = answer[0] * 256u + answer[1];
        return r;
    });
}

Result Bootloader::getVersion(int* version, std::array<std::uint8_t, 2>* optionBytes) {
    std::array<std::uint8_t, 3> answer{};
    const Result r = agreed("Get Version", &answer, [this](std::array<std::uint8_t, 3>* a) {
        Result once = command(stm32::kCmdGetVersion, "Get Version");
        if (!once.ok())
            return once;
        // The version, two option bytes, ACK.
        std::array<std::uint8_t, 4> bytes{};
        if (!(once = readExact(bytes.data(), bytes.size(), kAnswerMs, "Get Version")).ok())
            return once;
        if (bytes[3] != stm32::kAck)
            return failed(Reply::Garbage, "Get Version answer does not end with ACK");
        *a = {bytes[0], bytes[1], bytes[2]};
        return once;
    });
    if (r.ok()) {
        *version = answer[0];
        *optionBytes = {answer[1], answer[2]};
    }
    return r;
}

Result Bootloader::getOnceRaw(std::vector<std::uint8_t>* answer) {
    std::array<std::uint8_t, 258> bytes{};
    std::uint32_t length = 0;
    const Result r = countedAnswer(stm32::kCmdGet, "Get", &bytes, &length);
    if (r.ok())
        answer->assign(bytes.begin(), bytes.begin() + (length - 1));
    return r;
}

Result Bootloader::probeProtection(bool* on) {
    Result last;
    int cleanNacks = 0;
    for (int attempt = 0; attempt < kLinkTries; ++attempt) {
        last = command(stm32::kCmdReadMemory, "Read Memory");
        if (last.ok()) {
            std::array<std::uint8_t, 4> cells{};
            last = readMemoryData(stm32::kFlashBase, cells.data(), cells.size());
            if (last.ok()) {
                *on = false;
                return last;
            }
        } else if (last.reply == Reply::Nack) {
            // Protection refuses the command and nothing else: Get answers.
            int version = 0;
            std::uint8_t eraseCmd = 0;
            const Result alive = getOnce(&version, &eraseCmd);
            if (alive.ok()) {
                if (++cleanNacks == 2) {
                    *on = true;
                    return {};
                }
                continue;
            }
            last = alive;
        }
        if (last.reply == Reply::DriverError)
            return last;
        if (last.garbled()) {
            const Result back = recover(last);
            if (!back.ok())
                return back;
        }
    }
    return failed(last.reply, "no clean answer to the readout-protection probe after " +
                                  std::to_string(kLinkTries) + " tries (" + last.error + ")");
}

Result Bootloader::readMemory(std::uint32_t address, std::uint8_t* out, std::uint32_t count) {
    const Result r = command(stm32::kCmdReadMemory, "Read Memory");
    return r.ok() ? readMemoryData(address, out, count) : r;
}

Result Bootloader::readMemoryData(std::uint32_t address, std::uint8_t* out, std::uint32_t count) {
    Result r;
    if (!(r = this->address(address, "the read address")).ok())
        return r;
    std::array<std::uint8_t, stm32::kReadCountFrameLen> length{};
    stm32::readCountFrame(count, length.data());
    if (!(r = write(length.data(), length.size(), "the read length")).ok())
        return r;
    // The acknowledge and the data come as one stream: one read takes both.
    std::array<std::uint8_t, 1 + stm32::kBlockSize> answer{};
    std::uint32_t got = 0;
    r = readExact(answer.data(), 1 + count, kAnswerMs, "the read length", &got);
    if (got >= 1 && answer[0] == stm32::kNack)
        return failed(Reply::Nack, "NACK to the read length");
    if (got >= 1 && answer[0] != stm32::kAck)
        return failed(Reply::Garbage, "garbled answer to the read length");
    if (!r.ok())
        return r;
    std::memcpy(out, answer.data() + 1, count);
    return r;
}

Result Bootloader::writeMemory(std::uint32_t address, const std::uint8_t* data,
                               std::uint32_t count) {
    Result r = command(stm32::kCmdWriteMemory, "Write Memory");
    if (!r.ok())
        return r;
    if (!(r = this->address(address, "the write address")).ok())
        return r;
    std::array<std::uint8_t, stm32::kDataFrameMax> block{};
    const std::size_t len = stm32::dataFrame(data, count, block.data());
    r = sendFrame(block.data(), static_cast<std::uint32_t>(len), kWriteAckMs, "the data block");
    r.dataSent = true;
    return r;
}

Result Bootloader::eraseFrame(std::uint8_t eraseCmd, const std::uint32_t* pages, std::size_t n) {
    Result r = command(eraseCmd, "Erase");
    if (!r.ok())
        return r;
    std::vector<std::uint8_t> frame(stm32::eraseFrameLen(eraseCmd, n), 0);
    stm32::pageEraseFrame(eraseCmd, pages, n, frame.data());
    return sendFrame(frame.data(), static_cast<std::uint32_t>(frame.size()),
                     kAnswerMs + kPageEraseMs * static_cast<std::uint32_t>(n), "the page list");
}

Result Bootloader::erasePages(std::uint8_t eraseCmd, const std::vector<std::uint32_t>& pages) {
    const std::size_t perFrame =
        eraseCmd == stm32::kCmdErase ? stm32::kMaxErasePages : pages.size();
    for (std::size_t from = 0; from < pages.size(); from += perFrame) {
        const std::size_t n = pages.size() - from < perFrame ? pages.size() - from : perFrame;
        const Result r =
            retried("Erase", [&] { return eraseFrame(eraseCmd, pages.data() + from, n); });
        if (!r.ok())
            return r;
    }
    return {};
}

Result Bootloader::massErase(std::uint8_t eraseCmd) {
    return retried("the mass erase", [&] {
        Result r = command(eraseCmd, "Erase");
        if (!r.ok())
            return r;
        std::array<std::uint8_t, stm32::kMassEraseFrameMax> frame{};
        const std::size_t len = stm32::massEraseFrame(eraseCmd, frame.data());
        return sendFrame(frame.data(), static_cast<std::uint32_t>(len), kMassEraseMs,
                         "the mass erase");
    });
}

Result Bootloader::recover(const Result& failedBefore) {
    // Whatever frame the bootloader is collecting, zero bytes complete it;
    // its answer (NACK, for the checksum or complement will not match) puts
    // it back at the command wait. What it still answers to (the rest of a
    // frame it took for commands) is let pass until the line is quiet. A Get
    // then proves that it is there; one garbled on the way is worth another
    // round.
    constexpr int kFillBytes = stm32::kDataFrameMax + 2;
    constexpr std::uint32_t kFillAnswerMs = 5;
    constexpr std::uint32_t kQuietMs = 20;
    constexpr int kRounds = 3;
    Result r;
    for (int round = 0; round < kRounds; ++round) {
        port_.purge(true, false);
        port_.setTimeouts(kFillAnswerMs, kWriteTimeoutMs);
        for (int i = 0; i < kFillBytes; ++i) {
            const std::uint8_t zero = 0;
            r = write(&zero, 1, "a fill byte");
            if (!r.ok())
                break;
            std::uint8_t answer = 0;
            r = readExact(&answer, 1, kFillAnswerMs, "a fill byte");
            if (r.reply == Reply::DriverError)
                break;
            if (r.ok() && answer == stm32::kNack) {
                for (int n = 0; n < kFillBytes && r.ok(); ++n)
                    r = readExact(&answer, 1, kQuietMs, "the quiet line");
                if (r.reply != Reply::DriverError)
                    r = {};
                break;
            }
        }
        port_.purge(true, false);
        port_.setTimeouts(kReadTimeoutMs, kWriteTimeoutMs);
        if (r.reply == Reply::DriverError)
            return r;
        int version = 0;
        std::uint8_t eraseCmd = 0;
        r = getOnce(&version, &eraseCmd);
        if (r.ok() || r.reply == Reply::DriverError)
            break;
    }
    if (!r.ok() && r.reply != Reply::DriverError)
        r.error = failedBefore.error + "; the bootloader did not come back (" + r.error + ")";
    return r;
}

}  // namespace flash
