// One unit's whole operation against the simulated instrument on its
// virtual clock: the flash byte for byte afterwards, the bootloader's own log
// of the commands it saw (one erase frame for the page list, the retried
// blocks), the record, and the processor's state at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flash/cli/job.h"
#include "flash/image/load_files.h"
#include "flash/image/sha256.h"
#include "flash/link/bootloader.h"
#include "flash/link/d2xx_port.h"
#include "flash/link/reset.h"
#include "flash/unit/unit_work.h"
#include "sim/sim4180.h"
#include "stm32/stm32.h"
#include "support/program_image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using flash::Command;
using flash::Outcome;

// Names the converter both ways: bench() gives it to the simulated instrument, and run() opens the
// unit by it. stamped() puts it into the expected image too. It has eight characters, as many as
// the digits that end kMarker.
const std::string kSerial = "TX4180S1";
const std::string kMarker = "Terix Technology, 4190, 12345678";
constexpr std::uint32_t kMarkerAt = 0x100;

// A program the simulated processor starts, with the marker at 0x100.
Bytes firmware(std::size_t size) {
    testimage::Layout layout;
    layout.size = size;
    layout.step = 7;
    layout.base = 3;
    layout.markerAt = kMarkerAt;
    layout.marker = kMarker;
    return testimage::programImage(layout);
}

// Takes its argument by value, so the caller's image stays unstamped. The tests save the unstamped
// image as the load file and expect the stamped one in the flash.
Bytes stamped(Bytes fw) {
    return testimage::stamped(std::move(fw), kSerial, kMarkerAt);
}

// The size must be at least 4, because the four letters are copied over the start without a check.
// The fill of 0x42 differs from the 0xFF of erased flash, so a byte that was not programmed shows
// up.
Bytes calibration(std::size_t size) {
    Bytes cal(size, 0x42);
    std::memcpy(cal.data(), "PCAL", 4);
    return cal;
}

// The path is relative to the working directory and the file is left there afterwards. Each test
// uses names of its own, so no test reads another's input.
std::string save(const std::string& name, const Bytes& content) {
    const std::string path = "scratch-e2e-" + name;
    testimage::writeFile(path, content);
    return path;
}

// A file that cannot be opened gives an empty vector, so the comparison in the test fails instead
// of the read throwing.
Bytes load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UnitWork : public ::testing::Test {
  protected:
    void TearDown() override { sim::configureDriver(nullptr, nullptr); }

    // The driver owns the instrument and the caller gets only a reference, so a test takes a new
    // one after each call. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    sim::Instrument& bench(std::uint32_t product, const std::vector<std::string>& faults = {}) {
        sim::Config config;
        config.product = product;
        config.serial = kSerial;
        config.virtualTime = true;
        std::string settings;
        // Joins the faults with commas and no trailing one: two faults "a" and "b" become "a,b".
        for (const std::string& f : faults) settings += (settings.empty() ? "" : ",") + f;
        std::string error;
        EXPECT_TRUE(sim::parseSettings(settings, &config, &error)) << error;
        EXPECT_TRUE(sim::configureDriver(&config, &error)) << error;
        return *sim::driverInstrument();
    }

    Outcome run(Command command, const std::vector<std::string>& paths = {},
                const std::string& out = "") {
        flash::D2xxPort port;
        return runOn(port, command, paths, out);
    }

    Outcome runOn(flash::Port& port, Command command, const std::vector<std::string>& paths = {},
                  const std::string& out = "") {
        options.command = command;
        options.files = paths;
        std::string error;
        if (command == Command::Write || command == Command::Verify) {
            EXPECT_TRUE(flash::readLoadFiles(paths, &files, &error)) << error;
        }
        flash::QuietProgress progress;
        const flash::UnitJob job = flash::unitJob(options);
        const flash::Work work{&job, &files, &stop, &progress};
        flash::SystemClock clock;
        return flash::runUnit({kSerial, "Terix USB UART", ""}, 0, out, work, port, clock);
    }

    // Returns copies in the order of the log. The log is not cleared here, so a count taken after
    // a second run() on the same instrument can include the first run's commands.
    static std::vector<sim::BootloaderEvent> commands(sim::Instrument& inst, std::uint8_t cmd) {
        std::vector<sim::BootloaderEvent> found;
        for (const sim::BootloaderEvent& e : inst.bootloaderLog()) {
            if (e.cmd == cmd)
                found.push_back(e);
        }
        return found;
    }

    flash::Options options;
    std::vector<flash::LoadFile> files;
    // Atomic because the work is handed a pointer to it and may see it change while running.
    // Setting it before run() gives a stop at the earliest point.
    std::atomic<bool> stop{false};
};

TEST_F(UnitWork, WriteFirmwareAndCalibrationOnA128KiBPart) {
    sim::Instrument& inst = bench(0x420);
    const Bytes fw = firmware(3000);
    const Bytes cal = calibration(1030);
    const Outcome o = run(Command::Write, {save("fw", fw), save("cal", cal)});
    ASSERT_TRUE(o.record.ok) << o.record.error;

    const Bytes flash = inst.flash();
    Bytes want(0x20000, 0xFF);
    const Bytes image = stamped(fw);
    std::copy(image.begin(), image.end(), want.begin());
    std::copy(cal.begin(), cal.end(), want.begin() + 0x1F000);
    want[0x1F000 + 1030] = 0xFF;  // the filler up to a multiple of 4
    EXPECT_TRUE(flash == want);

    // One erase frame with the whole list of pages.
    const auto erases = commands(inst, 0x43);
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0].pages, (std::vector<std::uint32_t>{0, 1, 2, 124, 125}));
    EXPECT_EQ(commands(inst, 0x31).size(), 12u + 5u);

    const flash::RunRecord& r = o.record;
    EXPECT_EQ(r.product, 0x420u);
    EXPECT_EQ(r.bootloaderVersion, 0x22);
    // The images' bytes: the filler word's and the kept page's are not theirs.
    EXPECT_EQ(r.bytesWritten, 3000u + 1030u);
    EXPECT_EQ(r.erase, "pages");
    EXPECT_EQ(r.verify, "passed");
    ASSERT_EQ(r.sha256.size(), 2u);
    EXPECT_EQ(r.sha256[0], flash::sha256Hex(image.data(), image.size()));
    // Reset into the program, which greets with the stamped serial number.
    EXPECT_EQ(inst.cpuState(), sim::CpuState::Program);
}

// This part takes the erase command 0x44 in place of 0x43. The image fills all 64 KiB, so the list
// must name each page: 0x10000 / 1024 = 64.
TEST_F(UnitWork, ExtendedEraseOnThe0x440) {
    sim::Instrument& inst = bench(0x440);
    const Bytes fw = firmware(0x10000);  // the whole flash
    const Outcome o = run(Command::Write, {save("fw440", fw)});
    ASSERT_TRUE(o.record.ok) << o.record.error;
    EXPECT_TRUE(inst.flash() == stamped(fw));
    const auto erases = commands(inst, 0x44);
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(erases[0].pages.size(), 64u);
}

// Each fault spoils one exchange of the write; the block is tried again and
// the flash ends up right.
TEST_F(UnitWork, SpoiltBlocksAreWrittenAgain) {
    struct Case {
        std::string fault;
        std::string what;
    };
    // The byte offsets hold only for this exact exchange. Another image size changes the erase
    // list and the number of blocks, and any command added before the write shifts what follows,
    // so they must then be counted afresh. For offset 95: eight blocks with three acknowledges
    // each bring 47 to 71, three more acknowledges open the first read-back, and 95 falls among
    // its 256 data bytes.
    const Case cases[] = {
        {"fault=nack:0x31:3", "NACK of the third Write Memory command"},
        // The host's bytes: sync 1, Get 2, Get ID 2, Read Memory of the
        // unique ID 2+5+2, Read Memory probe 2+5+2, Erase 2 + 5, then per
        // block 2 + 5 + 258: byte 509 is inside the second block's data, so
        // its checksum fails.
        {"fault=corrupt-tx:509", "a data byte garbled on its way to the processor"},
        // The host's receive side: two pin samples, the answers to the
        // synchronisation, Get, Get ID, the unique ID (3 + 12), the probe
        // and the erase make 47 bytes; 52 is the second block's address
        // acknowledge.
        {"fault=corrupt-rx:52", "a garbled acknowledge"},
        {"fault=corrupt-rx:95", "a byte of the read-back garbled"},
    };
    for (const Case& c : cases) {
        // Each case configures the driver anew, so flash contents and faults do not carry over
        // from the case before.
        sim::Instrument& inst = bench(0x420, {c.fault});
        // Whole pages: no page to keep is read ahead of the erase.
        const Bytes fw = firmware(2048);
        const Outcome o = run(Command::Write, {save("retry", fw)});
        // EXPECT rather than ASSERT, so that one failing case does not keep the remaining ones
        // from running.
        EXPECT_TRUE(o.record.ok) << c.what << ": " << o.record.error;
        Bytes want(0x20000, 0xFF);
        const Bytes image = stamped(fw);
        std::copy(image.begin(), image.end(), want.begin());
        EXPECT_TRUE(inst.flash() == want) << c.what;
        EXPECT_EQ(o.record.verify, "passed") << c.what;
    }
}

TEST_F(UnitWork, ABlockRefusedEveryTimeFailsTheUnitInItsBootloader) {
    sim::Instrument& inst = bench(0x420, {"fault=nack:0x31"});
    const Outcome o = run(Command::Write, {save("refused", firmware(600))});
    EXPECT_FALSE(o.record.ok);
    EXPECT_EQ(o.record.error, "block at 0x8000100 failed 4 times: NACK to Write Memory");
    EXPECT_EQ(o.record.verify, "not-done");
    EXPECT_EQ(commands(inst, 0x31).size(), 4u);
    // Never started on a partial image.
    EXPECT_EQ(inst.cpuState(), sim::CpuState::Bootloader);
}

TEST_F(UnitWork, ReadoutProtectionIsReportedAndNothingIsErased) {
    sim::Instrument& inst = bench(0x420);
    inst.loadFlash(0, firmware(400));
    {
        // Readout protection set through the bootloader, as a bench would.
        flash::D2xxPort port;
        ASSERT_EQ(port.open(kSerial, flash::Port::OpenBy::Serial), FT_OK);
        flash::SystemClock clock;
        flash::Bootloader boot(port, clock);
        flash::BitBangReset reset(port, port, clock);
        ASSERT_TRUE(flash::setUpForBootloader(port).ok() && reset.intoLoader(10).ok() &&
                    boot.synchronise().ok());
        const std::uint8_t frame[2] = {0x82, 0x7D};
        std::uint32_t n = 0;
        ASSERT_EQ(port.write(frame, 2, &n), FT_OK);
        std::uint8_t acks[2] = {};
        port.setTimeouts(500, 500);
        port.read(acks, 2, &n);
        port.close();
        ASSERT_TRUE(inst.readoutProtected());
    }
    const Bytes before = inst.flash();
    Outcome o = run(Command::Info);
    ASSERT_TRUE(o.record.ok) << o.record.error;
    EXPECT_EQ(o.details,
              "bootloader=0x22 product=0x420 flash=131072 page=1024 readout-protection=on");
    o = run(Command::Write, {save("rdp", firmware(600))});
    EXPECT_FALSE(o.record.ok);
    EXPECT_EQ(o.record.error, "readout protection is on; the flash cannot be read or written");
    EXPECT_EQ(o.record.erase, "none");
    EXPECT_TRUE(inst.flash() == before);
}

TEST_F(UnitWork, InfoOfAnUnprotectedPart) {
    bench(0x418);
    const Outcome o = run(Command::Info);
    ASSERT_TRUE(o.record.ok) << o.record.error;
    EXPECT_EQ(o.details,
              "bootloader=0x22 product=0x418 flash=131072 page=2048 readout-protection=off");
}

TEST_F(UnitWork, RefusedProductNamesItself) {
    sim::Instrument& inst = bench(0x412);
    const Outcome o = run(Command::Write, {save("low", firmware(600))});
    EXPECT_FALSE(o.record.ok);
    EXPECT_EQ(o.record.error, "Can't program low density devices. (0x412)");
    EXPECT_TRUE(commands(inst, 0x43).empty());
}

// The flag is up before the work starts, yet the unit still ends in its bootloader with no Write
// Memory sent, which is why the message counts 0 of 600 bytes.
TEST_F(UnitWork, StopBeforeTheFirstBlockLeavesTheUnitInItsBootloader) {
    sim::Instrument& inst = bench(0x420);
    stop = true;
    const Outcome o = run(Command::Write, {save("stop", firmware(600))});
    EXPECT_FALSE(o.record.ok);
    EXPECT_EQ(o.record.error,
              "stopped by Ctrl-C after 0 of 600 bytes; the unit is left in its bootloader");
    EXPECT_EQ(o.record.verify, "not-done");
    EXPECT_TRUE(commands(inst, 0x31).empty());
    EXPECT_EQ(inst.cpuState(), sim::CpuState::Bootloader);
}

TEST_F(UnitWork, ReadAndBackUpCalibration) {
    sim::Instrument& inst = bench(0x420);
    Bytes cells(0x20000);
    // Eight neighbouring bytes share a value, which then goes up by one and wraps at 256: offsets
    // 0x100 to 0x107 hold 0x20.
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<std::uint8_t>(i >> 3);
    std::memcpy(cells.data() + 0x1F000, "PCAL", 4);
    inst.loadFlash(0, cells);
    const std::string whole = "scratch-e2e-read.bin";
    Outcome o = run(Command::Read, {whole}, whole);
    ASSERT_TRUE(o.record.ok) << o.record.error;
    EXPECT_TRUE(load(whole) == cells);
    // For a read, this field counts the bytes read from the flash.
    EXPECT_EQ(o.record.bytesWritten, 0x20000u);
    EXPECT_EQ(o.record.sha256[0], flash::sha256Hex(cells.data(), cells.size()));

    const std::string cal = "scratch-e2e-cal.bin";
    // Removes what an earlier test run left, so that the comparison below cannot pass on an old
    // file.
    std::remove(cal.c_str());
    o = run(Command::BackupCalibration, {cal}, cal);
    ASSERT_TRUE(o.record.ok) << o.record.error;
    // The backup is 0x800 = 2048 bytes long, two pages of this part, and not the whole 4 KiB up to
    // the end of the flash.
    EXPECT_TRUE(load(cal) == Bytes(cells.begin() + 0x1F000, cells.begin() + 0x1F800));

    const std::string part = "scratch-e2e-part.bin";
    options.hasAddress = options.hasLength = true;
    // An absolute address: less the flash base 0x08000000 it is offset 0x100, where the expected
    // bytes begin. Address and length stay set for the next run too.
    options.address = 0x08000100;
    options.length = 300;
    o = run(Command::Read, {part}, part);
    ASSERT_TRUE(o.record.ok) << o.record.error;
    EXPECT_TRUE(load(part) == Bytes(cells.begin() + 0x100, cells.begin() + 0x100 + 300));

    // 0x1FF00 is 130816, and 300 more makes 131116, which is 44 past the 131072 bytes of flash.
    options.address = 0x1FF00;  // an offset this time; 300 bytes reach past the end
    o = run(Command::Read, {part}, part);
    EXPECT_EQ(o.record.error, "the range reaches past the end of the flash (131072 bytes)");
}

TEST_F(UnitWork, NoCalibrationToBackUpOnA64KiBPart) {
    bench(0x410);
    const std::string cal = "scratch-e2e-cal64.bin";
    const Outcome o = run(Command::BackupCalibration, {cal}, cal);
    EXPECT_EQ(o.record.error, "no calibration on this part: product 0x410 has 64 KiB of flash");
}

// The file on disk is unstamped and the flash holds the stamped image, so the first run passes
// only if the work stamps the file's contents before comparing.
TEST_F(UnitWork, VerifyComparesWithTheStampedImage) {
    sim::Instrument& inst = bench(0x420);
    const Bytes fw = firmware(2000);
    const std::string path = save("verify", fw);
    inst.loadFlash(0, stamped(fw));
    Outcome o = run(Command::Verify, {path});
    EXPECT_TRUE(o.record.ok) << o.record.error;
    EXPECT_EQ(o.record.verify, "passed");

    Bytes spoilt = stamped(fw);
    // One flipped bit is enough. Offset 1234 is 0x4d2, which the error reports as the address
    // 0x80004d2.
    spoilt[1234] ^= 0x01;
    inst.loadFlash(0, spoilt);
    o = run(Command::Verify, {path});
    EXPECT_FALSE(o.record.ok);
    EXPECT_EQ(o.record.verify, "failed");
    EXPECT_EQ(o.record.error, "verify failed: " + path + " differs at 0x80004d2");
    EXPECT_EQ(inst.cpuState(), sim::CpuState::Bootloader);
}

TEST_F(UnitWork, EraseKeepsTheCalibrationUnlessMass) {
    sim::Instrument& inst = bench(0x420);
    // All zeros, so each erased byte stands out as 0xFF. The last 4 KiB hold no "PCAL" here and
    // are still kept: the erase goes by position, not by content.
    inst.loadFlash(0, Bytes(0x20000, 0x00));
    Outcome o = run(Command::Erase);
    ASSERT_TRUE(o.record.ok) << o.record.error;
    Bytes flash = inst.flash();
    EXPECT_TRUE(Bytes(flash.begin(), flash.begin() + 0x1F000) == Bytes(0x1F000, 0xFF));
    EXPECT_TRUE(Bytes(flash.begin() + 0x1F000, flash.end()) == Bytes(0x1000, 0x00));
    // One command covers all 124 pages below 0x1F000. It is counted before the second run can add
    // to the log.
    EXPECT_EQ(commands(inst, 0x43).size(), 1u);

    options.massErase = true;
    o = run(Command::Erase);
    ASSERT_TRUE(o.record.ok) << o.record.error;
    EXPECT_EQ(o.record.erase, "mass");
    EXPECT_TRUE(inst.flash() == Bytes(0x20000, 0xFF));
}

// The fault has to strike after the first block is written and before the last, since the count of
// bytes must lie strictly between 0 and 4000. A different image size may call for another fault
// value.
TEST_F(UnitWork, ConverterGoneInTheMiddleOfAWrite) {
    sim::Instrument& inst = bench(0x420, {"fault=gone:2000"});
    const Outcome o = run(Command::Write, {save("gone", firmware(4000))});
    EXPECT_FALSE(o.record.ok);
    // rfind with position 0 tests for a prefix, so the rest of the message may vary with the step
    // that was interrupted.
    EXPECT_EQ(o.record.error.rfind("the converter is gone", 0), 0u) << o.record.error;
    EXPECT_GT(o.record.bytesWritten, 0u);
    EXPECT_LT(o.record.bytesWritten, 4000u);
    EXPECT_EQ(o.record.verify, "not-done");
    (void)inst;
}

// The host's bytes as the gone fault counts them, and where each Write
// Memory's data frame lies among them.
class CountingPort : public flash::D2xxPort {
  public:
    struct WriteMemory {
        std::uint32_t address = 0;
        std::uint64_t commandAt = 0;  // bytes written before its command
        std::uint64_t dataEnd = 0;    // bytes written once its data frame is out
    };

    FT_STATUS write(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* done) override {
        const FT_STATUS status = D2xxPort::write(bytes, count, done);
        calls_.push_back({total_, Bytes(bytes, bytes + *done)});
        total_ += *done;
        return status;
    }

    // Command (0x31 0xCE), address (four bytes and their XOR), data frame.
    std::vector<WriteMemory> writeMemories() const {
        std::vector<WriteMemory> found;
        for (std::size_t i = 0; i + 2 < calls_.size(); ++i) {
            if (calls_[i].second != Bytes{0x31, 0xCE} || calls_[i + 1].second.size() != 5)
                continue;
            const Bytes& a = calls_[i + 1].second;
            const std::uint32_t address = std::uint32_t{a[0]} << 24 | a[1] << 16 | a[2] << 8 | a[3];
            found.push_back({address, calls_[i].first,
                             calls_[i + 2].first + calls_[i + 2].second.size()});
        }
        return found;
    }

  private:
    std::uint64_t total_ = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> calls_;
};

// A write broken off anywhere inside the first page leaves either the whole
// image or an erased first block (no stack pointer, no reset vector), so
// that the unit starts no program at its next power-up. The breaks: before
// each of the page's blocks, in the middle of its data frame, one byte
// short of it, and as it lands.
TEST_F(UnitWork, ABreakInsideTheFirstPageNeverLeavesABootableHalfImage) {
    const Bytes fw = firmware(5001);
    const Bytes cal = calibration(1001);
    const std::vector<std::string> paths{save("sweep-fw", fw), save("sweep-cal", cal)};
    // An old program in the flash: a bootable image that the erase removes.
    testimage::Layout oldLayout;
    oldLayout.size = 7000;
    oldLayout.step = 5;
    oldLayout.base = 1;
    const Bytes old = testimage::programImage(oldLayout);

    std::vector<std::uint64_t> breaks;
    Bytes whole;
    {
        sim::Instrument& inst = bench(0x420);
        inst.loadFlash(0, old);
        CountingPort port;
        const Outcome o = runOn(port, Command::Write, paths);
        ASSERT_TRUE(o.record.ok) << o.record.error;
        whole = inst.flash();
        const std::uint32_t pageEnd = stm32::kFlashBase + inst.product().pageSize;
        for (const CountingPort::WriteMemory& w : port.writeMemories()) {
            if (w.address < stm32::kFlashBase || w.address >= pageEnd)
                continue;
            breaks.insert(breaks.end(), {w.commandAt + 1, (w.commandAt + w.dataEnd) / 2,
                                         w.dataEnd - 1, w.dataEnd});
        }
        // The page's blocks are written after every other page's.
        const std::vector<CountingPort::WriteMemory> all = port.writeMemories();
        ASSERT_GE(all.size(), 4u);
        EXPECT_EQ(all[all.size() - 1].address, stm32::kFlashBase);
        EXPECT_EQ(all[all.size() - 4].address, stm32::kFlashBase + 0x100);
        // And one in the read-back, when the last block is in.
        breaks.push_back(all.back().dataEnd + 20);
    }
    ASSERT_EQ(breaks.size(), 4u * 4u + 1);
    int halted = 0;
    for (std::uint64_t n : breaks) {
        sim::Instrument& inst = bench(0x420, {"fault=gone:" + std::to_string(n)});
        inst.loadFlash(0, old);
        const Outcome o = run(Command::Write, paths);
        EXPECT_FALSE(o.record.ok) << "gone after " << n;
        const Bytes flash = inst.flash();
        const bool isWhole = flash == whole;
        const bool firstBlockErased =
            std::all_of(flash.begin(), flash.begin() + 0x100, [](std::uint8_t b) { return b == 0xFF; });
        EXPECT_TRUE(isWhole || firstBlockErased) << "gone after " << n << " bytes";
        // Power comes back: the processor starts the image or nothing.
        inst.plug();
        EXPECT_EQ(inst.cpuState(), isWhole ? sim::CpuState::Program : sim::CpuState::Halted)
            << "gone after " << n << " bytes";
        halted += inst.cpuState() == sim::CpuState::Halted;
    }
    // Only the break in the read-back leaves the whole image.
    EXPECT_EQ(halted, static_cast<int>(breaks.size()) - 1);
}

}  // namespace
