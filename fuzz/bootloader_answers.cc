// The programmer's handling of the bootloader's answers, driven through the
// test driver: every write the programmer makes is answered with the next
// piece of the input (its first byte says how many bytes follow), through
// synchronisation, Get, Get ID and, for an identified processor, the erase
// and the write of a small image.
//
// What the programmer takes from the answers is what they said: the erase
// command of an accepted Get answer, the product of an accepted Get ID
// answer with that part's flash and page size from the table (a part it
// refuses goes no further); an erase that succeeded named each page of the
// image once, in that page size; a refused erase (a protected part NACKs
// it) writes nothing; and a write that succeeded sent every byte of the
// image, block after block from the flash's start.
#include <algorithm>
#include <cstring>
#include <vector>

#include "comdata.h"
#include "fake_d2xx.h"
#include "fuzz_target.h"
#include "quiet_stdout.h"
#include "stloadbin.h"
#include "stm32/stm32.h"

namespace {

// Two pages of 1 KiB, one of 2 KiB, and a last block shorter than 256.
constexpr std::uint32_t kImageLen = 1300;
constexpr std::uint8_t kImageByte = 0x5A;

struct Answers {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    fake::Bytes next() {
        if (at >= size)
            return {};
        const std::size_t wanted = data[at++] % 32;
        const std::size_t n = std::min<std::size_t>(wanted, size - at);
        fake::Bytes out(data + at, data + at + n);
        at += n;
        return out;
    }
};

// One write of the programmer and the bytes its reads took until the next.
struct Exchange {
    fake::Bytes written;
    fake::Bytes read;
};

std::vector<Exchange> exchanges(const fake::Driver& driver) {
    std::vector<Exchange> out;
    for (const fake::Call& call : driver.calls()) {
        if (call.fn == "FT_Write")
            out.push_back({call.data, {}});
        else if (call.fn == "FT_Read" && !out.empty())
            out.back().read.insert(out.back().read.end(), call.data.begin(), call.data.end());
    }
    return out;
}

bool endsWith(const fake::Bytes& bytes, const fake::Bytes& tail) {
    return bytes.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

bool isCommand(const fake::Bytes& frame, std::uint8_t cmd) {
    return frame.size() == 2 && frame[0] == cmd && frame[1] == static_cast<std::uint8_t>(~cmd);
}

// The last exchange that sent this command.
const Exchange* lastCommand(const std::vector<Exchange>& log, std::uint8_t cmd) {
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (isCommand(it->written, cmd))
            return &*it;
    }
    return nullptr;
}

void checkMeaning(int erased, int programmed) {
    const std::vector<Exchange> log = exchanges(fake::Driver::get());
    // Get: the erase command its answer offers.
    const Exchange* get = lastCommand(log, 0x00);
    FUZZ_CHECK(get != nullptr && get->read.size() >= 15);
    FUZZ_CHECK(eraseCmdType == get->read[get->read.size() - 6]);
    FUZZ_CHECK(eraseCmdType == stm32::kCmdErase || eraseCmdType == stm32::kCmdExtendedErase);
    // Get ID: 0x04 and the low byte of the product, a part the programmer takes.
    const Exchange* id = lastCommand(log, 0x02);
    FUZZ_CHECK(id != nullptr && id->read.size() >= 5);
    const std::uint8_t low = id->read[id->read.size() - 2];
    FUZZ_CHECK(endsWith(id->read, {stm32::kAck, 0x01, 0x04, low, stm32::kAck}));
    const stm32::Product* part = stm32::findProduct(0x400u | low);
    FUZZ_CHECK(part != nullptr && part->refusal == nullptr);
    FUZZ_CHECK(flashLen == part->flashLen && flashPageSize == part->pageSize);

    // The pages the erase frames named, and the blocks the writes sent.
    std::vector<std::uint32_t> pages;
    std::uint32_t nextAddress = kFlashBase;
    std::size_t blocks = 0;
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        const fake::Bytes& frame = log[i + 1].written;
        if (isCommand(log[i].written, static_cast<std::uint8_t>(eraseCmdType))) {
            if (eraseCmdType == stm32::kCmdErase && frame.size() == 3 && frame[0] == 0)
                pages.push_back(frame[1]);
            else if (frame.size() == 5 && frame[0] == 0 && frame[1] == 0)
                pages.push_back(frame[2] * 256u + frame[3]);
        }
        if (isCommand(log[i].written, stm32::kCmdWriteMemory)) {
            FUZZ_CHECK(erased == 0);
            if (programmed != 0 || i + 2 >= log.size())
                continue;
            const fake::Bytes& data = log[i + 2].written;
            FUZZ_CHECK(frame.size() == 5);
            FUZZ_CHECK((frame[0] << 24 | frame[1] << 16 | frame[2] << 8 | frame[3]) ==
                       static_cast<int>(nextAddress));
            FUZZ_CHECK(data.size() >= 6 && data.size() == data[0] + 3u);
            for (std::size_t k = 1; k + 1 < data.size(); ++k) FUZZ_CHECK(data[k] == kImageByte);
            nextAddress += data[0] + 1u;
            ++blocks;
        }
    }
    if (erased == 0) {
        FUZZ_CHECK(pages.size() == (kImageLen - 1) / part->pageSize + 1);
        for (std::size_t p = 0; p < pages.size(); ++p) FUZZ_CHECK(pages[p] == p);
    }
    if (programmed == 0)
        FUZZ_CHECK(blocks == (kImageLen + 255) / 256 && nextAddress == kFlashBase + kImageLen);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fake::Driver& driver = fake::Driver::get();
    driver.reset();
    Answers answers{data, size};
    driver.setWriteHook([&answers](const fake::Bytes&) { return answers.next(); });
    ftHandle = reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(0x1001));
    FT_SetTimeouts(ftHandle, 200, 1000);
    inBitBangMode = 0;
    eraseCmdType = 0;
    flashLen = 0;
    flashPageSize = 0x400;

    if (stBootModeTrigger() == 0 && stStatusGet(0x00) == 0 && stStatusGet(0x02) == 0) {
        std::memset(loadImage, kImageByte, kImageLen);
        const int erased = stEraseRange(0, kImageLen - 1);
        const int programmed = erased == 0 ? stProgram(kFlashBase, kImageLen) : -1;
        checkMeaning(erased, programmed);
    }
    driver.setWriteHook(nullptr);
    // What the input made the driver keep is let go within the input: an
    // input that ends with more allocations than frees costs a leak scan.
    driver.reset();
    return 0;
}
