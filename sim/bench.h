// A bench: the simulated converters of one Config, each an Instrument with
// its board, made by one function for every front (the D2XX library, the
// simulated libusb). The bench also carries the plugging of units while a
// program runs: the schedule of the Config (plug=K@MS, unplug=K@MS) runs on
// each unit's own time line; a control file (control=PATH) is polled every
// 20 ms of real time for appended lines "plug K", "unplug K" and
// "replug K"; in-process tests call plug(), unplug() and attached().
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instrument.h"

namespace sim {

// The control file's text as it is appended to, in pieces of any size:
// whole lines, a carriage return before the line feed dropped; a line still
// being written waits for its end.
class ControlLines {
  public:
    void append(const char* bytes, std::size_t n);
    // The next whole line; false when none has ended yet.
    bool next(std::string* line);

  private:
    std::string pending_;
    std::size_t at_ = 0;  // pending_ before at_ has been given out
};

enum class ControlVerb { Plug, Unplug, Replug };

// "plug K", "unplug K" or "replug K" with K a unit from 1 to units; false
// for any other line.
bool parseControlLine(const std::string& line, int units, ControlVerb* verb, int* k);

class Bench {
  public:
    // Null with the reason in *error when a unit cannot be made.
    static std::unique_ptr<Bench> create(const Config& config, std::string* error);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    int size() const { return static_cast<int>(units_.size()); }
    Instrument* instrument(int index) const;  // from 0; null past the end

    // Unit k (from 1, as in SIM4180) leaves the device list now, or comes
    // back with a power-up; false when there is no unit k.
    bool plug(int k);
    bool unplug(int k);
    // Unplugged now, back kReplugRealMs of real time later.
    bool replug(int k);
    bool attached(int k);

    // How long a replug keeps the unit away: as long as a quick hand takes,
    // and longer than a program's poll of the device list (a station polls
    // every 250 ms), which would otherwise never see it leave. Real time,
    // as the control file is read in: speed does not shorten it.
    static constexpr std::uint64_t kReplugRealMs = 1000;

  private:
    Bench() = default;
    void pollControl();
    // One line of the control file; false when it is not one.
    bool apply(const std::string& line);

    std::vector<std::unique_ptr<Instrument>> units_;
    std::string controlPath_;
    std::thread poller_;
    std::mutex stopLock_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
};

}  // namespace sim
