/*
 * Talks to an STM32's serial bootloader through an FTDI converter: it sets the port up, resets the
 * processor by driving the converter's pins, then synchronises, reads, writes and erases. Each
 * command goes out as a small frame and, in most cases, must be acknowledged before the next frame
 * is sent. Methods return a bool and leave the details of a failure in reply_ and error_, which
 * later calls overwrite. The port settings and the reset into the loader must come before
 * synchronise(), and the memory commands after it. After a failed exchange recover() brings the
 * bootloader back to where it accepts commands.
 */
#include "bootloader.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "stm32.h"
#include "timing.h"

namespace flash {

namespace {

// With the parity bit a byte takes 11 bits on the wire, so 256 bytes need about 24 ms at this
// rate.
constexpr std::uint32_t kBaud = 115200;
// The converter's read time-out: a read returns as soon as its count is
// there, so this only bounds each wait inside the longer answer time-outs.
constexpr FT_DWORD kReadTimeoutMs = 100;
constexpr FT_DWORD kWriteTimeoutMs = 1000;

// How long an answer may take (AN3155 leaves these to the part; these are
// well above the STM32F1 data sheet's figures).
constexpr std::uint32_t kAnswerMs = 1000;
// 256 bytes are 128 half-words, so programming them takes about 6.7 ms; the rest is margin.
constexpr std::uint32_t kWriteAckMs = 1000;    // 256 bytes at 52.5 us a half-word
// Added to kAnswerMs for each page in the frame: a list of 10 pages may take 1000 + 10 * 100 =
// 2000 ms.
constexpr std::uint32_t kPageEraseMs = 100;    // per page of a list, 20-40 ms each
constexpr std::uint32_t kMassEraseMs = 30000;  // the whole flash
constexpr std::uint32_t kSyncAttempts = 3;

// Reset patterns: D3/D5 high hold the processor in reset, D6 is BOOT0, D0
// is TXD and stays high.
constexpr std::uint8_t kLoaderMask = 0x69;
// D0, D3, D5 and D6 high: the processor is held in reset with BOOT0 already up.
constexpr std::uint8_t kLoaderHold = 0x69;
// D3 and D5 fall while D6 stays high, so BOOT0 is still set when the processor leaves reset and
// samples it.
constexpr std::uint8_t kLoaderRun = 0x41;
// D6 is missing from this mask, so BOOT0 is not driven here and the board's own level decides.
constexpr std::uint8_t kProgramMask = 0x29;
constexpr std::uint8_t kProgramHold = 0x29;
constexpr std::uint8_t kProgramRun = 0x01;

std::string statusText(const char* call, FT_STATUS status) {
    return std::string(call) + " failed (driver status " + std::to_string(status) + ")";
}

}  // namespace

// Returns false so that a caller can record the failure and leave in one statement.
bool Bootloader::fail(Reply reply, const std::string& text) {
    reply_ = reply;
    error_ = text;
    return false;
}

// Stops at the first setting the driver refuses, leaving the later ones undone.
bool Bootloader::setUpPort() {
    // The lowest latency the chip takes: 0 is refused by most (the FT232R
    // takes 1), the oldest chips begin at 2.
    FT_STATUS status = FT_OTHER_ERROR;
    // Tries 0, 1 and 2 ms in turn and stops at the first one accepted; if none is, the status of
    // the last try is reported.
    for (std::uint8_t ms = 0; ms <= 2 && status != FT_OK; ++ms)
        status = FT_SetLatencyTimer(handle_, ms);
    if (status != FT_OK)
        return fail(Reply::DriverError, statusText("FT_SetLatencyTimer", status));
    // An acknowledge reaches the host at once instead of after the latency
    // time. A driver without the call still works, only slower.
    status = FT_SetChars(handle_, stm32::kAck, 1, 0, 0);
    if (status != FT_OK && status != FT_NOT_SUPPORTED)
        return fail(Reply::DriverError, statusText("FT_SetChars", status));
    if ((status = FT_SetBaudRate(handle_, kBaud)) != FT_OK)
        return fail(Reply::DriverError, statusText("FT_SetBaudRate", status));
    // The STM32 bootloader expects even parity; without it the bytes of both sides would be
    // misread.
    if ((status = FT_SetDataCharacteristics(handle_, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_EVEN)) !=
        FT_OK)
        return fail(Reply::DriverError, statusText("FT_SetDataCharacteristics", status));
    // readExact() relies on the read time-out: FT_Read has to come back empty-handed now and then
    // for its own deadline to be checked.
    if ((status = FT_SetTimeouts(handle_, kReadTimeoutMs, kWriteTimeoutMs)) != FT_OK)
        return fail(Reply::DriverError, statusText("FT_SetTimeouts", status));
    return true;
}

// Puts two pin patterns out one after the other, holding each for its time, with the converter in
// synchronous bit-bang mode. Once that mode has been requested, every way out switches back to
// serial mode, since the UART does not work in bit-bang mode.
bool Bootloader::pinReset(std::uint8_t mask, std::uint8_t first, std::uint8_t second,
                          std::uint32_t holdFirst, std::uint32_t holdSecond) {
    FT_STATUS status = FT_SetBitMode(handle_, mask, FT_BITMODE_SYNC_BITBANG);
    if (status != FT_OK) {
        FT_SetBitMode(handle_, 0, FT_BITMODE_RESET);
        return fail(Reply::DriverError, statusText("FT_SetBitMode", status));
    }
    const std::uint8_t steps[2] = {first, second};
    const std::uint32_t holds[2] = {holdFirst, holdSecond};
    bool ok = true;
    for (int i = 0; i < 2 && ok; ++i) {
        std::uint8_t pins = steps[i];
        FT_DWORD done = 0;
        status = FT_Write(handle_, &pins, 1, &done);
        ok = status == FT_OK && done == 1;
        if (!ok) {
            // The text is stored now because status is about to be overwritten by the switch back
            // to serial mode.
            error_ = statusText("FT_Write of the reset pins", status);
            break;
        }
        if (holds[i] != 0)
            sleepMs(holds[i]);
        // The pin sample that the write produced.
        std::uint8_t sample = 0;
        // Synchronous bit-bang returns one byte for each byte written. It is taken out here so
        // that it is not later mistaken for an answer from the bootloader.
        FT_Read(handle_, &sample, 1, &done);
    }
    status = FT_SetBitMode(handle_, 0, FT_BITMODE_RESET);
    if (!ok)
        return fail(Reply::DriverError, error_);
    if (status != FT_OK)
        return fail(Reply::DriverError, statusText("FT_SetBitMode (serial mode)", status));
    return true;
}

// BOOT0 stays driven for holdMs after reset is released, which gives the bootloader time to start
// before the pins go back to serial use.
bool Bootloader::resetIntoLoader(std::uint32_t holdMs) {
    return pinReset(kLoaderMask, kLoaderHold, kLoaderRun, holdMs, holdMs);
}

// The second hold is 0, so this returns without waiting for the program to start.
bool Bootloader::resetIntoProgram(std::uint32_t holdMs) {
    return pinReset(kProgramMask, kProgramHold, kProgramRun, holdMs, 0);
}

bool Bootloader::write(const std::uint8_t* bytes, std::uint32_t count, const char* what) {
    FT_DWORD done = 0;
    const FT_STATUS status = FT_Write(handle_, const_cast<std::uint8_t*>(bytes), count, &done);
    if (status != FT_OK)
        return fail(Reply::DriverError,
                    std::string("the converter is gone or refuses: cannot send ") + what +
                        " (driver status " + std::to_string(status) + ")");
    // On a write time-out the driver can report success with a smaller count, so the count is
    // checked as well as the status.
    if (done != count)
        return fail(Reply::DriverError, std::string("cannot send ") + what + " (" +
                                            std::to_string(done) + " of " + std::to_string(count) +
                                            " bytes went out)");
    return true;
}

// Collects bytes over as many reads as it takes. On failure *received still tells how many
// arrived, which readMemory() uses. Success leaves reply_ as it was.
bool Bootloader::readExact(std::uint8_t* out, std::uint32_t count, std::uint32_t timeoutMs,
                           const char* what, std::uint32_t* received) {
    const std::uint64_t start = monotonicMs();
    std::uint32_t dummy = 0;
    std::uint32_t& got = received != nullptr ? *received : dummy;
    got = 0;
    while (got < count) {
        FT_DWORD n = 0;
        const FT_STATUS status = FT_Read(handle_, out + got, count - got, &n);
        if (status != FT_OK)
            return fail(Reply::DriverError,
                        std::string("the converter is gone or refuses: no answer to ") + what +
                            " (driver status " + std::to_string(status) + ")");
        got += n;
        // The deadline counts from the start of the call but is checked after an empty read, so
        // arriving data is not cut off. With 100 ms reads, a 1000 ms time-out can last about 1100
        // ms.
        if (got < count && n == 0 && monotonicMs() - start >= timeoutMs)
            return fail(Reply::Silent, std::string("no answer to ") + what + " (" +
                                           std::to_string(got) + " of " + std::to_string(count) +
                                           " bytes)");
    }
    return true;
}

// Sorts the one-byte answer into Ack, Nack or Garbage; Silent and DriverError come from
// readExact().
bool Bootloader::waitAck(std::uint32_t timeoutMs, const char* what) {
    std::uint8_t byte = 0;
    if (!readExact(&byte, 1, timeoutMs, what))
        return false;
    if (byte == stm32::kAck) {
        reply_ = Reply::Ack;
        return true;
    }
    if (byte == stm32::kNack)
        return fail(Reply::Nack, std::string("NACK to ") + what);
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", byte);
    return fail(Reply::Garbage, std::string("garbled answer ") + text + " to " + what);
}

bool Bootloader::sendFrame(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t timeoutMs,
                           const char* what) {
    return write(bytes, count, what) && waitAck(timeoutMs, what);
}

bool Bootloader::command(std::uint8_t cmd, const char* what) {
    std::array<std::uint8_t, stm32::kCommandFrameLen> frame{};
    stm32::commandFrame(cmd, frame.data());
    return sendFrame(frame.data(), frame.size(), kAnswerMs, what);
}

bool Bootloader::address(std::uint32_t address, const char* what) {
    std::array<std::uint8_t, stm32::kAddressFrameLen> frame{};
    stm32::addressFrame(address, frame.data());
    return sendFrame(frame.data(), frame.size(), kAnswerMs, what);
}

// Silence or a garbled byte leads to another try, so a dead line costs about three seconds. A
// bootloader already synchronised may take the first byte as half a command and stay silent, and
// refuse at the second. In that case the method returns true with reply_ left at Nack.
bool Bootloader::synchronise() {
    FT_Purge(handle_, FT_PURGE_RX | FT_PURGE_TX);
    for (std::uint32_t attempt = 0; attempt < kSyncAttempts; ++attempt) {
        const std::uint8_t sync = stm32::kSync;
        if (!write(&sync, 1, "the synchronisation byte"))
            return false;
        if (waitAck(kAnswerMs, "the synchronisation byte"))
            return true;
        // A bootloader that had already locked its rate answers NACK.
        if (reply_ == Reply::Nack)
            return true;
        if (reply_ == Reply::DriverError)
            return false;
    }
    return fail(reply_, "the bootloader does not answer the synchronisation byte");
}

// On success *length includes the closing ACK. The largest count, 255, gives 257 bytes, which fits
// the array.
bool Bootloader::countedAnswer(std::uint8_t cmd, const char* what,
                               std::array<std::uint8_t, 258>* answer, std::uint32_t* length) {
    if (!command(cmd, what))
        return false;
    std::uint8_t count = 0;
    if (!readExact(&count, 1, kAnswerMs, what))
        return false;
    // count + 1 bytes, then the closing ACK.
    *length = count + 2u;
    if (!readExact(answer->data(), *length, kAnswerMs, what))
        return false;
    if ((*answer)[*length - 1] != stm32::kAck)
        return fail(Reply::Garbage, std::string(what) + " answer does not end with ACK");
    return true;
}

bool Bootloader::get(int* version, std::uint8_t* eraseCmd) {
    std::array<std::uint8_t, 258> answer{};
    std::uint32_t length = 0;
    if (!countedAnswer(stm32::kCmdGet, "Get", &answer, &length))
        return false;
    // The version, then the commands.
    *version = answer[0];
    *eraseCmd = 0;
    // Starts after the version and stops before the closing ACK. The code found decides the frame
    // format in erasePages() and massErase().
    for (std::uint32_t i = 1; i + 1 < length; ++i) {
        if (answer[i] == stm32::kCmdErase || answer[i] == stm32::kCmdExtendedErase)
            *eraseCmd = answer[i];
    }
    if (*eraseCmd == 0)
        return fail(Reply::Garbage, "the bootloader offers no erase command");
    return true;
}

bool Bootloader::getId(unsigned* product) {
    std::array<std::uint8_t, 258> answer{};
    std::uint32_t length = 0;
    if (!countedAnswer(stm32::kCmdGetId, "Get ID", &answer, &length))
        return false;
    // Two identifier bytes and the ACK. The high byte comes first: 0x04, 0x10 gives 0x0410.
    if (length != 3)
        return fail(Reply::Garbage, "malformed Get ID answer");
    *product = answer[0] * 256u + answer[1];
    return true;
}

// count must not exceed stm32::kBlockSize, the room in the answer buffer. out is written only
// after the whole block has arrived.
bool Bootloader::readMemory(std::uint32_t address, std::uint8_t* out, std::uint32_t count) {
    if (!command(stm32::kCmdReadMemory, "Read Memory")) {
        // Only the text is replaced; reply_ stays Nack.
        if (reply_ == Reply::Nack)
            error_ = "readout protection is on (Read Memory refused)";
        return false;
    }
    if (!this->address(address, "the read address"))
        return false;
    std::array<std::uint8_t, stm32::kReadCountFrameLen> length{};
    stm32::readCountFrame(count, length.data());
    if (!write(length.data(), length.size(), "the read length"))
        return false;
    // The acknowledge and the data come as one stream: one read takes both.
    std::array<std::uint8_t, 1 + stm32::kBlockSize> answer{};
    std::uint32_t got = 0;
    const bool whole = readExact(answer.data(), 1 + count, kAnswerMs, "the read length", &got);
    // The first byte is judged before whole: a refusal is a single byte, so the read runs into its
    // time-out and has set Silent, which is corrected to Nack here.
    if (got >= 1 && answer[0] == stm32::kNack)
        return fail(Reply::Nack, "NACK to the read length");
    if (got >= 1 && answer[0] != stm32::kAck)
        return fail(Reply::Garbage, "garbled answer to the read length");
    if (!whole)
        return false;
    std::memcpy(out, answer.data() + 1, count);
    return true;
}

// After a failure dataSent_ tells whether memory may have changed: false means that the command or
// the address failed and no data went out.
bool Bootloader::writeMemory(std::uint32_t address, const std::uint8_t* data, std::uint32_t count) {
    dataSent_ = false;
    if (!command(stm32::kCmdWriteMemory, "Write Memory"))
        return false;
    if (!this->address(address, "the write address"))
        return false;
    std::array<std::uint8_t, stm32::kDataFrameMax> block{};
    const std::size_t len = stm32::dataFrame(data, count, block.data());
    // Set before sending, since a block whose acknowledge is lost may still have been programmed.
    dataSent_ = true;
    return sendFrame(block.data(), static_cast<std::uint32_t>(len), kWriteAckMs, "the data block");
}

// An empty list sends nothing and succeeds. If a later frame fails, the pages of earlier frames
// are already erased.
bool Bootloader::erasePages(std::uint8_t eraseCmd, const std::vector<std::uint32_t>& pages) {
    // The plain erase command takes a limited number of pages, so a long list is split, with a new
    // command before each part; the extended one gets the whole list in one frame.
    const std::size_t perFrame =
        eraseCmd == stm32::kCmdErase ? stm32::kMaxErasePages : pages.size();
    std::vector<std::uint8_t> frame;
    for (std::size_t from = 0; from < pages.size(); from += perFrame) {
        const std::size_t n = pages.size() - from < perFrame ? pages.size() - from : perFrame;
        if (!command(eraseCmd, "Erase"))
            return false;
        frame.assign(stm32::eraseFrameLen(eraseCmd, n), 0);
        stm32::pageEraseFrame(eraseCmd, pages.data() + from, n, frame.data());
        if (!sendFrame(frame.data(), static_cast<std::uint32_t>(frame.size()),
                       kAnswerMs + kPageEraseMs * static_cast<std::uint32_t>(n), "the page list"))
            return false;
    }
    return true;
}

bool Bootloader::massErase(std::uint8_t eraseCmd) {
    if (!command(eraseCmd, "Erase"))
        return false;
    std::array<std::uint8_t, stm32::kMassEraseFrameMax> frame{};
    const std::size_t len = stm32::massEraseFrame(eraseCmd, frame.data());
    return sendFrame(frame.data(), static_cast<std::uint32_t>(len), kMassEraseMs, "the mass erase");
}

// True means that the bootloader takes commands again, not that the failed operation was done; the
// caller has to repeat that.
bool Bootloader::recover() {
    // Whatever frame the bootloader is collecting, zero bytes complete it;
    // its answer (NACK, for the checksum or complement will not match) puts
    // it back at the command wait. A Get then proves that it is there.
    constexpr int kFillBytes = stm32::kDataFrameMax + 2;
    constexpr FT_DWORD kFillAnswerMs = 5;
    // Kept because the writes, reads and get() below overwrite both.
    const Reply failed = reply_;
    const std::string why = error_;
    FT_Purge(handle_, FT_PURGE_RX);
    // Most fill bytes get no answer, so the usual 100 ms read time-out would be spent on nearly
    // each of them.
    FT_SetTimeouts(handle_, kFillAnswerMs, kWriteTimeoutMs);
    for (int i = 0; i < kFillBytes; ++i) {
        const std::uint8_t zero = 0;
        if (!write(&zero, 1, "a fill byte"))
            return false;
        std::uint8_t answer = 0;
        // Stops at the first NACK, as further zeros would start a new, broken command.
        if (readExact(&answer, 1, kFillAnswerMs, "a fill byte") && answer == stm32::kNack)
            break;
        if (reply_ == Reply::DriverError)
            return false;
    }
    // Drops late answers and restores the normal time-out, so that get() reads its own answer.
    FT_Purge(handle_, FT_PURGE_RX);
    FT_SetTimeouts(handle_, kReadTimeoutMs, kWriteTimeoutMs);
    int version = 0;
    std::uint8_t eraseCmd = 0;
    if (!get(&version, &eraseCmd))
        return fail(reply_, why + "; the bootloader did not come back (" + error_ + ")");
    // The caller sees the original failure again and can decide by it whether to retry.
    reply_ = failed;
    error_ = why;
    return true;
}

}  // namespace flash
