/*
 * Builds the simulated units of a Config and plugs or unplugs them on request. Direct calls and
 * control-file lines end in the same plug, unplug and replug methods, the lines arriving through
 * pollControl and apply on a background thread. That thread exists only when a control path is
 * set, and the destructor joins it before the units go away.
 */
#include "bench.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "settings.h"

namespace sim {

std::unique_ptr<Bench> Bench::create(const Config& config, std::string* error) {
    std::vector<Config> units;
    if (!benchUnits(config, &units, error))
        return nullptr;
    std::unique_ptr<Bench> bench(new Bench());
    for (const Config& unit : units) {
        std::unique_ptr<Instrument> inst = Instrument::create(unit, error);
        // The units made so far are freed with the bench.
        if (inst == nullptr)
            return nullptr;
        bench->units_.push_back(std::move(inst));
    }
    if (!config.controlPath.empty()) {
        // A missing file is made empty, so that a test can append to it.
        std::FILE* f = std::fopen(config.controlPath.c_str(), "ab");
        if (f == nullptr) {
            *error = "cannot open the control file " + config.controlPath;
            return nullptr;
        }
        std::fclose(f);
        bench->controlPath_ = config.controlPath;
        // Started last, because the poller reads units_ and controlPath_ without a lock. The raw
        // pointer stays valid when the unique_ptr is moved, as the Bench itself keeps its address.
        bench->poller_ = std::thread([b = bench.get()] { b->pollControl(); });
    }
    return bench;
}

Bench::~Bench() {
    if (poller_.joinable()) {
        {
            // Set under the lock, so that the change cannot fall between the poller's check and
            // its wait, where the notification would be lost.
            std::lock_guard<std::mutex> guard(stopLock_);
            stopping_ = true;
        }
        stopCv_.notify_all();
        poller_.join();
    }
}

Instrument* Bench::instrument(int index) const {
    // A unit number of 0 arrives here as -1 and gives null, like one past the end.
    return index >= 0 && index < size() ? units_[static_cast<std::size_t>(index)].get() : nullptr;
}

bool Bench::plug(int k) {
    Instrument* inst = instrument(k - 1);
    if (inst != nullptr)
        inst->plug();
    return inst != nullptr;
}

bool Bench::unplug(int k) {
    Instrument* inst = instrument(k - 1);
    if (inst != nullptr)
        inst->unplug();
    return inst != nullptr;
}

bool Bench::replug(int k) {
    Instrument* inst = instrument(k - 1);
    if (inst == nullptr)
        return false;
    inst->unplug();
    // Simulated time runs speed times as fast as real time.
    const double away = static_cast<double>(kReplugRealMs) * inst->config().speed;
    // At speed 10 the 1000 ms of real time become 10000 simulated ms, added to the unit's own
    // clock, which nowUs gives in microseconds.
    inst->plugAtMs(inst->nowUs() / 1000 + static_cast<std::uint64_t>(away), true);
    return true;
}

bool Bench::attached(int k) {
    Instrument* inst = instrument(k - 1);
    return inst != nullptr && inst->attached();
}

bool Bench::apply(const std::string& line) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
        return false;
    const std::string verb = line.substr(0, space);
    const std::string number = line.substr(space + 1);
    char* end = nullptr;
    const long k = std::strtol(number.c_str(), &end, 10);
    // "plug 2" passes with k = 2; "plug 2x" fails because end stops at the x. The range check
    // comes before the casts to int below.
    if (number.empty() || *end != '\0' || k < 1 || k > size())
        return false;
    if (verb == "plug")
        return plug(static_cast<int>(k));
    if (verb == "unplug")
        return unplug(static_cast<int>(k));
    if (verb == "replug")
        return replug(static_cast<int>(k));
    return false;
}

// Reads what was appended since the last look, a whole line at a time; a
// line still being written waits for its end.
void Bench::pollControl() {
    // Starting at 0 means that lines already in the file when the bench is made are carried out
    // too.
    long offset = 0;
    std::string pending;
    std::unique_lock<std::mutex> lock(stopLock_);
    while (!stopping_) {
        // stopLock_ guards only stopping_; releasing it during file work and commands lets the
        // destructor set the flag without waiting for them.
        lock.unlock();
        // Opened anew each round; if that fails, offset and pending stay as they are and the next
        // round tries again.
        if (std::FILE* f = std::fopen(controlPath_.c_str(), "rb")) {
            if (std::fseek(f, offset, SEEK_SET) == 0) {
                char buffer[512];
                std::size_t n = 0;
                while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                    pending.append(buffer, n);
                    // With "plug 1", a line feed and "unpl" in the file, offset becomes 11, the
                    // first line runs and "unpl" stays in pending until its rest arrives.
                    offset += static_cast<long>(n);
                }
            }
            std::fclose(f);
        }
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty() && !apply(line)) {
                std::fprintf(stderr,
                             "SIM4180: control file %s: '%s' is not plug K, unplug K or "
                             "replug K with K a unit from 1 to %d; ignored\n",
                             controlPath_.c_str(), line.c_str(), size());
            }
        }
        lock.lock();
        // The predicate ends the wait at once when stopping_ is set, and a spurious wake-up does
        // not shorten the pause.
        stopCv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; });
    }
}

}  // namespace sim
