// The repairs of one unit, as flows like write: readout protection set and
// cleared (AN3155 Readout Protect / Unprotect, the part resetting after
// each), write protection cleared, and the calibration vault (the ledger's
// copy of every unit's calibration page, which clearing readout protection
// would otherwise destroy).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "flash/image/sha256.h"
#include "flash/unit/unit_work.h"

namespace flash {

namespace {

// From the second ACK of a protection command to the part's reset.
constexpr std::uint32_t kResetSettleMs = 10;

// Eight hex digits, the prefix and the terminating zero need 11 characters, so 16 hold every
// 32-bit value.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

// Lists the write-protected stretches of flash as address ranges. In wrp a clear bit means
// protected, one bit for each group of kWriteProtectGroup bytes. Neighbouring clear bits are
// joined into one range, so 0xFFFFFFFC (bits 0 and 1 clear) gives a single range from kFlashBase
// to the last byte of the second group, and 0xFFFFFFFF gives "none".
std::string protectedText(std::uint32_t wrp, std::uint32_t flashLen) {
    std::string text;
    for (std::uint32_t bit = 0; bit < 32; ++bit) {
        if ((wrp & (1u << bit)) != 0)
            continue;
        const std::uint32_t from = bit * stm32::kWriteProtectGroup;
        // Bits for groups past the end of this part's flash describe nothing, and every later bit
        // lies further out still.
        if (from >= flashLen)
            break;
        std::uint32_t last = bit;
        while (last + 1 < 32 && (wrp & (1u << (last + 1))) == 0) ++last;
        // Bit 31 stands for all the flash from its group to the end, so a run that reaches it ends
        // at flashLen. Any other run is cut to flashLen, since its last group may reach past a
        // small part's flash.
        const std::uint32_t to =
            last == 31 ? flashLen : std::min(flashLen, (last + 1) * stm32::kWriteProtectGroup);
        // The end printed is the last protected byte, not the one after it.
        text += (text.empty() ? "" : ",") + hex(stm32::kFlashBase + from) + "-" +
                hex(stm32::kFlashBase + to - 1);
        // The loop's own increment then goes on with the bit after the run, which is set or past
        // the end.
        bit = last;
    }
    return text.empty() ? "none" : text;
}

// False as well before connect() has found a part, so callers may ask at any time.
bool UnitWork::hasCalibrationPage() const {
    return part_ != nullptr && part_->calibrationOffset != stm32::kNoCalibration;
}

// To be asked only once hasCalibrationPage() holds: part_ is dereferenced, and without a
// calibration page the offset is just a marker.
std::uint32_t UnitWork::calibrationAddress() const {
    return stm32::kFlashBase + part_->calibrationOffset;
}

// Reads the page block by block through readChecked(), which takes a block only when two reads of
// it agree. Whole blocks are written into the buffer, so kCalibrationMaxLen has to stay a multiple
// of kBlockSize. On false, fail() has the cause and the page is only partly filled.
bool UnitWork::readCalibrationPage(std::vector<std::uint8_t>* page) {
    page->assign(stm32::kCalibrationMaxLen, 0);
    for (std::uint32_t at = 0; at < stm32::kCalibrationMaxLen; at += stm32::kBlockSize) {
        if (!readChecked(calibrationAddress() + at, page->data() + at, stm32::kBlockSize))
            return false;
    }
    return true;
}

// Looks up the entry by serial and unique ID first. The second question, by serial alone, is asked
// only when an ID was given, as otherwise it would repeat the first. An entry found that way may
// belong to another processor, so callers compare entry->uid before they write the page. Finding
// nothing is not a failure: the result is then true with *found false.
bool UnitWork::vaultEntry(VaultEntry* entry, bool* found) {
    std::string why;
    if (!work_.vault->findCalibration(out_.record.serial, out_.record.uid, entry, found, &why))
        return fail("cannot ask the calibration vault: " + why);
    // A processor never seen: the converter's last one, which the caller
    // then compares.
    if (!*found && !out_.record.uid.empty() &&
        !work_.vault->findCalibration(out_.record.serial, "", entry, found, &why))
        return fail("cannot ask the calibration vault: " + why);
    return true;
}

// Puts the unit's calibration page into the vault. True means that nothing stands in the way of
// going on, which includes having no vault, no calibration page on this part or no calibration in
// the page. With fresh the caller hands over a page it has read already, and the part is not read
// again.
bool UnitWork::keepCalibration(const char* source, const std::vector<std::uint8_t>* fresh) {
    if (work_.vault == nullptr || !hasCalibrationPage())
        return true;
    std::vector<std::uint8_t> page;
    if (fresh != nullptr) {
        page = *fresh;
    } else {
        // One read; a page the vault holds already needs no second one.
        work_.progress->phase(index_, "vault", 0);
        page.assign(stm32::kCalibrationMaxLen, 0);
        for (std::uint32_t at = 0; at < stm32::kCalibrationMaxLen; at += stm32::kBlockSize) {
            // A single read through readBack() is enough here: its hash is only compared with the
            // vault's, and a difference leads to the checked read below.
            const Result r = readBack(calibrationAddress() + at, page.data() + at, stm32::kBlockSize);
            if (!r.ok())
                return fail("reading the calibration page for the vault: " + r.error);
        }
        if (!stm32::isCalibration(page.data(), static_cast<std::uint32_t>(page.size())))
            return true;
        VaultEntry held;
        bool found = false;
        std::string why;
        if (!work_.vault->findCalibration(out_.record.serial, out_.record.uid, &held, &found, &why))
            return fail("cannot ask the calibration vault: " + why);
        // The same bytes held under another serial do not count, so the page is then kept under
        // this unit's serial too.
        if (found && held.serial == out_.record.serial &&
            held.sha256 == sha256Hex(page.data(), page.size()))
            return true;
        // New to the vault: read until two reads agree (Read Memory has no
        // checksum, and a garbled byte must not become the kept copy).
        if (!readCalibrationPage(&page))
            return false;
    }
    // Asked again because the page is now either the caller's or the one from the second, checked
    // reading, and neither has passed the test above.
    if (!stm32::isCalibration(page.data(), static_cast<std::uint32_t>(page.size())))
        return true;
    // The hash is taken over the same bytes that go into the entry. A later run compares its
    // single read with it.
    const VaultEntry entry{utcTime(std::time(nullptr)), out_.record.serial, out_.record.uid,
                           sha256Hex(page.data(), page.size()), source, page};
    bool stored = false;
    std::string why;
    if (!work_.vault->keepCalibration(entry, &stored, &why))
        return fail("the calibration could not be kept in the vault: " + why);
    // When the vault took no new copy, the record's calibration field stays as it was.
    if (stored)
        out_.record.calibration = "kept";
    return true;
}

// Reads the option bytes at the first call and keeps them for later ones. afterOptionChange()
// drops the kept copy, so a caller after a protection change gets the part's new state.
bool UnitWork::readOptionBytesOnce() {
    if (optionBytesRead_)
        return true;
    const Result r = boot_.readOptionBytes(&optionBytes_);
    if (!r.ok())
        return fail(r.error);
    optionBytesRead_ = true;
    return true;
}

// Checks a list of pages against the write protection before anything is erased, so that a refusal
// leaves the flash as it was. The option bytes must be readable, which means readout protection is
// off.
bool UnitWork::writeProtectionAllows(const std::vector<std::uint32_t>& pages) {
    if (!readOptionBytesOnce())
        return false;
    std::string hit;
    for (std::uint32_t page : pages) {
        // The page number becomes a flash offset by one page size for the whole part: with pages
        // of 2048 bytes, page 3 begins at offset 6144, and the bit of the group around that offset
        // decides.
        const std::uint32_t bit = stm32::writeProtectBit(page * part_->pageSize);
        if ((optionBytes_.wrp & (1u << bit)) == 0) {
            // One protected page is enough to refuse. The first is named, and the message lists
            // all the protected ranges.
            hit = std::to_string(page);
            break;
        }
    }
    if (hit.empty())
        return true;
    return fail("page " + hit + " is write-protected (" +
                protectedText(optionBytes_.wrp, part_->flashLen) +
                "): nothing is erased; 4180flash unprotect --write clears write protection");
}

// Builds the refusal for a part that is readout-protected, ending with what clearing the
// protection would mean for the calibration. It only returns text and does not call fail(), so the
// caller decides what becomes of the unit.
std::string UnitWork::protectedRefusal() {
    std::string text =
        "readout protection is on; the flash cannot be read or written. 4180flash unprotect "
        "clears it, erasing the whole flash; ";
    if (work_.vault == nullptr)
        return text + "give it --ledger, whose vault writes the calibration back";
    VaultEntry entry;
    bool found = false;
    std::string why;
    // By serial alone, since a protected part does not give its unique ID. A lookup that fails
    // goes into the text as its cause.
    if (!work_.vault->findCalibration(out_.record.serial, "", &entry, &found, &why))
        return text + "the vault cannot be asked (" + why + ")";
    if (found)
        return text + "the vault holds this unit's calibration (kept " + entry.time +
               "), which it writes back";
    return text + "the vault holds no calibration of this unit: it would be lost "
                  "(--discard-calibration)";
}

// Takes the result of a protection command and, when it succeeded, brings the part back to a state
// where commands can be sent. The reset ends the bootloader session, so the loader is entered
// again and synchronised before get() asks for its version and erase command. The product is not
// asked again, as the part is the same.
bool UnitWork::afterOptionChange(const Result& changed, const char* what) {
    if (!changed.ok())
        return fail(std::string(what) + ": " + changed.error);
    // The reset follows the second ACK once it has left the part's UART;
    // then into the bootloader again, as connect() does.
    work_.progress->phase(index_, "reconnect", 0);
    clock_.sleepMs(kResetSettleMs);
    Result r = reset_.intoLoader(job_.resetHoldMs);
    if (r.ok())
        r = boot_.synchronise();
    if (r.ok())
        r = boot_.get(&version_, &eraseCmd_);
    // Dropped even when reconnecting failed, because the copy is from before the change either
    // way.
    optionBytesRead_ = false;
    return r.ok() || fail("after the part's reset: " + r.error);
}

// Sets readout protection and proves it by probing: the command's acknowledgement alone does not
// count. The record says "on" only once the part refuses to be read.
bool UnitWork::setReadoutProtection() {
    work_.progress->phase(index_, "protect", 0);
    if (!afterOptionChange(boot_.readoutProtect(), "Readout Protect"))
        return false;
    bool on = false;
    const Result probed = boot_.probeProtection(&on);
    if (!probed.ok())
        return fail(probed.error);
    if (!on)
        return fail("readout protection did not take: the flash still reads");
    out_.record.readoutProtection = "on";
    return true;
}

// The order matters: keepCalibration() has to read the page while the flash is still readable, and
// if that fails the protection is not set.
bool UnitWork::protect() {
    // Nothing can be read once it is on: the vault takes the calibration now.
    if (!keepCalibration("protect") || !setReadoutProtection())
        return false;
    out_.details = "readout protection on";
    if (hasCalibrationPage())
        out_.details += work_.vault != nullptr ? "; the calibration is in the vault"
                                               : "; no vault (--ledger) holds the calibration";
    return true;
}

// Erases the calibration's pages, writes the given page there and reads it back. The part must
// have a calibration page, readout protection must be off, and page has to outlive the call, since
// the regions point into its bytes.
bool UnitWork::writeCalibrationPage(const std::vector<std::uint8_t>& page) {
    std::vector<std::uint32_t> pages;
    // One flash page for every pageSize bytes: a calibration of 4096 bytes on pages of 2048 is two
    // pages, the one at calibrationOffset and the next.
    for (std::uint32_t at = 0; at < page.size(); at += part_->pageSize)
        pages.push_back((part_->calibrationOffset + at) / part_->pageSize);
    if (!writeProtectionAllows(pages))
        return false;
    work_.progress->phase(index_, "erase", 0);
    const Result erased = boot_.erasePages(eraseCmd_, pages);
    if (!erased.ok())
        return fail("erase of the calibration's pages failed: " + erased.error);
    // After unprotect() the record already says "mass", which tells more than "pages" and is kept.
    if (out_.record.erase == "none")
        out_.record.erase = "pages";
    const std::vector<Region> regions{
        {part_->calibrationOffset, static_cast<std::uint32_t>(page.size()), page.data()}};
    work_.progress->phase(index_, "write", page.size());
    const bool written = walkBlocks(regions, [this](const Block& b) {
        if (!writeBlock(b))
            return false;
        // Counted block by block, so a write that breaks off leaves in the record how much went
        // in.
        out_.record.bytesWritten += b.n;
        return true;
    });
    return written && verify(regions);
}

// Clears one kind of protection; readable says that readout protection is off. For readout
// protection the vault is asked first, since the command erases the flash and the calibration
// cannot be fetched afterwards. Then come the command, the reset, the proof by probing and the
// writing back.
bool UnitWork::unprotect(bool readable) {
    if (job_.writeUnprotect)
        return readable ? unprotectWrites()
                        : fail("readout protection is on, and write protection can only be "
                               "cleared after it: 4180flash unprotect first");
    if (readable) {
        out_.details = "readout protection is off already; nothing done";
        return true;
    }
    // Found by the converter's serial: the unique ID cannot be read yet. A
    // part without a calibration page has nothing to lose.
    VaultEntry entry;
    // Stays false when the vault is not asked. Past the refusals below, false means that there is
    // no calibration page or that the caller agreed to lose it.
    bool found = false;
    const bool calibrated = hasCalibrationPage();
    if (calibrated && work_.vault == nullptr && !job_.discardCalibration)
        return fail("clearing readout protection erases the whole flash, the calibration with "
                    "it, and without --ledger no vault holds it: nothing is done "
                    "(--discard-calibration goes on all the same)");
    if (calibrated && work_.vault != nullptr && !vaultEntry(&entry, &found))
        return false;
    // The last refusal that leaves the part untouched. discardCalibration lets a unit without an
    // entry pass, but an entry that was found is still written back.
    if (calibrated && !found && !job_.discardCalibration)
        return fail("the vault holds no calibration of " + out_.record.serial +
                    ": clearing readout protection erases the whole flash, the calibration "
                    "with it; nothing is done (--discard-calibration goes on all the same)");
    work_.progress->phase(index_, "unprotect", 0);
    const Result cleared = boot_.readoutUnprotect();
    // Recorded before the reconnect, so a unit that fails to come back still shows that its flash
    // was erased.
    if (cleared.ok())
        out_.record.erase = "mass";
    if (!afterOptionChange(cleared, "Readout Unprotect"))
        return false;
    bool on = true;
    const Result probed = boot_.probeProtection(&on);
    if (!probed.ok())
        return fail(probed.error);
    if (on)
        return fail("readout protection is still on after Readout Unprotect");
    out_.record.readoutProtection = "off";
    // The first moment the unique ID can be read; the entry was found by serial and must now be
    // matched to this processor.
    if (!readUid())
        return false;
    if (!found) {
        if (calibrated)
            out_.record.calibration = "discarded";
        out_.details = calibrated
                           ? "readout protection cleared, the flash erased; no calibration was kept"
                           : "readout protection cleared, the flash erased";
        return true;
    }
    // An entry kept without a unique ID has nothing to compare and passes. If this processor's ID
    // could not be read, an entry that carries one does not match and is refused.
    if (!entry.uid.empty() && entry.uid != out_.record.uid)
        return fail("readout protection cleared and the flash erased, but the vault's "
                    "calibration of " + entry.serial + " was kept for processor " + entry.uid +
                    ", and this one is " + out_.record.uid +
                    ": not written (restore-calibration --accept-new-identity writes it)");
    if (!writeCalibrationPage(entry.page))
        return false;
    out_.record.calibration = "restored";
    out_.details = "readout protection cleared; calibration restored from the vault (kept " +
                   entry.time + ", sha256 " + entry.sha256.substr(0, 16) + "...)";
    return true;
}

// Clears write protection on all pages. In the option bytes 0xFFFFFFFF means that no group is
// protected, and then no command is sent, which spares the part a reset.
bool UnitWork::unprotectWrites() {
    if (!readOptionBytesOnce())
        return false;
    if (optionBytes_.wrp == 0xFFFFFFFF) {
        out_.details = "no page is write-protected; nothing done";
        return true;
    }
    // Put into words now, because reading the option bytes again overwrites them.
    const std::string before = protectedText(optionBytes_.wrp, part_->flashLen);
    work_.progress->phase(index_, "unprotect", 0);
    // The second readOptionBytesOnce() really asks the part, as afterOptionChange() has dropped
    // the copy read above.
    if (!afterOptionChange(boot_.writeUnprotect(), "Write Unprotect") || !readOptionBytesOnce())
        return false;
    if (optionBytes_.wrp != 0xFFFFFFFF)
        return fail("write protection is still on after Write Unprotect: " +
                    protectedText(optionBytes_.wrp, part_->flashLen));
    out_.details = "write protection cleared (was " + before + ")";
    return true;
}

// Writes the vault's calibration to a unit whose flash can be read, with no change of protection.
// It needs a vault in work_, and it runs after readUid(), so the processor's ID is known where the
// part gives one.
bool UnitWork::restoreCalibration() {
    if (!hasCalibrationPage())
        return fail("no calibration on this part: product " + hex(product_) + " has " +
                    std::to_string(part_->flashLen / 1024) + " KiB of flash");
    VaultEntry entry;
    bool found = false;
    if (!vaultEntry(&entry, &found))
        return false;
    if (!found)
        return fail("the vault holds no calibration of " + out_.record.serial +
                    (out_.record.uid.empty() ? "" : " nor of processor " + out_.record.uid));
    // An entry kept for one processor is not written to another, nor to one whose ID is unknown,
    // unless the caller accepts the new identity. An entry without an ID passes.
    if (!entry.uid.empty() && entry.uid != out_.record.uid && !job_.identity.acceptNewIdentity)
        return fail("the vault's calibration of " + entry.serial + " was kept for processor " +
                    entry.uid + ", and this one is " +
                    (out_.record.uid.empty() ? std::string("unknown") : out_.record.uid) +
                    ": not written (--accept-new-identity writes it)");
    if (!writeCalibrationPage(entry.page))
        return false;
    out_.record.calibration = "restored";
    out_.details = "calibration restored from the vault (kept " + entry.time + " for " +
                   entry.serial + ", sha256 " + entry.sha256.substr(0, 16) + "...)";
    return true;
}

}  // namespace flash
