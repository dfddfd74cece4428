// The station's throughput with N slots against N times one unit's, in real
// time: simulated converters (sim::Instrument at a chosen speed) plugged in
// staggered over one unit's write time, each replaced by a fresh one as soon
// as its result shows (the operator's hands take no time), through the
// station's own poll loop, threads, records and board. Also the process's
// CPU time per unit and its peak RSS (the simulated instruments run in the
// same process: an upper bound for the station's own share).
//   station_bench [--speed S] [--rounds R] [N...]   (default: 1 4 16)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flash/cli/run.h"
#include "flash/station/station.h"
#include "sim_port.h"

namespace {

using Steady = std::chrono::steady_clock;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long maxRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Fresh converters, plugged and pulled by the bench's own thread.
class Bench : public flash::DeviceList {
  public:
    Bench(int count, std::uint32_t speed) {
        for (int k = 1; k <= count; ++k) {
            sim::Config c;
            c.serial = "TX" + std::to_string(400000 + k);
            c.speed = speed;
            std::string error;
            units_.push_back(sim::Instrument::create(c, &error));
            if (!units_.back()) {
                std::fprintf(stderr, "station_bench: %s\n", error.c_str());
                std::exit(1);
            }
            plugged_.push_back(false);
        }
    }
    void set(std::size_t i, bool plugged) {
        std::lock_guard<std::mutex> lock(mutex_);
        plugged_[i] = plugged;
    }
    sim::Instrument& unit(const std::string& serial) {
        for (auto& u : units_) {
            if (u->config().serial == serial)
                return *u;
        }
        std::abort();
    }
    const std::string& serial(std::size_t i) const { return units_[i]->config().serial; }
    bool list(std::vector<flash::Converter>* out, std::string*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out->clear();
        for (std::size_t i = 0; i < units_.size(); ++i) {
            if (!plugged_[i])
                continue;
            flash::Converter c;
            c.index = static_cast<unsigned>(out->size());
            c.serial = serial(i);
            c.description = "Terix USB UART";
            out->push_back(c);
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<sim::Instrument>> units_;
    std::vector<bool> plugged_;
};

struct Run {
    double seconds;  // first plug to last result
    double cpuPerUnitMs;
    std::uint64_t failed;
};

// `slots` slots, `rounds` units through each; the first units plugged in
// one after another over `staggerMs`.
Run station(const flash::Plan& base, std::uint32_t slots, int rounds, std::uint32_t speed,
            double staggerMs) {
    const int total = static_cast<int>(slots) * rounds;
    Bench bench(total, speed);
    flash::Plan plan = base;
    plan.options.slots = slots;
    plan.options.maxUnits = static_cast<std::uint32_t>(total);
    flash::RecordFile records;
    std::string error;
    records.open("", &error);
    flash::SystemClock clock;
    std::FILE* sink = std::fopen("/dev/null", "w");
    flash::PlainBoard board(slots, "bench", clock, sink);
    flash::Station::Config config = flash::stationConfig(plan);
    config.devices = &bench;
    config.seams = [&bench](const flash::Unit& unit, std::size_t) {
        sim::Instrument& inst = bench.unit(unit.serial);
        return flash::UnitSeams{std::make_unique<flashtest::SimPort>(inst),
                                std::make_unique<flashtest::SimClock>(inst)};
    };
    config.records = &records;
    config.board = &board;
    config.clock = &clock;
    flash::Station st(config);

    const double cpu0 = cpuSeconds();
    const Steady::time_point t0 = Steady::now();
    // The operator: slot s's first unit at s * stagger / slots, then each
    // unit pulled out as its result shows and the next one put in.
    std::thread hands([&] {
        std::vector<int> next(slots);
        for (std::uint32_t s = 0; s < slots; ++s) {
            std::this_thread::sleep_until(
                t0 + std::chrono::microseconds(static_cast<long>(staggerMs * 1000 * s / slots)));
            bench.set(s, true);
            next[s] = static_cast<int>(s);
        }
        int done = 0;
        while (done < total) {
            const flash::BoardView v = board.snapshot();
            for (std::uint32_t s = 0; s < slots; ++s) {
                if (next[s] < 0)
                    continue;
                const std::string& serial = bench.serial(static_cast<std::size_t>(next[s]));
                bool ended = false;
                for (const flash::Tile& t : v.tiles)
                    ended = ended || (t.serial == serial && (t.state == flash::Tile::State::Passed ||
                                                             t.state == flash::Tile::State::Failed));
                if (!ended)
                    continue;
                bench.set(static_cast<std::size_t>(next[s]), false);
                ++done;
                next[s] += static_cast<int>(slots);
                if (next[s] < total)
                    bench.set(static_cast<std::size_t>(next[s]), true);
                else
                    next[s] = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    st.run();
    hands.join();
    const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    const flash::BoardView v = board.snapshot();
    std::fclose(sink);
    return {seconds, (cpuSeconds() - cpu0) * 1000.0 / total, v.failed};
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t speed = 1;
    int rounds = 3;
    std::vector<std::uint32_t> ns;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--speed") == 0 && i + 1 < argc)
            speed = static_cast<std::uint32_t>(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
            ns.push_back(static_cast<std::uint32_t>(std::atoi(argv[i])));
    }
    if (ns.empty())
        ns = {1, 4, 16};
    const char* image = std::getenv("STATION_BENCH_IMAGE");
    if (image == nullptr) {
        std::fprintf(stderr, "station_bench: STATION_BENCH_IMAGE names the image to write\n");
        return 1;
    }
    flash::Plan plan;
    plan.options.command = flash::Command::Station;
    plan.options.files = {image};
    std::string error;
    if (!flash::readLoadFiles(plan.options.files, &plan.files, &error)) {
        std::fprintf(stderr, "station_bench: %s\n", error.c_str());
        return 1;
    }
    // One unit alone on one slot: the unit's time, poll included.
    const Run one = station(plan, 1, rounds, speed, 0);
    const double unitSeconds = one.seconds / rounds;
    std::printf("speed %u, %d units a slot; one slot: %.3f s a unit\n", speed, rounds, unitSeconds);
    std::printf("SLOTS\tUNITS\tSECONDS\tUNITS/HOUR\tRATIO\tCPU_MS/UNIT\tFAILED\n");
    bool bad = one.failed != 0;
    for (std::uint32_t n : ns) {
        const Run r = n == 1 ? one : station(plan, n, rounds, speed, unitSeconds * 1000);
        const double perHour = n * rounds * 3600.0 / r.seconds;
        // Against n slots each as fast as the one slot alone; the stagger
        // (one unit's time spread over the slots) is the start-up of a
        // bench, not a loss, so it is taken off.
        const double stagger = n == 1 ? 0 : unitSeconds * (n - 1) / n;
        const double ratio = (n * rounds / (r.seconds - stagger)) / (n / unitSeconds);
        std::printf("%u\t%u\t%.2f\t%.0f\t%.3f\t%.1f\t%llu\n", n, n * rounds, r.seconds, perHour,
                    ratio, r.cpuPerUnitMs, static_cast<unsigned long long>(r.failed));
        bad = bad || r.failed != 0;
    }
    std::printf("peak RSS %ld KiB\n", maxRssKb());
    return bad ? 1 : 0;
}
