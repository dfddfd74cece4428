// 4180flash station: every converter that is plugged in is programmed at
// once on a slot of its own, its result kept until it is unplugged.
//
// The station is a poll loop over two seams, so that tests run many slots in
// one process on virtual clocks: the device list (which converters are
// attached now) and the per-unit seams (a port and a clock for each unit
// that arrives). Each unit runs the write flow of the write command
// (its identity checks, UnitWork, then the ledger and the record as
// execute() does them) on a thread of its own and reports to the board (station_board.h). With
// --name-pattern a converter with the chip's factory identity is first
// named as the name command names it (its serial chosen as name chooses,
// its EEPROM written, the port cycled), then written under its new serial.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flash/identity/identity_book.h"
#include "flash/image/load_files.h"
#include "flash/ledger/ledger.h"
#include "flash/link/clock.h"
#include "flash/link/converters.h"
#include "flash/output/record_file.h"
#include "flash/station/station_board.h"
#include "flash/unit/exit_status.h"
#include "flash/unit/unit_job.h"
#include "flash/unit/unit_work.h"

namespace flash {

// The converters attached now.
class DeviceList {
  public:
    virtual ~DeviceList() = default;
    // False with the driver's complaint when the list cannot be had.
    virtual bool list(std::vector<Converter>* converters, std::string* error) = 0;
};

// The driver's own list (listConverters). It opens no converter: the D2XX
// driver and the libftdi1 backend both tell a converter held elsewhere by
// its flags, so a station never disturbs another program's converter.
class DriverDeviceList : public DeviceList {
  public:
    bool list(std::vector<Converter>* converters, std::string* error) override;
};

// What the station does: each arrival's write job, the naming of
// factory-fresh converters before it, and how many at once and in all.
struct StationJob {
    UnitJob write;
    std::string namePattern;  // empty: a factory-fresh converter is refused, not named
    std::uint32_t slots = 16;
    std::uint32_t maxUnits = 0;  // 0: no end
};

// The port and clock for a unit that arrived, on slot `slot`.
using MakeSlotSeams = std::function<UnitSeams(const Unit& unit, std::size_t slot)>;

// The station's poll period: a few polls a second.
constexpr std::uint32_t kStationPollMs = 250;

class Station {
  public:
    struct Config {
        StationJob job;
        const std::vector<LoadFile>* files = nullptr;  // what each arrival is written with
        Ledger* ledger = nullptr;                      // null: none
        std::string recordPath;  // the record file, whose runs the identity checks read
        DeviceList* devices = nullptr;
        MakeSlotSeams seams;
        RecordFile* records = nullptr;
        StationBoard* board = nullptr;
        Clock* clock = nullptr;      // the station's own: polls and units per hour
        // Ctrl-C and SIGTERM as counted by the program's handler (may be null).
        const std::atomic<int>* interrupts = nullptr;
    };

    explicit Station(const Config& config);
    ~Station();  // joins every unit's thread
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // One pass: the list read, the units that left freed, the new ones
    // started on free slots. False once the station has ended (drained, or
    // --max-units reached and every unit done).
    bool poll();
    // poll() every kStationPollMs on the station's clock until it ends;
    // returns the exit status.
    int run();

    // Ctrl-C and SIGTERM: the first lets the units in progress finish and
    // takes no new ones, the second stops them at their next block boundary.
    void interrupt();

    // Every unit's thread ended (for tests, which then look at the board).
    bool idle();
    int exitStatus() const;

  private:
    struct Slot {
        std::string serial;  // the converter in the slot (under mutex_); empty: free
        // Its other serial (under mutex_): the one it is being named with,
        // then the one it had. A list read before the naming ended shows
        // the old one; the slot's converter under either.
        std::string other;
        std::atomic<bool> running{false};
        std::thread thread;
        Unit unit;
    };

    void start(std::size_t slot, const Converter& c);
    void work(std::size_t slot);
    // --name-pattern: the naming's run; when it succeeded, *unit is the
    // converter under its new serial.
    Outcome name(std::size_t slot, UnitSeams& seams, Unit* unit);
    // The record and the ledger line, and the serial seen from then on.
    bool record(RunRecord& r);
    bool holds(std::size_t slot, const std::string& serial);  // (mutex_ held)
    std::string serialOf(std::size_t slot);

    Config cfg_;
    const UnitJob writeJob_;  // each arrival's
    std::atomic<bool> stopUnits_{false};
    const Work work_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<int> interrupts_{0};
    std::uint32_t started_ = 0;
    std::atomic<bool> anyFailed_{false};
    bool listFailed_ = false;
    bool serialLessTold_ = false;  // while one without a serial stays attached

    // What write's identity checks and name's serials go by (the
    // converters now attached, the record file's runs and this station's,
    // the ledger), under bookMutex_; the naming's job.
    const UnitJob nameJob_;
    std::mutex bookMutex_;
    IdentityBook book_;
    NameSerials nameSerials_;  // asks book_ under bookMutex_, the ledger outside it
};

}  // namespace flash
