/*
 * Carries out one unit's job and returns its Outcome. run() opens the converter, and connect()
 * brings the processor into its bootloader and finds the part; then protection is probed, the
 * unique ID read and the operation's method called, with a reset and, after a rename,
 * re-enumeration at the end. Naming needs the converter alone and skips the processor. A step that
 * fails leaves its cause in out_ through fail() and returns false, which stops the steps after it.
 * Flash is written, verified and read in blocks through walkBlocks(), while part_, images_ and
 * plan_ carry what earlier steps found to later ones.
 */
#include "flash/unit/unit_work.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "flash/image/sha256.h"
#include "flash/link/serial_text.h"
#include "flash/output/durable_file.h"
#include "version.h"

namespace flash {

namespace {

// Tries of one Write Memory block before the unit fails.
constexpr int kBlockTries = 4;
// Reads of one block for read and backup-calibration until two agree.
constexpr int kBlockReads = 4;

// The one clamp of a block: what is left, at most a bootloader block.
std::uint32_t blockLen(std::uint32_t left) {
    return left < stm32::kBlockSize ? left : stm32::kBlockSize;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// A refusal of the product table without its frame of asterisks.
std::string plain(const char* refusal) {
    // "** not supported **" becomes "not supported". A text of nothing but asterisks and spaces is
    // returned whole.
    std::string text = refusal;
    const std::size_t from = text.find_first_not_of("* ");
    const std::size_t to = text.find_last_not_of("* ");
    return from == std::string::npos ? text : text.substr(from, to - from + 1);
}

}  // namespace

// work.job is dereferenced here, so it must be set. The bootloader client works on the same link
// and clock as the unit itself.
UnitWork::UnitWork(const Unit& unit, std::size_t index, const std::string& outPath,
                   const Work& work, ByteLink& link, Clock& clock, ResetStrategy& reset)
    : unit_(unit),
      index_(index),
      outPath_(outPath),
      work_(work),
      job_(*work.job),
      link_(link),
      clock_(clock),
      reset_(reset),
      boot_(link, clock) {}

// Each run gets a UnitWork of its own, so the part, option bytes and error of one unit cannot
// reach the next.
Outcome runUnit(const Unit& unit, std::size_t index, const std::string& outPath, const Work& work,
                UnitSeams& seams) {
    return UnitWork(unit, index, outPath, work, *seams.port, *seams.clock, resetOf(seams)).run();
}

Outcome runUnit(const Unit& unit, std::size_t index, const std::string& outPath, const Work& work,
                Port& port, Clock& clock) {
    // The reset is made before the UnitWork that uses it and lives until the function returns,
    // after run() has ended.
    BitBangReset reset(port, port, clock);
    return UnitWork(unit, index, outPath, work, port, clock, reset).run();
}

bool UnitWork::noEeprom() {
    return fail("the converter has no EEPROM to read or write");
}

bool UnitWork::fail(const std::string& why) {
    out_.record.ok = false;
    out_.record.error = why;
    return false;
}

// True means stop, the other way round from the other steps, and fail() has then been called. It
// is asked between blocks, not within one, so a block under way is finished first.
bool UnitWork::stopped(std::uint64_t done, std::uint64_t total) {
    if (!work_.stop->load())
        return false;
    // Without a stopCause, or while it holds no text yet, the stop is put down to Ctrl-C.
    const char* cause = work_.stopCause != nullptr ? work_.stopCause->load() : nullptr;
    fail(std::string("stopped by ") + (cause != nullptr ? cause : "Ctrl-C") + " after " +
         std::to_string(done) + " of " + std::to_string(total) +
         " bytes; the unit is left in its bootloader");
    return true;
}

// Cuts the regions into blocks and runs the step on each, with the stop check before it and the
// progress after it. A block does not span two regions: with blocks of 256 bytes, regions of 600
// and 100 bytes give 256, 256, 88 and 100. There is no stop check after the last block, so a walk
// that got through counts as done. No regions at all is a success.
bool UnitWork::walkBlocks(const std::vector<Region>& regions, const BlockStep& step) {
    std::uint64_t total = 0;
    for (const Region& r : regions) total += r.length;
    std::uint64_t done = 0;
    for (const Region& r : regions) {
        for (std::uint32_t at = 0; at < r.length; at += stm32::kBlockSize) {
            if (stopped(done, total))
                return false;
            // The block points to its region and offset and carries the bytes done before it (0,
            // 256, 512 and 600 in that example). It is valid only during the step.
            const Block b{&r, at, blockLen(r.length - at), stm32::kFlashBase + r.offset + at, done};
            if (!step(b))
                return false;
            done += b.n;
            work_.progress->advance(index_, done);
        }
    }
    return true;
}

// Sets the link up, resets the part into its bootloader and asks version, erase command and
// product, in that order: the bootloader answers no command before it is synchronised. The first
// step that fails skips the rest and gives the error. After true, part_ is set for every operation
// but info, which may go on with a part the table does not know.
bool UnitWork::connect(bool* programmable) {
    work_.progress->phase(index_, "connect", 0);
    Result r = setUpForBootloader(link_);
    if (r.ok())
        r = reset_.intoLoader(job_.resetHoldMs);
    if (r.ok())
        r = boot_.synchronise();
    if (r.ok())
        r = boot_.get(&version_, &eraseCmd_);
    if (r.ok())
        r = boot_.getId(&product_);
    if (!r.ok())
        return fail(r.error);
    out_.record.bootloaderVersion = version_;
    out_.record.product = product_;
    part_ = stm32::findProduct(product_);
    // A part can be refused in two ways, by being absent from the table or by its own entry there.
    // No refusal text means that it can be programmed.
    const char* refusal = part_ == nullptr ? stm32::kUnknownProductRefusal : part_->refusal;
    if (part_ != nullptr) {
        // Also for a part that the table knows but refuses, so the record shows its sizes.
        out_.record.flashSize = part_->flashLen;
        out_.record.pageSize = part_->pageSize;
    }
    *programmable = refusal == nullptr;
    if (refusal != nullptr) {
        const std::string why = plain(refusal) + " (" + hex(product_) + ")";
        // info reports what it found on any part; the other commands refuse.
        if (job_.operation != Operation::Info)
            return fail(why);
        out_.details = "programmable=no (" + why + ")";
        out_.notProgrammable = why;
    }
    return true;
}

// ---- identity ----

// The unique ID, where the part has one we know. Asked once the probe has
// found readout protection off: a protected part refuses every read, and
// its ID stays unknown.
bool UnitWork::readUid() {
    const stm32::UniqueIdPlace place = stm32::uniqueIdPlace(product_);
    if (!place.known)
        return true;
    std::array<std::uint8_t, stm32::kUniqueIdLen> id{};
    const Result r = readBack(place.address, id.data(), id.size());
    // A refusal leaves the ID empty and the unit goes on; later checks treat an empty ID as
    // unknown. Other errors mean trouble on the line and fail the unit.
    if (r.reply == Reply::Nack)
        return true;
    if (!r.ok())
        return fail("unique ID at " + hex(place.address) + ": " + r.error);
    out_.record.uid = uidHex(id.data(), id.size());
    return true;
}

// Asked twice for a write: by run() before the converter is opened, with the unique ID still
// empty, and by write() once the ID has been read. The first spares a unit that its serial alone
// rules out; the second catches what only the processor tells. Without a book nothing is refused.
bool UnitWork::identityAllowed() {
    if (work_.book == nullptr)
        return true;
    const std::string why =
        writeRefusal(*work_.book, job_.identity, unit_.serial, unit_.description, out_.record.uid);
    return why.empty() || fail(why);
}

// Reads the whole EEPROM and puts what it decodes to into out_.eeprom. A blank image or a bad
// checksum is noted there and is not a failure; only a missing EEPROM or a driver error is. Each
// call replaces the facts, so after programEeprom() they describe the new contents.
bool UnitWork::readEeprom(ft232r::Image* image) {
    ConverterEeprom* eeprom = link_.eeprom();
    if (eeprom == nullptr)
        return noEeprom();
    for (std::uint32_t w = 0; w < ft232r::kWords; ++w) {
        const FT_STATUS status = eeprom->readEepromWord(w, &(*image)[w]);
        if (status != FT_OK)
            return fail("cannot read the converter's EEPROM word " + std::to_string(w) +
                        " (driver status " + std::to_string(status) + ")");
    }
    const ft232r::Decoded d = ft232r::decode(*image);
    ConverterFacts& f = out_.eeprom;
    f.read = true;
    f.blank = d.blank;
    f.checksumGood = d.checksumGood;
    f.problem = d.problem;
    f.description = d.settings.description;
    f.serial = d.settings.serial;
    f.vendorId = d.settings.vendorId;
    f.productId = d.settings.productId;
    return true;
}

// Writes serial and description into the converter's EEPROM and proves it by reading back. The new
// image is built from the present one, and only then is anything written. On success renamed_
// holds the new serial, which tells the caller that reenumerate() is due, as the converter still
// shows its old strings.
bool UnitWork::programEeprom(const std::string& serial, const std::string& description) {
    ByteLink::Identity id;
    const FT_STATUS status = link_.identity(&id);
    if (status != FT_OK)
        return fail("cannot ask the converter its type (driver status " + std::to_string(status) +
                    ")");
    // The image encoded below has the FT232R's layout, so another chip must not get it.
    if (id.type != kTypeFt232r)
        return fail("the converter is not an FT232R but " + typeName(id.type) +
                    ": its EEPROM is not written");
    ft232r::Image now{};
    if (!readEeprom(&now))
        return false;
    // Whatever else a valid image holds stays; a blank or broken one gets
    // the chip's defaults.
    const ft232r::Decoded d = ft232r::decode(now);
    ft232r::Settings settings = d.valid() ? d.settings : ft232r::Settings{};
    settings.serial = serial;
    settings.description = description;
    settings.serialEnabled = true;
    ft232r::Image want{};
    std::string why;
    if (!ft232r::encode(settings, &want, &why))
        return fail("cannot build the EEPROM image: " + why);
    // After the encoding, so that a dry run also finds a serial or description that does not fit.
    // renamed_ stays empty and nothing re-enumerates.
    if (job_.dryRun) {
        out_.details = "would write serial=" + serial + " description=\"" + description + "\"";
        return true;
    }
    work_.progress->phase(index_, "eeprom", 0);
    for (std::uint32_t w = 0; w < ft232r::kWords; ++w) {
        // Words that hold the right value already are left alone, so writing the same names again
        // changes nothing in the EEPROM.
        if (want[w] == now[w])
            continue;
        // Set before the write: a word whose write fails may have changed all the same. name()
        // passes this on to the serial source.
        out_.eepromWritten = true;
        const FT_STATUS s = link_.eeprom()->writeEepromWord(w, want[w]);
        if (s != FT_OK)
            return fail("cannot write the converter's EEPROM word " + std::to_string(w) +
                        " (driver status " + std::to_string(s) + ")");
    }
    ft232r::Image back{};
    if (!readEeprom(&back))
        return false;
    // All words are compared, not just those written, so a write that disturbed another word is
    // found as well.
    for (std::uint32_t w = 0; w < ft232r::kWords; ++w) {
        if (back[w] != want[w]) {
            char text[120];
            std::snprintf(text, sizeof text,
                          "the EEPROM did not take the write: word %u reads 0x%04x, 0x%04x written",
                          w, back[w], want[w]);
            return fail(text);
        }
    }
    // readEeprom() has just put the facts of the new image into out_.eeprom.
    if (!out_.eeprom.checksumGood)
        return fail("the EEPROM read back has a bad checksum: " + out_.eeprom.problem);
    renamed_ = serial;
    out_.record.description = description;
    return true;
}

// The converter leaves the bus and comes back with its new strings; it is
// found under the new serial before the unit is ok.
bool UnitWork::reenumerate() {
    work_.progress->phase(index_, "re-enumerate", 0);
    if (link_.eeprom() == nullptr)
        return noEeprom();
    const FT_STATUS status = link_.eeprom()->cyclePort();
    // Closed whatever the answer was: the old handle is of no use once the converter has left the
    // bus, and the loop below opens it anew.
    link_.close();
    if (status != FT_OK)
        return fail("the converter did not leave the bus (driver status " +
                    std::to_string(status) + "); unplug it and plug it in again");
    // 40 pauses of 250 ms make 10 s, the figure in the message below; the time that open() itself
    // takes comes on top.
    constexpr int kTries = 40;
    constexpr std::uint32_t kPauseMs = 250;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        clock_.sleepMs(kPauseMs);
        // Expected while the converter is away, so a failed open is just another try.
        if (link_.open(renamed_, ByteLink::OpenBy::Serial) != FT_OK)
            continue;
        ByteLink::Identity id;
        // The converter must itself report the new serial; having opened is not enough.
        const bool same = link_.identity(&id) == FT_OK && id.serial == renamed_;
        link_.close();
        if (same) {
            // Until here the record keeps the old serial, so a unit that does not come back is
            // recorded under the name it had.
            out_.record.serial = renamed_;
            return true;
        }
    }
    return fail("the converter was not found as " + renamed_ + " after " +
                std::to_string(kTries * kPauseMs / 1000) + " s; its EEPROM holds it");
}

// The EEPROM has been read before connect().
bool UnitWork::identity() {
    // Without restore the work is done already: the EEPROM's facts and the unique ID were gathered
    // on the way here.
    if (!job_.restore)
        return true;
    const std::string& uid = out_.record.uid;
    // The ID is the key to the recorded serial. It is empty on a protected part, on one that
    // refuses the read and where its place is not known.
    if (uid.empty())
        return fail("the processor's unique ID cannot be read; nothing to restore by");
    if (work_.book == nullptr)
        return fail("nothing recorded to restore from");
    std::string serial;
    std::string why;
    if (!work_.book->serialOfUid(uid, &serial, &why))
        return fail("cannot ask the ledger: " + why);
    if (serial.empty())
        return fail("processor " + uid + " has no serial recorded; give it one with name --set");
    // Nothing is written, and with renamed_ empty run() skips the re-enumeration.
    if (serial == unit_.serial) {
        out_.details = "already " + serial;
        return true;
    }
    // Two attached converters with one serial could not be told apart when opening by serial, so
    // the other has to be dealt with first.
    const auto carried = work_.book->attached.find(serial);
    if (carried != work_.book->attached.end())
        return fail(serial + ", the serial recorded for processor " + uid +
                    ", is on another attached converter");
    // Set before programming, because a dry run replaces it with what it would write. The
    // re-enumeration is left to run(), which does it after the processor's reset.
    out_.details = "restored " + serial + " (was " + unit_.serial + ")";
    return programEeprom(serial, kInstrumentDescription);
}

// Names the converter with a serial chosen beforehand for this index or, failing that, one taken
// from the serial source. A taken serial is reported back through settle() whether the naming
// worked or not. The processor is not touched.
bool UnitWork::name() {
    std::string serial;
    SerialSource* source = nullptr;
    if (work_.newSerials != nullptr && index_ < work_.newSerials->size()) {
        serial = (*work_.newSerials)[index_];
    } else if (work_.serials != nullptr) {
        // Taken now, as the unit is about to be named, not at the start.
        std::string why;
        if (!work_.serials->take(index_, &serial, &why))
            return fail("no serial to name it with: " + why);
        source = work_.serials;
    } else {
        return fail("no serial chosen for this unit");
    }
    const std::string description =
        job_.newDescription.empty() ? kInstrumentDescription : job_.newDescription;
    // A dry run ends with this: its details say what would be written, and the converter stays on
    // the bus.
    bool named = programEeprom(serial, description);
    if (named && !job_.dryRun) {
        out_.details = "named " + serial + " (was " + unit_.serial + ")";
        named = reenumerate();
    }
    if (source != nullptr) {
        // The source hears whether the serial was used and whether any EEPROM word may have been
        // written, since a unit that failed may still carry the new serial. This comes after
        // reenumerate(), so a converter that did not come back counts as not named.
        const std::string note =
            source->settle(serial, named, out_.eepromWritten, out_.record.error);
        if (!note.empty())
            out_.record.error += "; " + note;
    }
    return named;
}

// ---- write and verify ----

bool UnitWork::prepareImages() {
    // The files go into the record before the images are checked, so a unit that is refused still
    // shows what it was to get.
    RunRecord& r = out_.record;
    for (const LoadFile& f : *work_.files) {
        r.files.push_back(f.path);
        r.inputSha256.push_back(f.inputSha256);
        r.formats.push_back(formatName(f.image.format));
    }
    std::string why;
    // Made for each unit, as the serial may be stamped into the image; images_ can therefore
    // differ from unit to unit while the files stay the same.
    if (!imagesForUnit(*work_.files, unit_.serial, *part_, {job_.force, job_.restamp}, &images_,
                       &why))
        return fail(why);
    // Of the image's bytes as written, its segments one after the other.
    for (const Image& image : images_.images) {
        // Gaps between segments are left out: segments at 0 to 99 and 200 to 299 give a hash over
        // 200 bytes. With a stamped serial it is the hash of this unit's own bytes.
        std::vector<std::uint8_t> bytes;
        for (const Segment& s : image.segments)
            bytes.insert(bytes.end(), s.bytes.begin(), s.bytes.end());
        r.sha256.push_back(sha256Hex(bytes.data(), bytes.size()));
    }
    r.stamped = images_.stamp.marker;
    r.stampedText = images_.stamp.stamped;
    return true;
}

// A page or a few, read before the stop check that comes ahead of the
// erase: nothing is changed yet. With --erase-all a page of the program
// area keeps nothing: it is erased whole.
bool UnitWork::readKeptPages(std::map<std::uint32_t, std::vector<std::uint8_t>>* pages) {
    // Sorts the pages the images touch only in part into those to read and those that count as
    // empty.
    std::vector<std::uint32_t> keep;
    for (std::uint32_t page : pagesToRead(allSegments(images_.images), part_->layout)) {
        // 0xFF is what an erased cell reads, so the plan sees such a page as holding nothing worth
        // keeping. Pages outside the program area, the calibration's among them, are still read.
        if (job_.eraseAll && page < programAreaPages())
            (*pages)[page].assign(part_->layout.sizeOf(page), 0xFF);
        else
            keep.push_back(page);
    }
    if (keep.empty())
        return true;
    work_.progress->phase(index_, "keep", 0);
    std::array<std::uint8_t, stm32::kBlockSize> cells{};
    for (std::uint32_t page : keep) {
        std::vector<std::uint8_t>& bytes = (*pages)[page];
        const auto start =
            static_cast<std::uint32_t>(stm32::kFlashBase + part_->layout.startOf(page));
        const std::uint32_t size = part_->layout.sizeOf(page);
        for (std::uint32_t at = 0; at < size; at += stm32::kBlockSize) {
            // Sizes come from the layout page by page, and the last block of a page may be shorter
            // than the others.
            const std::uint32_t n = blockLen(size - at);
            const Result r = readBack(start + at, cells.data(), n);
            if (!r.ok())
                return fail("reading page " + std::to_string(page) +
                            " to keep its other bytes: " + r.error);
            bytes.insert(bytes.end(), cells.begin(), cells.begin() + n);
        }
    }
    return true;
}

// Counts the pages from the start of the flash that end at or below the calibration, or at the end
// of the flash where there is none. With pages of 2 KiB and the calibration at 254 KiB the answer
// is 127, pages 0 to 126. A page that reaches into the calibration is not counted, which keeps the
// calibration out of a program-area erase.
std::uint32_t UnitWork::programAreaPages() const {
    const stm32::FlashLayout& layout = part_->layout;
    const std::uint64_t end = part_->calibrationOffset == stm32::kNoCalibration
                                  ? part_->flashLen
                                  : part_->calibrationOffset;
    std::uint32_t pages = 0;
    while (pages < layout.sectors() && layout.startOf(pages) + layout.sizeOf(pages) <= end) ++pages;
    return pages;
}

// Counts how many of n bytes from offset on come from the images rather than from kept contents.
// For 256 bytes at 1024 and a segment from 1200 to 1299, from is 1200 and to is 1280, so 80 count.
std::uint64_t UnitWork::imageBytesIn(std::uint32_t offset, std::uint32_t n) const {
    std::uint64_t count = 0;
    for (const Image& image : images_.images) {
        for (const Segment& s : image.segments) {
            const std::uint64_t from = std::max<std::uint64_t>(offset, s.offset);
            // Summed in 64 bits, so that a range near the top of 32 bits does not wrap.
            const std::uint64_t to =
                std::min<std::uint64_t>(std::uint64_t{offset} + n, s.offset + s.bytes.size());
            if (from < to)
                count += to - from;
        }
    }
    return count;
}

// The regions point into plan_.writes, so the plan must not change while they are in use.
// writeBlock() also relies on these very pointers to find the write a block belongs to.
std::vector<UnitWork::Region> UnitWork::planRegions() const {
    std::vector<Region> regions;
    for (const PageWrite& w : plan_.writes)
        regions.push_back({w.offset, static_cast<std::uint32_t>(w.bytes.size()), w.bytes.data()});
    return regions;
}

// What verify compares when it runs as its own command: the images' bytes alone, with no page
// contents around them. The regions point into images_.
std::vector<UnitWork::Region> UnitWork::segmentRegions() const {
    std::vector<Region> regions;
    for (const Image& image : images_.images) {
        for (const Segment& s : image.segments)
            regions.push_back(
                {s.offset, static_cast<std::uint32_t>(s.bytes.size()), s.bytes.data()});
    }
    return regions;
}

// Names the file behind an offset for the verify message. This rests on images_.images having the
// same order as the files. An offset in no segment belongs to bytes that were read from the page
// and written back.
std::string UnitWork::whatIsAt(std::uint32_t offset) const {
    for (std::size_t i = 0; i < images_.images.size(); ++i) {
        for (const Segment& s : images_.images[i].segments) {
            if (offset >= s.offset && offset - s.offset < s.bytes.size())
                return (*work_.files)[i].path;
        }
    }
    return "the kept part of page " + std::to_string(part_->layout.sectorOf(offset));
}

// Writes one block and does not trust a failed answer: what the cells hold decides what happens
// next. If they hold the block, it is done; if they are still erased, the write is repeated; if
// they hold a part, the page is erased and rebuilt first, as programmed flash cannot simply be
// written over. kBlockTries limits all of this together.
bool UnitWork::writeBlock(const Block& b) {
    const std::uint8_t* data = b.region->want + b.at;
    std::array<std::uint8_t, stm32::kBlockSize> cells{};
    Result last;
    for (int attempt = 0; attempt < kBlockTries; ++attempt) {
        last = boot_.writeMemory(b.address, data, b.n);
        if (last.ok())
            return true;
        // The driver itself failed, so neither a retry nor a read would get through.
        if (last.reply == Reply::DriverError)
            return fail(last.error);
        // After a garbled exchange the two sides may disagree about where a command begins, so
        // they are brought into step before the next one.
        if (last.garbled()) {
            const Result back = boot_.recover(last);
            if (!back.ok())
                return fail(back.error);
        }
        if (!last.dataSent)
            continue;  // the bootloader refused the command or address: nothing written
        // The data went out: the cells hold the block, nothing, or part of it.
        const Result read = readBack(b.address, cells.data(), b.n);
        if (!read.ok())
            return fail("block at " + hex(b.address) + ": " + last.error +
                        ", and cannot read it back (" + read.error + ")");
        // The block went in and only the answer was lost.
        if (std::memcmp(cells.data(), data, b.n) == 0)
            return true;
        bool erased = true;
        for (std::uint32_t i = 0; i < b.n; ++i) erased = erased && cells[i] == 0xFF;
        // Nothing was programmed, so the same block can go to the same cells without an erase.
        if (erased)
            continue;
        // Part of the block is in: its page is erased again and what the
        // plan had already put into it written again: the page's earlier
        // writes (the first page has two) and this one's blocks before b.
        const std::uint32_t page = part_->layout.sectorOf(b.region->offset + b.at);
        Result fix = boot_.erasePages(eraseCmd_, {page});
        // plan_.writes stands in the order of writing, so the writes to this page before the
        // current one are complete and those after it have not begun.
        for (const PageWrite& w : plan_.writes) {
            if (w.page != page)
                continue;
            // Found by pointer, since planRegions() gave the region this write's own bytes.
            const bool current = w.bytes.data() == b.region->want;
            // An earlier write goes in whole, the current one up to this block: with blocks of 256
            // bytes and b.at at 512, those at 0 and 256 are written again. The block itself is
            // left to the next try.
            const std::uint32_t upTo = current ? b.at : static_cast<std::uint32_t>(w.bytes.size());
            for (std::uint32_t from = 0; fix.ok() && from < upTo; from += stm32::kBlockSize)
                fix = boot_.writeMemory(stm32::kFlashBase + w.offset + from, w.bytes.data() + from,
                                        blockLen(upTo - from));
            if (current)
                break;
        }
        if (!fix.ok())
            return fail("block at " + hex(b.address) + " partly written and its page " +
                        std::to_string(page) + " not restored: " + fix.error);
    }
    return fail("block at " + hex(b.address) + " failed " + std::to_string(kBlockTries) +
                " times: " + last.error);
}

// Every page the images touch is erased in one frame, then written, the
// first page last (the write plan's order), then read back.
bool UnitWork::write() {
    // Everything that can refuse the unit comes before the erase: identity, image checks, reading
    // the kept pages and planning. Until then the flash is as it was found.
    if (!identityAllowed() || !prepareImages())
        return false;
    std::map<std::uint32_t, std::vector<std::uint8_t>> kept;
    if (!readKeptPages(&kept))
        return false;
    std::string why;
    if (!planWrite(allSegments(images_.images), part_->layout, kept, &plan_, &why))
        return fail(why);
    if (job_.eraseAll) {
        // The whole program area goes in the one erase, with the pages the
        // images touch (a calibration page among them).
        std::vector<std::uint32_t> pages;
        for (std::uint32_t page = 0; page < programAreaPages(); ++page) pages.push_back(page);
        std::vector<std::uint32_t> all;
        // set_union needs both lists in ascending order and takes a page that is in both once:
        // pages 0 to 3 and an erase list of 2 and 9 give 0, 1, 2, 3, 9.
        std::set_union(pages.begin(), pages.end(), plan_.erase.begin(), plan_.erase.end(),
                       std::back_inserter(all));
        plan_.erase = std::move(all);
    }
    const std::uint64_t total = plan_.bytes();
    // The last chance to stop with the old contents whole.
    if (stopped(0, total))
        return false;
    work_.progress->phase(index_, "erase", 0);
    // Recorded before the command goes out, so that an erase that fails midway still shows in the
    // record.
    out_.record.erase = "pages";
    const Result erased = boot_.erasePages(eraseCmd_, plan_.erase);
    if (!erased.ok())
        return fail("erase of " + std::to_string(plan_.erase.size()) +
                    " pages failed: " + erased.error);
    work_.progress->phase(index_, "write", total);
    // BYTES counts the images' bytes, not the kept bytes written back with
    // them.
    const bool written = walkBlocks(planRegions(), [this](const Block& b) {
        if (!writeBlock(b))
            return false;
        // If the walk breaks off, this count stays in the record and tells how far the write got.
        out_.record.bytesWritten += imageBytesIn(b.region->offset + b.at, b.n);
        return true;
    });
    if (!written)
        return false;
    // The erased words the plan leaves out are the images' too.
    out_.record.bytesWritten = 0;
    // After a complete write the sum of all segments replaces the running count.
    for (const Segment& s : allSegments(images_.images)) out_.record.bytesWritten += s.bytes.size();
    if (!job_.verify) {
        out_.record.verify = "skipped";
        return true;
    }
    return verify(planRegions());
}

// Reads a block, trying again after refusals and garbled answers, up to kBlockTries times. It does
// not notice a byte that arrives wrong, as the data carries no checksum; readChecked() and
// verifyBlock() read again for that. A driver error or a failed recovery is returned at once,
// otherwise the last result.
Result UnitWork::readBack(std::uint32_t address, std::uint8_t* out, std::uint32_t n) {
    Result r;
    for (int attempt = 0; attempt < kBlockTries; ++attempt) {
        r = boot_.readMemory(address, out, n);
        if (r.ok() || r.reply == Reply::DriverError)
            return r;
        // A NACK too: the bootloader may be reading the rest of a spoilt
        // frame as commands.
        const Result back = boot_.recover(r);
        if (!back.ok())
            return back;
    }
    return r;
}

bool UnitWork::verifyBlock(const Block& b, std::uint8_t* cells) {
    // A difference is read a second time: a byte garbled on the line is no
    // fault of the flash.
    const std::uint8_t* want = b.region->want + b.at;
    // One matching read is enough to pass, while it takes two differing ones to fail.
    for (int pass = 0; pass < 2; ++pass) {
        const Result r = readBack(b.address, cells, b.n);
        if (!r.ok())
            return fail("verify: " + r.error);
        if (std::memcmp(cells, want, b.n) == 0)
            return true;
    }
    // The second comparison has just found a difference, so the search ends within the block.
    // cells holds the second read, and its first differing byte is the one reported.
    std::uint32_t i = 0;
    while (cells[i] == want[i]) ++i;
    // Only a real difference is recorded as failed; a read that did not get through fails the unit
    // but leaves this field alone.
    out_.record.verify = "failed";
    return fail("verify failed: " + whatIsAt(b.region->offset + b.at + i) + " differs at " +
                hex(b.address + i));
}

// After write (what the plan wrote), or as its own command (what the
// images hold; the gaps are not compared).
bool UnitWork::verify(const std::vector<Region>& regions) {
    // The progress counts from zero again here, over the bytes to compare.
    std::uint64_t total = 0;
    for (const Region& r : regions) total += r.length;
    work_.progress->phase(index_, "verify", total);
    std::array<std::uint8_t, stm32::kBlockSize> cells{};
    // One buffer serves all the blocks, as each is compared before the next is read.
    if (!walkBlocks(regions, [&](const Block& b) { return verifyBlock(b, cells.data()); }))
        return false;
    out_.record.verify = "passed";
    return true;
}

// ---- read and backup-calibration ----

bool UnitWork::readChecked(std::uint32_t address, std::uint8_t* out, std::uint32_t n) {
    // Reads a block until two reads agree and compares each new read with all the earlier ones:
    // reads A, B, A settle it at the third. At least two reads are needed, and four that all
    // differ fail the unit. n may be at most kBlockSize, and out is written only on success.
    std::array<std::array<std::uint8_t, stm32::kBlockSize>, kBlockReads> reads{};
    for (int k = 0; k < kBlockReads; ++k) {
        const Result r = readBack(address, reads[k].data(), n);
        if (!r.ok())
            return fail("read at " + hex(address) + ": " + r.error);
        for (int j = 0; j < k; ++j) {
            if (std::memcmp(reads[j].data(), reads[k].data(), n) == 0) {
                std::memcpy(out, reads[k].data(), n);
                return true;
            }
        }
    }
    return fail("block at " + hex(address) + " read differently " + std::to_string(kBlockReads) +
                " times");
}

// Reads a range into memory, lets check look at it and only then writes the output file. The file
// appears under its name through commit(), so a refusal or a failed read leaves what was there
// before. Without a check any contents are accepted.
bool UnitWork::readRange(std::uint32_t offset, std::uint32_t length, const Accept& check) {
    // The file is opened first, so that a place that cannot be written (or a
    // backup that is there already) fails the unit before any reading.
    OutputFile file;
    std::string why;
    const bool keepOld = job_.operation == Operation::BackupCalibration && !job_.overwrite;
    // The hint about --overwrite hangs on the words "exists already" in the message from open();
    // whoever changes them there must change them here too.
    if (!file.open(outPath_, keepOld ? OutputFile::Existing::Refuse : OutputFile::Existing::Replace,
                   &why))
        return fail(keepOld && why.find("exists already") != std::string::npos
                        ? why + " (--overwrite replaces it)"
                        : why);
    std::vector<std::uint8_t> data;
    data.reserve(length);
    work_.progress->phase(index_, "read", length);
    std::array<std::uint8_t, stm32::kBlockSize> cells{};
    // The region carries no wanted bytes, since its step only collects and compares nothing.
    const std::vector<Region> whole{{offset, length, nullptr}};
    const bool ok = walkBlocks(whole, [&](const Block& b) {
        if (!readChecked(b.address, cells.data(), b.n))
            return false;
        data.insert(data.end(), cells.begin(), cells.begin() + b.n);
        return true;
    });
    if (!ok) {
        // What was read is kept beside the output, never under its name.
        if (data.empty() || isStandardOutput(outPath_))
            return false;
        const std::string kept = outPath_ + ".partial";
        if (!file.write(data.data(), data.size(), &why) || !file.commitAs(kept, &why))
            return fail(out_.record.error + "; the bytes read before are lost: " + why);
        // The record names the partial file with its own size and hash, so it cannot pass for the
        // full range.
        out_.record.files = {kept};
        out_.record.bytesWritten = data.size();
        out_.record.sha256 = {sha256Hex(data.data(), data.size())};
        // The first cause is carried into the new text, because fail() would otherwise replace it.
        return fail(out_.record.error + "; " + std::to_string(data.size()) + " bytes read are in " +
                    kept);
    }
    if (check) {
        const std::string refusal = check(data);
        if (!refusal.empty())
            return fail(refusal);  // the file abandoned: what was there stays
    }
    if (!file.write(data.data(), data.size(), &why) || !file.commit(&why))
        return fail(why);
    // Set after the commit, so the record does not name a file that never came to be.
    out_.record.files = {outPath_};
    out_.record.bytesWritten = data.size();
    out_.record.sha256 = {sha256Hex(data.data(), data.size())};
    return true;
}

bool UnitWork::read() {
    // An address given as 0x08004000 becomes offset 0x4000, and 0x4000 is taken as an offset
    // already. Without an address the job's default of 0 starts at the beginning of the flash.
    std::uint32_t offset = job_.address;
    if (job_.hasAddress && offset >= stm32::kFlashBase)
        offset -= stm32::kFlashBase;
    if (offset >= part_->flashLen)
        return fail("address " + hex(job_.address) + " lies outside the flash of " +
                    std::to_string(part_->flashLen) + " bytes");
    const std::uint32_t room = part_->flashLen - offset;
    const std::uint32_t length = job_.hasLength ? job_.length : room;
    // Compared with the room left rather than by adding offset and length, which could wrap around
    // in 32 bits.
    if (length > room)
        return fail("the range reaches past the end of the flash (" +
                    std::to_string(part_->flashLen) + " bytes)");
    return readRange(offset, length, nullptr);
}

// Reads the whole calibration page and lets the check decide whether it may become the backup; as
// readRange() checks before it commits, an unsuitable page does not touch an existing file.
bool UnitWork::backupCalibration() {
    if (part_->calibrationOffset == stm32::kNoCalibration)
        return fail("no calibration on this part: product " + hex(product_) + " has " +
                    std::to_string(part_->flashLen / 1024) + " KiB of flash");
    // A page without the calibration's mark (blank, or never calibrated)
    // is no backup, and must not replace one.
    return readRange(part_->calibrationOffset, stm32::kCalibrationMaxLen,
                     [this](const std::vector<std::uint8_t>& page) {
                         if (stm32::isCalibration(page.data(), page.size()))
                             return std::string();
                         return "no calibration on this unit: the page at " +
                                hex(stm32::kFlashBase + part_->calibrationOffset) +
                                " does not start with PCAL" +
                                (isStandardOutput(outPath_)
                                     ? std::string()
                                     : "; " + outPath_ + " is left as it was");
                     });
}

// ---- erase, info, and what follows ----

bool UnitWork::erase() {
    work_.progress->phase(index_, "erase", 0);
    if (job_.massErase) {
        // Set before the command, as with the pages below: a failed erase may still have cleared
        // something. A mass erase takes the calibration too.
        out_.record.erase = "mass";
        const Result r = boot_.massErase(eraseCmd_);
        return r.ok() || fail("mass erase failed: " + r.error);
    }
    // The program area: every page wholly below the calibration on the parts
    // that keep one.
    std::vector<std::uint32_t> pages;
    // The same bound as for write's eraseAll, so both commands mean the same area.
    for (std::uint32_t page = 0; page < programAreaPages(); ++page) pages.push_back(page);
    out_.record.erase = "pages";
    const Result r = boot_.erasePages(eraseCmd_, pages);
    return r.ok() ||
           fail("erase of " + std::to_string(pages.size()) + " pages failed: " + r.error);
}

// Puts the findings into one line of details. Without programmable, part_ may be null, so the
// sizes are left out and connect()'s reason follows the text instead.
bool UnitWork::info(bool readable, bool programmable) {
    char text[160];
    if (programmable)
        std::snprintf(text, sizeof text,
                      "bootloader=0x%x product=0x%x flash=%u page=%u readout-protection=%s",
                      static_cast<unsigned>(version_), product_, part_->flashLen, part_->pageSize,
                      readable ? "off" : "on");
    else
        std::snprintf(text, sizeof text, "bootloader=0x%x product=0x%x readout-protection=%s ",
                      static_cast<unsigned>(version_), product_, readable ? "off" : "on");
    // connect() left the reason a part is not programmable in the details.
    out_.readoutProtection = !readable;
    out_.details = programmable ? std::string(text) : text + out_.details;
    return true;
}

// Runs only after the operation has succeeded, so a unit that failed is not started with a
// half-written program.
bool UnitWork::after() {
    Result r;
    switch (job_.after) {
        case After::Program:
            work_.progress->phase(index_, "reset", 0);
            r = reset_.intoProgram(job_.resetHoldMs);
            return r.ok() || fail("reset into the program failed: " + r.error);
        case After::Loader:
            work_.progress->phase(index_, "reset", 0);
            r = reset_.intoLoader(job_.resetHoldMs);
            return r.ok() || fail("reset into the bootloader failed: " + r.error);
        case After::None:
            return true;
    }
    return true;
}

// Sends the job to its method. Info and identity come before the readout check because they have
// something to report on a protected part too; whatever follows needs a readable flash.
bool UnitWork::command(bool readable, bool programmable) {
    if (job_.operation == Operation::Info)
        return info(readable, programmable);
    if (job_.operation == Operation::Identity)
        return identity();
    if (!readable)
        return fail("readout protection is on; the flash cannot be read or written");
    switch (job_.operation) {
        case Operation::Write:
            return write();
        case Operation::Verify:
            // Without a write before it there is no plan, so the images' own segments are
            // compared.
            return prepareImages() && verify(segmentRegions());
        case Operation::Read:
            return read();
        case Operation::BackupCalibration:
            return backupCalibration();
        case Operation::Erase:
            return erase();
        // Info and identity were answered above, and run() deals with name before it comes to
        // this.
        default:
            return true;
    }
}

// Fills the record's fixed fields first, so that every outcome, also that of a unit never opened,
// says which unit and which operation it was. Then the cases that need no converter are sorted
// out, the link is opened and the work done. Failures end in the same closing lines, which set the
// result, the duration and the progress.
Outcome UnitWork::run() {
    RunRecord& r = out_.record;
    r.time = utcTime(std::time(nullptr));
    r.operation = job_.restore ? "restore" : operationName(job_.operation);
    r.toolVersion = TERM4180_VERSION;
    r.serial = unit_.serial;
    r.description = unit_.description;
    r.operatorName = job_.operatorName;
    // Entered at the start, so a write that fails before its verify step also shows that none was
    // wanted.
    if (job_.operation == Operation::Write && !job_.verify)
        r.verify = "skipped";
    const std::uint64_t start = clock_.nowMs();
    bool ok = false;
    if (!unit_.unusable.empty()) {
        fail(unit_.unusable);
        // Marks a unit that was not tried, as against one that failed at work.
        r.skipped = true;
    } else if (job_.operation == Operation::Write && !identityAllowed()) {
        // refused by the converter's identity alone, before it is opened
    } else {
        // A blank or broken EEPROM gives the converter no serial: it is
        // opened by the chip's description (for name, one at a time).
        const FT_STATUS status =
            unit_.serial.empty() ? link_.open(unit_.description, ByteLink::OpenBy::Description)
                                 : link_.open(unit_.serial, ByteLink::OpenBy::Serial);
        // Filled only for a unit opened by description, where it has to be proved that the
        // converter has no serial.
        ByteLink::Identity opened;
        if (status != FT_OK) {
            // The list gives the driver's field's worth of a longer serial.
            fail("cannot open the converter (driver status " + std::to_string(status) + ")" +
                 (serialFillsField(unit_.serial)
                      ? "; its serial number may be longer than the driver's field of " +
                            std::to_string(FT_SERIAL_NUMBER_SIZE - 1) +
                            " characters and cut in the list"
                      : ""));
        } else if (unit_.serial.empty() &&
                   (link_.identity(&opened) != FT_OK || !opened.serial.empty())) {
            // The description named another converter first.
            fail("another converter also carries the description " + unit_.description +
                 "; work on the one without a serial alone");
            link_.close();
        } else {
            // identity shows the converter even when its processor is silent.
            ft232r::Image shown{};
            bool programmable = false;
            // Naming goes without connect(), so it also works while the processor does not answer.
            if (job_.operation == Operation::Name) {
                ok = name();
            } else if ((job_.operation != Operation::Identity || readEeprom(&shown)) &&
                       connect(&programmable)) {
                // Read Memory tells whether readout protection is on: the
                // bootloader refuses every memory command then.
                bool locked = false;
                // Probed before the unique ID is read, because a protected part would refuse that
                // read.
                const Result probed = boot_.probeProtection(&locked);
                // The order of this chain counts. The unique ID comes before the command, whose
                // identity checks use it; the reset needs the link still open; and the
                // re-enumeration, which closes the link, comes last. Each part runs only if the
                // one before it succeeded.
                if (probed.ok())
                    ok = (locked || readUid()) && command(!locked, programmable) && after() &&
                         (renamed_.empty() || reenumerate());
                else
                    fail(probed.error);
            }
            // reenumerate() may have closed the link already, so close() has to bear a second
            // call.
            link_.close();
        }
    }
    r.ok = ok;
    if (ok)
        r.error.clear();
    r.durationMs = clock_.nowMs() - start;
    // The cause is told once, by the report's line for the unit.
    work_.progress->finish(index_, ok ? "done" : "failed");
    return out_;
}

}  // namespace flash
