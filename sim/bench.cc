/*
 * Builds one instrument per unit of a Config and lets in-process callers or a control file plug
 * them in and out by number. When a control path is set, create() starts a thread in
 * pollControl(), which feeds the file's new bytes to ControlLines and passes each non-empty line
 * to apply(). That parses the line and calls the same plug(), unplug() and replug() that direct
 * callers use. These three count units from 1, while instrument() counts from 0.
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
        // Started last, because the thread reads units_ and controlPath_ without a lock. Its bare
        // pointer stays valid because the destructor joins the thread before any member is
        // destroyed.
        bench->poller_ = std::thread([b = bench.get()] { b->pollControl(); });
    }
    return bench;
}

Bench::~Bench() {
    if (poller_.joinable()) {
        {
            // Set under the lock so that the poller cannot test the flag, miss the notification
            // and then sleep its whole interval.
            std::lock_guard<std::mutex> guard(stopLock_);
            stopping_ = true;
        }
        stopCv_.notify_all();
        poller_.join();
    }
}

Instrument* Bench::instrument(int index) const {
    return index >= 0 && index < size() ? units_[static_cast<std::size_t>(index)].get() : nullptr;
}

bool Bench::plug(int k) {
    // A k of 0 becomes index -1, which instrument() answers with null, so it is refused like a
    // number past the end.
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
    // At speed 10 the unit stays away for 10000 simulated ms, which is 1000 ms of real time.
    inst->plugAtMs(inst->nowUs() / 1000 + static_cast<std::uint64_t>(away), true);
    return true;
}

bool Bench::attached(int k) {
    Instrument* inst = instrument(k - 1);
    return inst != nullptr && inst->attached();
}

void ControlLines::append(const char* bytes, std::size_t n) {
    pending_.append(bytes, n);
}

bool ControlLines::next(std::string* line) {
    // With "plug 1\nunpl" pending, the first call gives "plug 1" and moves at_ to 7; the second
    // finds no line feed, drops those 7 characters and keeps "unpl" for the next append.
    const std::size_t end = pending_.find('\n', at_);
    if (end == std::string::npos) {
        pending_.erase(0, at_);
        at_ = 0;
        return false;
    }
    line->assign(pending_, at_, end - at_);
    at_ = end + 1;
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return true;
}

bool parseControlLine(const std::string& line, int units, ControlVerb* verb, int* k) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
        return false;
    const std::string word = line.substr(0, space);
    const std::string number = line.substr(space + 1);
    char* end = nullptr;
    const long n = std::strtol(number.c_str(), &end, 10);
    // The number ends the line: a zero byte inside it ends no line.
    if (number.empty() || end != number.c_str() + number.size() || n < 1 || n > units)
        return false;
    if (word == "plug")
        *verb = ControlVerb::Plug;
    else if (word == "unplug")
        *verb = ControlVerb::Unplug;
    else if (word == "replug")
        *verb = ControlVerb::Replug;
    else
        return false;
    *k = static_cast<int>(n);
    return true;
}

bool Bench::apply(const std::string& line) {
    ControlVerb verb = ControlVerb::Plug;
    int k = 0;
    if (!parseControlLine(line, size(), &verb, &k))
        return false;
    switch (verb) {
        case ControlVerb::Plug:
            return plug(k);
        case ControlVerb::Unplug:
            return unplug(k);
        case ControlVerb::Replug:
            return replug(k);
    }
    return false;
}

// Reads what was appended since the last look, a whole line at a time; a
// line still being written waits for its end.
void Bench::pollControl() {
    // Starts at 0, so lines already in the file when the bench is made are carried out too.
    long offset = 0;
    ControlLines lines;
    std::unique_lock<std::mutex> lock(stopLock_);
    while (!stopping_) {
        // Released during file reading and plugging, so that the destructor can set stopping_
        // without waiting for either.
        lock.unlock();
        if (std::FILE* f = std::fopen(controlPath_.c_str(), "rb")) {
            if (std::fseek(f, offset, SEEK_SET) == 0) {
                char buffer[512];
                std::size_t n = 0;
                while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
                    lines.append(buffer, n);
                    offset += static_cast<long>(n);
                }
            }
            std::fclose(f);
        }
        std::string line;
        while (lines.next(&line)) {
            if (!line.empty() && !apply(line)) {
                std::fprintf(stderr,
                             "SIM4180: control file %s: '%s' is not plug K, unplug K or "
                             "replug K with K a unit from 1 to %d; ignored\n",
                             controlPath_.c_str(), line.c_str(), size());
            }
        }
        lock.lock();
        stopCv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_; });
    }
}

}  // namespace sim
