/*
 * Carries out one command on one unit through its converter: info, write, verify, read,
 * calibration backup or erase. The run starts the record, opens the converter and enters the
 * command step, which connects first because the later steps need the erase command and part data
 * learned there. It then probes for readout protection, branches on the command, and performs the
 * chosen reset only after success. A step that gives up returns false with its reason in one
 * shared outcome, and the caller gets that outcome whether the run succeeded or not.
 */
#include "unit_work.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bootloader.h"
#include "sha256.h"
#include "stm32.h"
#include "timing.h"

namespace flash {

namespace {

// Tries of one Write Memory block before the unit fails.
constexpr int kBlockTries = 4;

// The longest result is "0x" with eight digits and the terminator, 11 characters, so the buffer
// cannot cut it.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// A refusal of the product table without its frame of asterisks.
std::string plain(const char* refusal) {
    std::string text = refusal;
    const std::size_t from = text.find_first_not_of("* ");
    const std::size_t to = text.find_last_not_of("* ");
    // A text of nothing but asterisks and spaces comes back unchanged, as there is nothing to cut
    // down to.
    return from == std::string::npos ? text : text.substr(from, to - from + 1);
}

// Closes the converter on every way out.
class OpenConverter {
  public:
    // Takes over a handle that is already open. Copying is deleted because a second owner would
    // close the same handle again.
    explicit OpenConverter(FT_HANDLE handle) : handle_(handle) {}
    ~OpenConverter() { FT_Close(handle_); }
    OpenConverter(const OpenConverter&) = delete;
    OpenConverter& operator=(const OpenConverter&) = delete;

  private:
    FT_HANDLE handle_;
};

// State of a single run, used once and then dropped. It keeps references to the caller's unit,
// path and work, which must outlive it. The methods after connect() rely on part_, eraseCmd_ and
// product_ being set.
class UnitRun {
  public:
    UnitRun(const Unit& unit, std::size_t index, const std::string& outPath, const Work& work)
        : unit_(unit), index_(index), outPath_(outPath), work_(work), opts_(*work.options) {}

    Outcome run();

  private:
    // Returning false lets callers write "return fail(...)" or "step || fail(...)". A later call
    // replaces the earlier reason.
    bool fail(const std::string& why) {
        out_.record.ok = false;
        out_.record.error = why;
        return false;
    }
    // True when the stop flag is set, with the failure already recorded, so callers only have to
    // return. It is asked between blocks, which keeps a block from being abandoned halfway.
    bool stopped(std::uint64_t done, std::uint64_t total) {
        if (!work_.stop->load())
            return false;
        fail("stopped by Ctrl-C after " + std::to_string(done) + " of " + std::to_string(total) +
             " bytes; the unit is left in its bootloader");
        return true;
    }
    bool connect();
    bool work();
    bool writeFiles();
    bool writeBlock(const Placed& p, std::uint32_t at);
    bool rewritePageStart(const Placed& p, std::uint32_t page, std::uint32_t before);
    bool verifyFiles();
    bool readBack(std::uint32_t address, std::uint8_t* out, std::uint32_t n);
    bool readRange(std::uint32_t offset, std::uint32_t length);
    bool erase();
    bool after();

    const Unit& unit_;
    std::size_t index_;
    const std::string& outPath_;
    const Work& work_;
    const Options& opts_;
    Outcome out_;
    // Points at a local of run() and is set only while work() executes.
    Bootloader* boot_ = nullptr;
    int version_ = -1;
    std::uint8_t eraseCmd_ = 0;
    unsigned product_ = 0;
    // Not null once connect() has succeeded, since an unknown product fails there.
    const stm32::Product* part_ = nullptr;
    std::vector<Placed> placed_;
};

// The chain stops at the first step that fails, so the error text belongs to that step. The order
// matters: the port is set up before the reset, and the line is synchronised before Get and Get ID
// are asked.
bool UnitRun::connect() {
    work_.progress->phase(index_, "connect", 0);
    if (!boot_->setUpPort() || !boot_->resetIntoLoader(opts_.resetHoldMs) ||
        !boot_->synchronise() || !boot_->get(&version_, &eraseCmd_) || !boot_->getId(&product_))
        return fail(boot_->error());
    // Stored before the product is judged, so the record of a refused part still shows what it
    // answered.
    out_.record.bootloaderVersion = version_;
    out_.record.product = product_;
    part_ = stm32::findProduct(product_);
    if (part_ == nullptr)
        return fail(plain(stm32::kUnknownProductRefusal) + " (" + hex(product_) + ")");
    if (part_->refusal != nullptr)
        return fail(plain(part_->refusal) + " (" + hex(product_) + ")");
    return true;
}

// Writes the block at image offset "at", which must lie below the image size or the remaining
// length would wrap. After a failed try, the reply kind and the cells' content decide between
// giving up, accepting the block, sending it again and restoring the page first.
bool UnitRun::writeBlock(const Placed& p, std::uint32_t at) {
    // The last block may be short: with 256-byte blocks, a 1300-byte image has 20 bytes left at
    // offset 1280.
    const std::uint32_t n = static_cast<std::uint32_t>(p.image.size()) - at < stm32::kBlockSize
                                ? static_cast<std::uint32_t>(p.image.size()) - at
                                : stm32::kBlockSize;
    const std::uint8_t* data = p.image.data() + at;
    const std::uint32_t address = stm32::kFlashBase + p.offset + at;
    std::array<std::uint8_t, stm32::kBlockSize> cells{};
    for (int attempt = 0; attempt < kBlockTries; ++attempt) {
        if (boot_->writeMemory(address, data, n))
            return true;
        // Copied now because the recovery and read-back below use the same bootloader object,
        // whose error text may change.
        const std::string why = boot_->error();
        // A driver error is not worth another try: the fault lies on the host's side of the line,
        // so the unit fails at once.
        if (boot_->reply() == Reply::DriverError)
            return fail(why);
        // After a garbled or missing answer the two sides may disagree on where a command starts,
        // so the line is recovered before anything else is sent. A refusal is a complete answer
        // and needs no recovery.
        if ((boot_->reply() == Reply::Garbage || boot_->reply() == Reply::Silent) &&
            !boot_->recover())
            return fail(boot_->error());
        if (!boot_->dataSent())
            continue;  // the bootloader refused the command or address: nothing written
        // The data went out: the cells hold the block, nothing, or part of it.
        if (!boot_->readMemory(address, cells.data(), n))
            return fail("block at " + hex(address) + ": " + why + ", and cannot read it back (" +
                        boot_->error() + ")");
        // The block arrived and only its answer was lost. Sending it again would program cells
        // that are no longer erased.
        if (std::memcmp(cells.data(), data, n) == 0)
            return true;
        // Cells that all read 0xFF are still erased, so the block can be sent again without
        // touching the page.
        bool erased = true;
        for (std::uint32_t i = 0; i < n; ++i) erased = erased && cells[i] == 0xFF;
        if (erased)
            continue;
        // Part of the block is in: its page must be erased again, and what
        // this image had already put into that page written again.
        const std::uint32_t page = (p.offset + at) / part_->pageSize;
        // The erase also clears earlier blocks of this page, so they are put back before the loop
        // sends the current block again.
        if (!boot_->erasePages(eraseCmd_, {page}) || !rewritePageStart(p, page, at))
            return fail("block at " + hex(address) + " partly written and its page " +
                        std::to_string(page) + " not restored: " + boot_->error());
    }
    return fail("block at " + hex(address) + " failed " + std::to_string(kBlockTries) +
                " times: " + boot_->error());
}

// Writes again the image bytes from the start of the page up to, but not including, "before". Each
// block gets one try, and a failure leaves its reason in the bootloader object for writeBlock() to
// report.
bool UnitRun::rewritePageStart(const Placed& p, std::uint32_t page, std::uint32_t before) {
    const std::uint32_t pageStart = page * part_->pageSize;
    // Image offset where the page begins, or 0 when the image starts inside the page. With an
    // image at offset 0, 1024-byte pages, page 1 and before 1280, it is 1024 and one 256-byte
    // block is rewritten. A block that is first in its page leaves nothing to do.
    std::uint32_t from = pageStart > p.offset ? pageStart - p.offset : 0;
    for (; from < before; from += stm32::kBlockSize) {
        const std::uint32_t n =
            before - from < stm32::kBlockSize ? before - from : stm32::kBlockSize;
        if (!boot_->writeMemory(stm32::kFlashBase + p.offset + from, p.image.data() + from, n))
            return false;
    }
    return true;
}

// Erases the pages of all placed images in one step before the first write, so no erase can remove
// an image written earlier in the loop.
bool UnitRun::writeFiles() {
    std::uint64_t total = 0;
    for (const Placed& p : placed_) total += p.image.size();
    const std::vector<std::uint32_t> pages = pagesCovering(placed_, part_->pageSize);
    // Last chance to stop with the old content intact, as the erase follows.
    if (stopped(0, total))
        return false;
    work_.progress->phase(index_, "erase", 0);
    // Set before the attempt, so a failed erase is also recorded with its kind.
    out_.record.erase = "pages";
    if (!boot_->erasePages(eraseCmd_, pages))
        return fail("erase of " + std::to_string(pages.size()) +
                    " pages failed: " + boot_->error());
    work_.progress->phase(index_, "write", total);
    std::uint64_t done = 0;
    for (const Placed& p : placed_) {
        for (std::uint32_t at = 0; at < p.image.size(); at += stm32::kBlockSize) {
            // The stop is checked first, so a requested stop starts no further block.
            if (stopped(done, total) || !writeBlock(p, at))
                return false;
            const std::uint32_t n = static_cast<std::uint32_t>(p.image.size()) - at;
            done += n < stm32::kBlockSize ? n : stm32::kBlockSize;
            // Kept current block by block, so a broken-off write records how far it got.
            out_.record.bytesWritten = done;
            work_.progress->advance(index_, done);
        }
    }
    return true;
}

// Read Memory, tried again after a garbled or lost answer.
bool UnitRun::readBack(std::uint32_t address, std::uint8_t* out, std::uint32_t n) {
    // A refusal or driver error ends the tries at once, because asking again would not change it.
    // Other failures need a successful recovery before the next try.
    for (int attempt = 0; attempt < kBlockTries; ++attempt) {
        if (boot_->readMemory(address, out, n))
            return true;
        if (boot_->reply() == Reply::DriverError || boot_->reply() == Reply::Nack)
            return false;
        if (!boot_->recover())
            return false;
    }
    return false;
}

// Compares every placed image with the flash, block by block. The record says "failed" only for a
// confirmed difference; a read that cannot be completed fails the unit without setting that
// result.
bool UnitRun::verifyFiles() {
    std::uint64_t total = 0;
    for (const Placed& p : placed_) total += p.image.size();
    work_.progress->phase(index_, "verify", total);
    std::uint64_t done = 0;
    std::array<std::uint8_t, stm32::kBlockSize> cells{};
    for (const Placed& p : placed_) {
        for (std::uint32_t at = 0; at < p.image.size(); at += stm32::kBlockSize) {
            if (stopped(done, total))
                return false;
            const std::uint32_t left = static_cast<std::uint32_t>(p.image.size()) - at;
            const std::uint32_t n = left < stm32::kBlockSize ? left : stm32::kBlockSize;
            const std::uint32_t address = stm32::kFlashBase + p.offset + at;
            // A difference is read a second time: a byte garbled on the
            // line is no fault of the flash.
            const std::uint8_t* want = p.image.data() + at;
            // readBack() repeats reads that failed, while this second pass covers a read that
            // succeeded but returned different bytes. Only a difference in both passes counts.
            for (int pass = 0; pass < 2; ++pass) {
                if (!readBack(address, cells.data(), n))
                    return fail("verify: " + boot_->error());
                if (std::memcmp(cells.data(), want, n) == 0)
                    break;
                if (pass == 1) {
                    // The comparison has just found a difference within the n bytes, so the search
                    // ends before n.
                    std::uint32_t i = 0;
                    while (cells[i] == want[i]) ++i;
                    out_.record.verify = "failed";
                    return fail("verify failed: " + p.file->path + " differs at " +
                                hex(address + i));
                }
            }
            done += n;
            work_.progress->advance(index_, done);
        }
    }
    out_.record.verify = "passed";
    return true;
}

// Collects the range in memory and writes the file afterwards. The caller must have checked the
// range against the flash size. A length of 0 reads nothing and produces an empty file.
bool UnitRun::readRange(std::uint32_t offset, std::uint32_t length) {
    std::vector<std::uint8_t> data;
    data.reserve(length);
    work_.progress->phase(index_, "read", length);
    std::array<std::uint8_t, stm32::kBlockSize> cells{};
    bool ok = true;
    for (std::uint32_t at = 0; at < length && ok; at += stm32::kBlockSize) {
        const std::uint32_t n = length - at < stm32::kBlockSize ? length - at : stm32::kBlockSize;
        ok = !stopped(at, length);
        if (ok && !readBack(stm32::kFlashBase + offset + at, cells.data(), n))
            ok = fail("read at " + hex(stm32::kFlashBase + offset + at) + ": " + boot_->error());
        if (ok) {
            data.insert(data.end(), cells.begin(), cells.begin() + n);
            work_.progress->advance(index_, data.size());
        }
    }
    // What was read is kept even when the read broke off.
    const std::string path = ok ? outPath_ : outPath_ + ".partial";
    // Nothing was read, so no partial file is created; the reason is already recorded.
    if (!ok && data.empty())
        return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    bool saved = file != nullptr && std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // Closing flushes buffered data and can fail, so its result counts too. It comes first in the
    // condition so that the file is closed even after a short write.
    if (file != nullptr)
        saved = std::fclose(file) == 0 && saved;
    if (!saved)
        return fail(path + ": cannot write: " + std::strerror(errno));
    out_.record.files = {path};
    out_.record.bytesWritten = data.size();
    out_.record.sha256 = {sha256Hex(data.data(), data.size())};
    // The new text is built from the stored reason before fail() replaces it, so the original
    // cause stays in front of the note about the partial file.
    if (!ok)
        return fail(out_.record.error + "; " + std::to_string(data.size()) + " bytes read are in " +
                    path);
    return true;
}

bool UnitRun::erase() {
    work_.progress->phase(index_, "erase", 0);
    if (opts_.massErase) {
        out_.record.erase = "mass";
        return boot_->massErase(eraseCmd_) || fail("mass erase failed: " + boot_->error());
    }
    // The program area: every page below the calibration on the parts that
    // keep one.
    const std::uint32_t end = part_->flashLen == stm32::kCalibrationFlashLen
                                  ? stm32::kCalibrationOffset
                                  : part_->flashLen;
    std::vector<std::uint32_t> pages;
    // The division rounds down, so a page reaching past the end is left out. An end of 65536 with
    // 1024-byte pages gives pages 0 to 63.
    for (std::uint32_t page = 0; page < end / part_->pageSize; ++page) pages.push_back(page);
    out_.record.erase = "pages";
    return boot_->erasePages(eraseCmd_, pages) ||
           fail("erase of " + std::to_string(pages.size()) + " pages failed: " + boot_->error());
}

// Reached only when the command succeeded; a failed or stopped unit is not reset here.
bool UnitRun::after() {
    switch (opts_.after) {
        case After::Program:
            work_.progress->phase(index_, "reset", 0);
            return boot_->resetIntoProgram(opts_.resetHoldMs) ||
                   fail("reset into the program failed: " + boot_->error());
        case After::Loader:
            work_.progress->phase(index_, "reset", 0);
            return boot_->resetIntoLoader(opts_.resetHoldMs) ||
                   fail("reset into the bootloader failed: " + boot_->error());
        case After::None:
            return true;
    }
    return true;
}

bool UnitRun::work() {
    if (!connect())
        return false;
    // Read Memory tells whether readout protection is on: the bootloader
    // refuses every memory command then.
    std::array<std::uint8_t, 4> probe{};
    // A refusal is taken as protection being on. Any other failure says nothing about protection
    // and ends the run as a communication error.
    const bool readable = boot_->readMemory(stm32::kFlashBase, probe.data(), probe.size());
    if (!readable && boot_->reply() != Reply::Nack)
        return fail(boot_->error());
    // Info is answered before the protection check below, so a protected unit can still be
    // described.
    if (opts_.command == Command::Info) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "bootloader=0x%x product=0x%x flash=%u page=%u readout-protection=%s",
                      static_cast<unsigned>(version_), product_, part_->flashLen, part_->pageSize,
                      readable ? "off" : "on");
        out_.details = text;
        return after();
    }
    if (!readable)
        return fail("readout protection is on; the flash cannot be read or written");

    switch (opts_.command) {
        case Command::Write:
        case Command::Verify: {
            std::string why;
            if (!placeFiles(*work_.files, unit_.serial, part_->flashLen, product_, &placed_, &why))
                return fail(why);
            // Paths and hashes are recorded before the flash is touched, in matching order, so a
            // failed run still names what it was given.
            for (const Placed& p : placed_) {
                out_.record.files.push_back(p.file->path);
                out_.record.sha256.push_back(sha256Hex(p.image.data(), p.image.size()));
            }
            if (opts_.command == Command::Write) {
                if (!writeFiles())
                    return false;
                if (!opts_.verify)
                    out_.record.verify = "skipped";
                else if (!verifyFiles())
                    return false;
            } else if (!verifyFiles()) {
                return false;
            }
            break;
        }
        case Command::Read: {
            std::uint32_t offset = opts_.address;
            // Accepts both forms of an address: the flash base plus 0x400 and a plain 0x400 give
            // the same offset.
            if (opts_.hasAddress && offset >= stm32::kFlashBase)
                offset -= stm32::kFlashBase;
            // Must come before the subtraction below, which would wrap for an offset past the end.
            if (offset >= part_->flashLen)
                return fail("address " + hex(opts_.address) + " lies outside the flash of " +
                            std::to_string(part_->flashLen) + " bytes");
            const std::uint32_t room = part_->flashLen - offset;
            const std::uint32_t length = opts_.hasLength ? opts_.length : room;
            // Comparing with the remaining room avoids adding offset and length, which could
            // overflow. In 65536 bytes of flash, offset 65000 leaves room for 536.
            if (length > room)
                return fail("the range reaches past the end of the flash (" +
                            std::to_string(part_->flashLen) + " bytes)");
            if (!readRange(offset, length))
                return false;
            break;
        }
        case Command::BackupCalibration:
            // The flash size alone decides whether the part has a calibration area to back up.
            if (part_->flashLen != stm32::kCalibrationFlashLen)
                return fail("no calibration on this part: product " + hex(product_) + " has " +
                            std::to_string(part_->flashLen / 1024) + " KiB of flash");
            if (!readRange(stm32::kCalibrationOffset, stm32::kCalibrationMaxLen))
                return false;
            break;
        case Command::Erase:
            if (!erase())
                return false;
            break;
        default:
            break;
    }
    return after();
}

// Fills in the unit's identity first, so a unit that cannot be opened still yields a
// complete-looking line of who it was and why it failed.
Outcome UnitRun::run() {
    Record& r = out_.record;
    r.time = utcTime(std::time(nullptr));
    r.operation = commandName(opts_.command);
    r.serial = unit_.serial;
    r.description = unit_.description;
    if (opts_.command == Command::Write && !opts_.verify)
        r.verify = "skipped";
    const std::uint64_t start = monotonicMs();
    bool ok = false;
    if (!unit_.unusable.empty()) {
        fail(unit_.unusable);
    } else {
        FT_HANDLE handle = nullptr;
        const FT_STATUS status =
            FT_OpenEx(const_cast<char*>(unit_.serial.c_str()), FT_OPEN_BY_SERIAL_NUMBER, &handle);
        if (status != FT_OK) {
            fail("cannot open the converter (driver status " + std::to_string(status) + ")");
        } else {
            // Declared before the bootloader object, so it is destroyed after it and the handle
            // stays open for as long as that object exists.
            OpenConverter open(handle);
            Bootloader boot(handle);
            boot_ = &boot;
            ok = work();
            // Cleared before the object it points at goes out of scope.
            boot_ = nullptr;
        }
    }
    r.ok = ok;
    if (ok)
        r.error.clear();
    // Taken after the converter has been closed, so the duration includes the closing.
    r.durationMs = monotonicMs() - start;
    work_.progress->finish(index_, ok ? "done" : "failed: " + r.error);
    return out_;
}

}  // namespace

// The temporary run object lives until the call returns, so its references stay valid throughout,
// and the outcome is handed back by value.
Outcome runUnit(const Unit& unit, std::size_t index, const std::string& outPath, const Work& work) {
    return UnitRun(unit, index, outPath, work).run();
}

}  // namespace flash
