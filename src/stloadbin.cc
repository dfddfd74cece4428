// The STM32 programmer, from the bootloader link up to the flash write.
#include "stloadbin.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "4180term.h"
#include "comdata.h"
#include "stm32/stm32.h"
#include "timing.h"

// ---------------------------------------------------------------------------
// Bootloader link layer (AN3155 USART protocol)
// ---------------------------------------------------------------------------

namespace {

using stm32::kAck;
constexpr int kAckReads = 10;
constexpr std::uint32_t kAckPauseMs = 60;
// Caps ftFlushInbuf at 1000 * 256 = 256000 bytes, so a device that keeps sending cannot hold it
// forever.
constexpr int kFlushReads = 1000;
constexpr FT_DWORD kFlushChunk = 0x100;

// Writes one frame with one FT_Write. On failure, *shown is the number the
// caller's message shows: the driver status, or 0 for a short write.
bool frameWritten(std::uint8_t* frame, FT_DWORD len, int* shown = nullptr) {
    FT_DWORD written = 0;
    const FT_STATUS status = FT_Write(ftHandle, frame, len, &written);
    if (shown != nullptr)
        *shown = static_cast<int>(status);
    return status == FT_OK && written >= len;
}

}  // namespace

// Returns 0 at the first ACK. Another byte, a NACK included, is printed and uses up one try, so a
// refused command fails after the tries run out, not at once. A driver error ends the wait
// immediately.
int stCheckAck(const char* name) {
    std::uint8_t byte = 0;
    FT_DWORD got = 0;
    FT_STATUS status = FT_OK;
    for (int left = kAckReads; left > 0; --left) {
        status = FT_Read(ftHandle, &byte, 1, &got);
        if (status != FT_OK)
            break;
        if (got == 1 && byte == kAck)
            return 0;
        if (got == 1)
            printf("Looking for ACK from %s, got %u!\n", name, byte);
        sleepMs(kAckPauseMs);
    }
    printf("Failed ACK from %s  (%d).\n", name, static_cast<int>(status));
    // The buffer holds one byte, whatever count a failing driver reports.
    debugDump("Bytes returned from stCheckAck (ftStatus=%d):", static_cast<int>(status), &byte,
              got > 1 ? 1 : static_cast<int>(got));
    return -1;
}

int stCmdSend(int cmd) {
    std::array<std::uint8_t, stm32::kCommandFrameLen> frame{};
    stm32::commandFrame(static_cast<std::uint8_t>(cmd), frame.data());
    if (frameWritten(frame.data(), frame.size()))
        return stCheckAck("stCmdSend");
    printf("*** Failed to write command %d to FTDI ***\n", cmd);
    return -1;
}

int stAddrSend(std::uint32_t addr) {
    std::array<std::uint8_t, stm32::kAddressFrameLen> frame{};
    stm32::addressFrame(addr, frame.data());
    if (frameWritten(frame.data(), frame.size()))
        return stCheckAck("stAddrSend");
    puts("*** Failed to write addr to FTDI ***");
    return -1;
}

int ftFlushInbuf() {
    static std::array<std::uint8_t, kFlushChunk> scratch;
    for (int i = 0; i < kFlushReads; ++i) {
        FT_DWORD got = 0;
        if (FT_Read(ftHandle, scratch.data(), kFlushChunk, &got) != FT_OK)
            return -1;
        if (got == 0)
            return 0;
    }
    return 0;
}

int stBootModeTrigger() {
    // Bytes received before the reset would otherwise be read as answers to the sync byte, which
    // the bootloader uses to measure the baud rate.
    ftFlushInbuf();
    std::uint8_t sync = stm32::kSync;
    if (frameWritten(&sync, 1))
        return stCheckAck("stBootModeTrigger");
    puts("*** Failed to write 0x7f to FTDI ***");
    return -1;
}

// title is the printf format for value, so it needs exactly one int conversion. Rows hold 16
// bytes: with len 20, one row starts at 0x00 with a dash before byte 8, and a second at 0x10 holds
// the last four.
void debugDump(const char* title, int value, const std::uint8_t* data, int len) {
    printf(title, value);
    printf("    len=%d", len);
    for (int i = 0; i < len; ++i) {
        if (i % 16 == 0) {
            printf("\n0x%02x:", i);
        } else if (i % 16 == 8) {
            printf(" -");
        }
        printf(" %02x", data[i]);
    }
    printf("\n");
}

// ---------------------------------------------------------------------------
// Reset and boot-mode control (synchronous bit-bang on D0-D7)
// ---------------------------------------------------------------------------

int inBitBangMode = 0;

namespace {

// One reset sequence: mask selects the pins driven as outputs, step1 is put on them for hold1Ms,
// then step2 for hold2Ms.
struct ResetPattern {
    std::uint8_t mask;
    std::uint8_t step1;
    std::uint32_t hold1Ms;
    std::uint8_t step2;
    std::uint32_t hold2Ms;
};

// The board's pins (stm32.h) with the terminal's own holds.
constexpr ResetPattern kBootloaderReset{stm32::kResetIntoLoader.mask, stm32::kResetIntoLoader.hold,
                                        500, stm32::kResetIntoLoader.run, 500};
constexpr ResetPattern kProgramReset{stm32::kResetIntoProgram.mask, stm32::kResetIntoProgram.hold,
                                     500, stm32::kResetIntoProgram.run, 0};

constexpr int kReleaseRefused = -7;

}  // namespace

// While bit-bang mode is on, FT_Write drives pins instead of sending serial data. The flag makes a
// repeated call return at once and stays set when the driver refuses, so a later call tries again.
int FtdiBitBangRelease() {
    if (inBitBangMode == 0)
        return 0;
    if (FT_SetBitMode(ftHandle, 0, FT_BITMODE_RESET) != FT_OK) {
        puts("*** Failed to exit synchronous bit-bang mode ***");
        return kReleaseRefused;
    }
    inBitBangMode = 0;
    return 0;
}

int bitBangSendByte(int value, int holdMs) {
    std::uint8_t out = static_cast<std::uint8_t>(value);
    FT_DWORD written = 0;
    FT_STATUS status = FT_Write(ftHandle, &out, 1, &written);
    if (status != FT_OK || written != 1) {
        puts("*** Failed to write data to FTDI ***");
        FtdiBitBangRelease();
        return -1;
    }
    if (holdMs != 0)
        sleepMs(static_cast<std::uint32_t>(holdMs));
    // The pin sample that the write produced; its value is of no interest.
    std::uint8_t sample = 0;
    // Synchronous mode returns one sample for a written byte; left in the queue, it would show up
    // later as a stray serial byte.
    FT_DWORD got = 0;
    if (FT_Read(ftHandle, &sample, 1, &got) != FT_OK)
        return -1;
    return 0;
}

int stReset(int bootMode) {
    const ResetPattern& pattern = bootMode != 0 ? kBootloaderReset : kProgramReset;
    FT_STATUS status = FT_SetBitMode(ftHandle, pattern.mask, FT_BITMODE_SYNC_BITBANG);
    // Set before the status is checked: with the flag still 0, FtdiBitBangRelease on the failure
    // path would return without resetting the mode.
    inBitBangMode = 1;
    if (status != FT_OK) {
        puts("*** Failed to set synchronous bit-bang mode ***");
        FtdiBitBangRelease();
        return -1;
    }
    puts("===== Resetting processor...");
    bitBangSendByte(pattern.step1, static_cast<int>(pattern.hold1Ms));
    bitBangSendByte(pattern.step2, static_cast<int>(pattern.hold2Ms));
    FtdiBitBangRelease();
    return 0;
}

// ---------------------------------------------------------------------------
// Processor identification (Get, Get ID)
// ---------------------------------------------------------------------------

int eraseCmdType = 0;
// stStatusGet fills these: Get sets eraseCmdType, Get ID sets the two sizes. Erasing and
// programming depend on both having run. While flashLen is 0, stProgram refuses a length above 0.
std::uint32_t flashLen = 0;
std::uint32_t flashPageSize = 0x400;

namespace {

constexpr int kCmdGet = 0x00;
constexpr int kCmdGetId = 0x02;
constexpr FT_DWORD kAnswerBufSize = 0x118;

// The Get answer after its acknowledge; kAnyByte marks the positions that
// are not compared (the version) and kEraseByte the erase command.
constexpr int kAnyByte = -1;
constexpr int kEraseByte = -2;
// The leading count is one less than the bytes that follow it before the ACK: 0x0B stands for 12,
// the version and 11 command codes. With the count itself and the closing 0x79 that makes 14.
constexpr std::array<int, 14> kGetAnswer{0x0B, kAnyByte,   0x00, 0x01, 0x02, 0x11, 0x21,
                                         0x31, kEraseByte, 0x63, 0x73, 0x82, 0x92, 0x79};
constexpr std::size_t kGetVersionAt = 1;
constexpr std::size_t kGetEraseAt = 8;
constexpr int kCmdErase = stm32::kCmdErase;
constexpr int kCmdExtendedErase = stm32::kCmdExtendedErase;

bool getAnswerPasses(const std::uint8_t* answer, FT_DWORD count) {
    // The exact length is needed because the buffer is static: after a short read, the loop would
    // compare bytes left from an earlier answer.
    if (count != kGetAnswer.size())
        return false;
    for (std::size_t i = 0; i < kGetAnswer.size(); ++i) {
        const int want = kGetAnswer[i];
        if (want == kAnyByte)
            continue;
        if (want == kEraseByte) {
            if (answer[i] != kCmdErase && answer[i] != kCmdExtendedErase)
                return false;
            continue;
        }
        if (answer[i] != want)
            return false;
    }
    return true;
}

}  // namespace

int stStatusGet(int cmd) {
    // stCmdSend takes the first ACK, so the answer starts at its count byte and ends with a second
    // ACK. A cmd other than kCmdGet is judged as Get ID.
    if (stCmdSend(cmd) != 0)
        return -1;
    static std::array<std::uint8_t, kAnswerBufSize> answer;
    FT_DWORD got = 0;
    if (FT_Read(ftHandle, answer.data(), kAnswerBufSize, &got) != FT_OK)
        return -1;
    if (got > kAnswerBufSize)
        got = kAnswerBufSize;

    if (cmd == kCmdGet) {
        if (!getAnswerPasses(answer.data(), got)) {
            puts("*** Error response from CMD_GET! ***");
            debugDump("Return from command %d:", kCmdGet, answer.data(), static_cast<int>(got));
            return -1;
        }
        printf("===== Bootloader version %u =====\n", answer[kGetVersionAt]);
        eraseCmdType = answer[kGetEraseAt];
        return 0;
    }

    // A Get ID answer is count, high byte, low byte, ACK. For 01 04 10 79 the product looked up is
    // 4 * 256 + 16 = 0x410.
    if (got != 4 || answer[0] != 0x01 || answer[1] != 0x04 || answer[3] != kAck) {
        puts("*** Error response from GET_ID! ***");
        debugDump("Return from command %d:", kCmdGetId, answer.data(), static_cast<int>(got));
        return -1;
    }
    printf("===== Device ID = 0x%02x  0x%02x =====\n", answer[1], answer[2]);
    const stm32::Product* row = stm32::findProduct(answer[1] * 256u + answer[2]);
    if (row == nullptr) {
        // Drops the size of a product identified earlier.
        flashLen = 0;
        puts(stm32::kUnknownProductRefusal);
        return -1;
    }
    flashLen = row->flashLen;
    flashPageSize = row->pageSize;
    if (row->refusal != nullptr) {
        puts(row->refusal);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Image preparation
// ---------------------------------------------------------------------------

std::uint8_t loadImage[kLoadImageSize];
FT_DWORD ftType = 0;
FT_DWORD ftID = 0;
char FTSerialNumber[256];
char FTDescription[256];

namespace {

char FTDummy[256];

}  // namespace

void ftGetDeviceInfo() {
    // A nonzero ID marks the device as already read, so later loads skip the driver call and the
    // message.
    if (ftID != 0)
        return;
    if (FT_GetDeviceInfo(ftHandle, &ftType, &ftID, FTSerialNumber, FTDescription, FTDummy) !=
        FT_OK) {
        puts("*** Failed to get serial number of FTDI device! ***");
        return;
    }
    // Both texts are used as zero-terminated strings from here on.
    FTSerialNumber[sizeof FTSerialNumber - 1] = '\0';
    FTDescription[sizeof FTDescription - 1] = '\0';
    printf("===== Using device: \"%s\"  SN:%s\n", FTDescription, FTSerialNumber);
}

int stPrepareImage(std::uint32_t n, std::uint32_t* filledLen, std::uint32_t* first,
                   std::uint32_t* last) {
    return stPrepareBuffer(loadImage, kLoadImageSize, n, filledLen, first, last);
}

int stPrepareBuffer(std::uint8_t* image, std::uint32_t capacity, std::uint32_t n,
                    std::uint32_t* filledLen, std::uint32_t* first, std::uint32_t* last) {
    const std::uint32_t m = stm32::padToWord(image, n, capacity);
    *filledLen = m;

    // A calibration image gets no serial number and goes to its own offset, so the range covers
    // just its bytes. Both ends are inclusive offsets from the flash base: a program of 1004 bytes
    // gives 0 to 1003. When the image is too long, first and last stay unset and the caller must
    // stop.
    if (stm32::isCalibration(image, m)) {
        if (m > stm32::kCalibrationMaxLen) {
            printf("***** Calibration file is too bit (%u)!\n", m);
            return -1;
        }
        *first = stm32::kCalibrationOffset;
        *last = stm32::kCalibrationOffset + m - 1;
        return 0;
    }

    // The marker may reach past the image into what the buffer holds there.
    const stm32::SerialField field = stm32::findSerialField(image, capacity, m);
    stm32::stampSerial(image, capacity, field, FTSerialNumber);
    // A field at or past m lies outside the bytes that get programmed, so it counts as missing.
    // That is a warning: the function still returns 0.
    if (!field.found || field.offset >= m)
        puts("***** Unable to find the serial number string in code image! *****");
    *first = 0;
    *last = m - 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Flash erase and write
// ---------------------------------------------------------------------------

namespace {

constexpr int kCmdWriteMemory = stm32::kCmdWriteMemory;
constexpr std::uint32_t kBlockSize = stm32::kBlockSize;
constexpr std::uint32_t kMaxErasePages = 256;

// Rounds s down to its page and erases one page per command up to the one holding e, so
// neighbouring bytes in the first and last page go too. With pages of 0x400, s = 0x500 and e =
// 0x9FF erase pages 1 and 2; p then reaches 0xC00 and the loop ends.
int erasePages(std::uint32_t s, std::uint32_t e) {
    std::uint32_t p = s - s % flashPageSize;
    std::uint32_t pages = 0;
    do {
        const std::uint32_t page = p / flashPageSize;
        printf("\r===== Erasing sector %u...", page);
        fflush(stdout);
        if (stCmdSend(eraseCmdType) != 0)
            return -1;
        // Large enough for the longer form: extended erase takes a two-byte count, a two-byte page
        // number and a checksum, plain erase one byte for each.
        std::array<std::uint8_t, 5> frame{};
        const auto len = static_cast<FT_DWORD>(stm32::pageEraseFrame(
            static_cast<std::uint8_t>(eraseCmdType == kCmdErase ? kCmdErase : kCmdExtendedErase),
            &page, 1, frame.data()));
        int failure = 0;
        if (!frameWritten(frame.data(), len, &failure)) {
            printf("\n*** Failed to send erase sector command to FTDI (%d) ***\n", failure);
            return -1;
        }
        // The bootloader sends this second ACK once the page is erased, so the erase time has to
        // fit into stCheckAck's tries.
        if (stCheckAck("stErase2") != 0) {
            printf("\n***** Failed to get ACK from erase sector %u command! *****\n", page);
            return -1;
        }
        p += flashPageSize;
        ++pages;
    } while (p <= e && pages < kMaxErasePages);
    printf("\n");
    return 0;
}

int eraseAll() {
    printf("===== Erasing entire FLASH...");
    fflush(stdout);
    if (stCmdSend(eraseCmdType) != 0)
        return -1;
    std::array<std::uint8_t, stm32::kMassEraseFrameMax> frame{};
    const auto len = static_cast<FT_DWORD>(stm32::massEraseFrame(
        static_cast<std::uint8_t>(eraseCmdType == kCmdErase ? kCmdErase : kCmdExtendedErase),
        frame.data()));
    int failure = 0;
    if (!frameWritten(frame.data(), len, &failure)) {
        printf("\n***** Failed to send bulk erase command to FTDI (%d) ***\n", failure);
        return -1;
    }
    if (stCheckAck("stErase1") != 0) {
        puts("\n***** Failed to get ACK from bulk erase command! *****");
        return -1;
    }
    printf("\n");
    return 0;
}

}  // namespace

int stEraseRange(std::uint32_t first, std::uint32_t last) {
    if (!stm32::rangeInFlash(first, last, flashLen))
        return -1;
    // A range that touches both the first and the last page covers the whole flash, so a mass
    // erase loses nothing that page erases would keep. With flashLen 0x20000 and pages of 0x400,
    // that means first below 0x400 and last at 0x1FC00 or above.
    if (first < flashPageSize && last >= flashLen - flashPageSize)
        return eraseAll();
    return erasePages(first, last);
}

int stProgram(std::uint32_t address, std::uint32_t length) {
    // The address is not checked here: stLoadBinaryFile passes its range through stEraseRange
    // first. The data comes from the start of loadImage whatever the address, so a calibration
    // image written at its offset is still read from index 0.
    if (length % 4 != 0 || length > flashLen || length > kLoadImageSize) {
        printf("Illegal address, len for program (%u, %u)\n", address, length);
        return -1;
    }
    static std::array<std::uint8_t, stm32::kDataFrameMax> block;
    for (std::uint32_t i = 0; i < length; i += kBlockSize) {
        const std::uint32_t a = address + i;
        printf("\r===== Programming location 0x%x...", a);
        fflush(stdout);
        if (stCmdSend(kCmdWriteMemory) != 0)
            return -1;
        if (stAddrSend(a) != 0)
            return -1;
        // The last block may be shorter: with blocks of 256, a length of 600 goes out as 256, 256
        // and 88.
        const std::uint32_t n = length - i < kBlockSize ? length - i : kBlockSize;
        stm32::dataFrame(&loadImage[i], n, block.data());
        int failure = 0;
        // Two bytes more than the data: the count in front, sent as n - 1, and the checksum at the
        // end.
        if (!frameWritten(block.data(), n + 2, &failure)) {
            printf("\n*** Failed to send write memory command to FTDI (%d) ***\n", failure);
            return -1;
        }
        if (stCheckAck("stProgram") != 0) {
            printf("\n***** Failed to get ACK from write memory at address 0x%x! *****\n", a);
            return -1;
        }
    }
    printf("\n");
    return 0;
}

// ---------------------------------------------------------------------------
// The flash load
// ---------------------------------------------------------------------------

int stLoadBinaryFile(const char* path) {
    // Has to come before stPrepareImage, which stamps FTSerialNumber into the image.
    ftGetDeviceInfo();
    if (stReset(1) != 0)
        return -1;
    // The order matters: the sync byte opens the link, Get supplies the erase command and Get ID
    // the sizes. The first failure skips the rest. This path returns 1, while a failed reset,
    // preparation, erase or write returns -1.
    if (stBootModeTrigger() != 0 || stStatusGet(kCmdGet) != 0 || stStatusGet(kCmdGetId) != 0) {
        puts("*** Failed to talk to the STM processor! ***");
        return 1;
    }

    // Only a regular file can be programmed: a directory opens on Linux and
    // reads as empty, and a device or a pipe need not end.
    std::error_code notThere;
    FILE* file = std::filesystem::is_regular_file(path, notThere) ? fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        printf("***** Error opening file %s *****\n", path);
        usage();
    }
    const auto n = static_cast<std::uint32_t>(fread(loadImage, 1, kLoadImageSize, file));
    // Needs flashLen from Get ID, so the file is checked after the processor has answered.
    if (!stm32::fileSizeAcceptable(n, flashLen)) {
        printf("***** Illegal file size to program: %u *****\n", n);
        usage();
    }
    fclose(file);
    printf("===== Programming file %s,  len=%u bytes\n", path, n);

    std::uint32_t m = 0;
    std::uint32_t s = 0;
    std::uint32_t e = 0;
    if (stPrepareImage(n, &m, &s, &e) != 0)
        return -1;
    // Flash must be erased before it is written. The erase takes offsets from the flash base,
    // stProgram takes an absolute address, hence the added kFlashBase.
    if (stEraseRange(s, e) != 0) {
        puts("***** Failed to erase FLASH! *****");
        return -1;
    }
    if (stProgram(stm32::kFlashBase + s, m) != 0) {
        puts("***** Failed to program image! *****");
        return -1;
    }
    // The processor is still in its bootloader here; stReset(0) is what resets it into the
    // program.
    return 0;
}
