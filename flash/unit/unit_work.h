// One unit's whole operation, from opening its converter to the reset that
// follows success, over the port and clock it is given: it runs on a thread
// of its own with its own port, buffers and errors, and reports through the
// shared progress display.
//
// UnitWork has one method per command (info, write, verify, read,
// backupCalibration, erase); each runs after connect() has reset the unit
// into its bootloader and identified the part, and every command that moves
// flash contents goes through one block walker (256-byte blocks, the stop
// check before each, the progress after each).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "flash/identity/identity.h"
#include "flash/image/load_files.h"
#include "flash/image/write_plan.h"
#include "flash/link/bootloader.h"
#include "flash/link/clock.h"
#include "flash/link/converters.h"
#include "flash/link/port.h"
#include "flash/link/reset.h"
#include "flash/link/unit_link.h"
#include "flash/output/progress.h"
#include "flash/output/run_record.h"
#include "flash/unit/unit_job.h"
#include "ft232r/ft232r_eeprom.h"
#include "stm32/stm32.h"

namespace flash {

struct Work {
    const UnitJob* job;
    const std::vector<LoadFile>* files;  // write, verify
    const std::atomic<bool>* stop;       // Ctrl-C: stop at the next block boundary
    Progress* progress;
    // The identity checks' knowledge (null: none made), and name's serial
    // for each unit, in unit order.
    const IdentityBook* book = nullptr;
    const std::vector<std::string>* newSerials = nullptr;
    // name's serials where newSerials names none for the unit.
    SerialSource* serials = nullptr;
    // What asked for the stop ("Ctrl-C", "SIGTERM"); null: Ctrl-C.
    const std::atomic<const char*>* stopCause = nullptr;
};

// The converter's EEPROM as identity shows it.
struct ConverterFacts {
    bool read = false;  // the words could be read
    bool blank = false;
    bool checksumGood = false;
    std::string problem;  // why the image is not valid
    std::string description;
    std::string serial;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
};

struct Outcome {
    RunRecord record;
    std::string details;  // info: what was learned, as key=value words
    ConverterFacts eeprom;  // identity
    bool eepromWritten = false;  // name, restore: the EEPROM's write began
    // info: what the bootloader showed, for --json.
    bool readoutProtection = false;
    std::string notProgrammable;  // why this program does not write the part; empty: it does
};

class UnitWork {
  public:
    // outPath: where read and backup-calibration write. The link is closed;
    // run() opens it by the unit's serial number and closes it again.
    UnitWork(const Unit& unit, std::size_t index, const std::string& outPath, const Work& work,
             ByteLink& link, Clock& clock, ResetStrategy& reset);

    Outcome run();

  private:
    // A stretch of flash that a command walks block by block: `want` holds
    // what belongs there (write, verify), or is null (read).
    struct Region {
        std::uint32_t offset;  // from the start of the flash
        std::uint32_t length;
        const std::uint8_t* want;
    };
    struct Block {
        const Region* region;
        std::uint32_t at;       // in the region
        std::uint32_t n;        // 1 to 256 bytes
        std::uint32_t address;  // in the processor's memory map
        std::uint64_t done;     // bytes of the walk before this block
    };
    using BlockStep = std::function<bool(const Block&)>;
    // Every block of the regions in order; false when a step or the stop
    // request ended the walk (the record says why).
    bool walkBlocks(const std::vector<Region>& regions, const BlockStep& step);

    // False when the unit failed; *programmable false when the part is
    // identified but not one this program writes (info still reports it).
    bool connect(bool* programmable);
    bool command(bool readable, bool programmable);

    bool info(bool readable, bool programmable);
    bool write();
    bool read();
    bool backupCalibration();
    bool erase();
    bool after();

    // This unit's images: checked against its part, stamped, recorded.
    bool prepareImages();
    // The pages the images cover in part, as the unit holds them.
    bool readKeptPages(std::map<std::uint32_t, std::vector<std::uint8_t>>* pages);
    // The pages below the calibration on the parts that keep one, else all.
    std::uint32_t programAreaPages() const;
    // How many of the images' bytes lie in the n bytes from offset.
    std::uint64_t imageBytesIn(std::uint32_t offset, std::uint32_t n) const;
    std::vector<Region> planRegions() const;     // what the write plan writes
    std::vector<Region> segmentRegions() const;  // what the images hold
    std::string whatIsAt(std::uint32_t offset) const;
    bool writeBlock(const Block& b);
    bool verifyBlock(const Block& b, std::uint8_t* cells);
    bool verify(const std::vector<Region>& regions);
    // Read Memory, tried again after a garbled, lost or refused answer (the
    // probe has shown the flash readable, so a NACK is the link's).
    Result readBack(std::uint32_t address, std::uint8_t* out, std::uint32_t n);
    // A block read until two reads agree (Read Memory carries no checksum).
    bool readChecked(std::uint32_t address, std::uint8_t* out, std::uint32_t n);
    // The range into the unit's output file, which is put in place only
    // when whole and when check (if given) accepts the bytes.
    using Accept = std::function<std::string(const std::vector<std::uint8_t>&)>;
    bool readRange(std::uint32_t offset, std::uint32_t length, const Accept& check);

    // ---- identity (identity.cc's checks; the EEPROM through the port)
    bool readUid();
    bool identityAllowed();
    bool readEeprom(ft232r::Image* image);
    bool identity();
    bool name();
    // Writes the serial (and description) into the EEPROM over what it
    // holds, reads it back and checks it; the converter enumerates with it
    // after reenumerate().
    bool programEeprom(const std::string& serial, const std::string& description);
    bool reenumerate();

    bool fail(const std::string& why);
    bool noEeprom();
    bool stopped(std::uint64_t done, std::uint64_t total);

    const Unit& unit_;
    std::size_t index_;
    const std::string outPath_;
    const Work& work_;
    const UnitJob& job_;
    ByteLink& link_;
    Clock& clock_;
    ResetStrategy& reset_;
    Bootloader boot_;
    Outcome out_;
    int version_ = -1;
    std::uint8_t eraseCmd_ = 0;
    unsigned product_ = 0;
    const stm32::Product* part_ = nullptr;
    UnitImages images_;
    WritePlan plan_;
    std::string renamed_;  // the serial programEeprom() wrote
};

// One unit's run on its seams (the board's reset where they name none).
Outcome runUnit(const Unit& unit, std::size_t index, const std::string& outPath, const Work& work,
                UnitSeams& seams);
// On an FT232R converter with the board's reset on its pins.
Outcome runUnit(const Unit& unit, std::size_t index, const std::string& outPath, const Work& work,
                Port& port, Clock& clock);

}  // namespace flash
