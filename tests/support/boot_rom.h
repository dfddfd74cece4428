// The programmer's unit tests' STM32: a scripted ROM bootloader that
// answers through the test driver's write hook, playing one row of the
// product table, and the programmer put back to its start over that driver.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "call_log.h"
#include "fake_d2xx.h"
#include "programmer_state.h"
#include "progress_lines.h"
#include "stm32/stm32.h"

namespace sttest {

using calllog::describe;
using calllog::describeAll;
using calllog::hex;
using calllog::writes;
using fake::Bytes;
using fake::Driver;

constexpr std::uint8_t kAck = 0x79;
constexpr std::uint8_t kNack = 0x1F;

// The programmer's globals as at program start, the driver reset, and the
// programming configuration's read time-out of 200 ms in force.
void resetProgrammer(FT_DWORD readTimeoutMs = 200);

// The answer to Get: bootloader `version` and the commands it offers, with
// `eraseCmd` (0x43 Erase or 0x44 Extended Erase) among them.
Bytes getAnswer(std::uint8_t version, std::uint8_t eraseCmd);

// One processor the bootloader can be: what its ROM reports and how its
// flash is laid out. The page size is the row's, never guessed from the ID.
struct Product {
    unsigned id;
    std::uint32_t flashSize;
    std::uint32_t pageSize;
};

// The rows the tests play, from the product table (stm32.h).
constexpr Product row(unsigned id) {
    return {id, stm32::findProduct(id)->flashLen, stm32::findProduct(id)->pageSize};
}
constexpr Product kProduct410 = row(0x410);  // 64 KiB, 1 KiB pages
constexpr Product kProduct414 = row(0x414);  // 512 KiB, 2 KiB pages
constexpr Product kProduct418 = row(0x418);  // 128 KiB, 2 KiB pages
constexpr Product kProduct420 = row(0x420);  // 128 KiB, 1 KiB pages
static_assert(kProduct414.flashSize == 0x80000 && kProduct420.pageSize == 0x400,
              "the rows the tests were written for");

// A scripted ROM bootloader: synchronisation, Get, Get ID, Erase or Extended
// Erase (page and mass), and Write Memory into its own flash image. Steps
// can be made to NACK or to stay silent. The erase command it offers is the
// test's choice, apart from the product, so that either can be tried on any.
class BootRom {
  public:
    enum Step { kSync, kGet, kGetId, kEraseCmd, kErase, kWriteCmd, kAddress, kData, kStepCount };

    BootRom(const Product& product, std::uint8_t eraseCmd)
        : flash(product.flashSize, 0xFF), product_(product), eraseCmd_(eraseCmd) {}

    void install();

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

    bool reach(Step step, Bytes* out);
    Bytes fail();
    Bytes onWrite(const Bytes& b);
    Bytes erase(const Bytes& b);

    Product product_;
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
