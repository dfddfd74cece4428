// Fills a ledger with a factory's worth of made-up but plausible runs, for
// the report's benchmark (bench/line_report.sh): six benches of different
// pace working two shifts, operators by shift, a new firmware image every
// few weeks (with the calibration file beside it), and a failure mix of
// link, verify, erase, identity and refusal errors of which most units are
// reworked minutes later. From a fixed seed, so that two fills agree.
//   line_fill WHERE RUNS [--export]
// With --export the runs go to standard output as export lines instead
// (for a PostgreSQL ledger, loaded by the server's COPY in the benchmark).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "flash/ledger/ledger.h"
#include "flash/output/run_record.h"
#include "flash/image/sha256.h"

namespace {

struct BenchPace {
    const char* host;
    unsigned meanMs;  // a passed write of this bench
};

constexpr BenchPace kBenches[] = {
    {"bench-1", 9200}, {"bench-2", 9800}, {"bench-3", 11500},
    {"bench-4", 8900}, {"bench-5", 14200}, {"bench-6", 10100},
};

// What goes wrong, with its weight among failures, and its text.
struct FailureMix {
    unsigned weight;
    const char* error;
};

constexpr FailureMix kFailures[] = {
    {30, "the bootloader does not answer the synchronisation byte"},
    {14, "block at 0x08004100: no answer to the data block (200 ms)"},
    {9, "the converter is gone or refuses: cannot send the write address"},
    {12, "verify failed: the firmware differs at 0x08003a10"},
    {8, "erase of 62 pages failed: NACK to the page list"},
    {10, "serial TX4180S{n} belongs to processor 3A0F0011223344556677FFEE"},
    {7, "readout protection is on; the flash cannot be read or written"},
    {6, "stopped by Ctrl-C after 3 of 5 blocks"},
    {4, "the converter was not found as TX4180S{n} after 5000 ms"},
};

std::string hex(std::uint64_t value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string shaOf(const std::string& text) {
    return flash::sha256Hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string withSerial(const char* text, const std::string& serial) {
    std::string s = text;
    const std::size_t at = s.find("TX4180S{n}");
    if (at != std::string::npos)
        s.replace(at, 10, serial);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (argc == 4 && std::strcmp(argv[3], "--export") != 0) || argc > 4) {
        std::fprintf(stderr, "usage: line_fill WHERE RUNS [--export]\n");
        return 2;
    }
    const long long wanted = std::atoll(argv[2]);
    const bool exportLines = argc == 4;
    std::unique_ptr<flash::Ledger> ledger;
    std::string error;
    if (!exportLines && !(ledger = flash::openLedger(argv[1], &error))) {
        std::fprintf(stderr, "line_fill: %s\n", error.c_str());
        return 1;
    }

    std::mt19937_64 rng(4180);
    const auto uniform = [&](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(rng);
    };
    std::vector<unsigned> weights;
    for (const FailureMix& f : kFailures) weights.push_back(f.weight);
    std::discrete_distribution<int> failure(weights.begin(), weights.end());

    // Runs a day, so that 10^4 runs fill about a week and 10^6 two years.
    const double runsPerDay = 1500;
    const std::time_t start = 1767225600;  // 2026-01-01T00:00:00Z
    std::vector<flash::RunRecord> batch;
    std::vector<std::string> retries;  // serials failed, to be written again
    unsigned long long nextSerial = 1;
    long long made = 0;
    double clock = 0;  // seconds after start, working time only
    while (made < wanted) {
        clock += uniform(0.2, 1.8) * 86400 / runsPerDay * 0.66;
        const long long day = static_cast<long long>(clock / (86400 * 0.66));
        const double inDay = clock - static_cast<double>(day) * 86400 * 0.66;
        // Shifts 06:00 to 22:00: 16 working hours of the day's 24.
        const std::time_t when = start + day * 86400 + 6 * 3600 + static_cast<long long>(inDay);
        const BenchPace& bench = kBenches[rng() % 6];
        const int shift = inDay < 8 * 3600 ? 0 : 1;
        const int imageVersion = static_cast<int>(day / 24);  // a new image every 24 days

        flash::RunRecord r;
        r.time = flash::utcTime(when);
        r.host = bench.host;
        r.operatorName = "op" + std::to_string((&bench - kBenches) * 4 + shift * 2 + rng() % 2);
        r.toolVersion = "0.9.0";
        if (!retries.empty() && rng() % 3 == 0) {
            r.serial = retries.back();
            retries.pop_back();
        } else {
            r.serial = "TX4180S" + std::to_string(nextSerial++);
        }
        r.description = "Terix USB UART";
        r.uid = hex(0x3A0F0000ull + std::strtoull(r.serial.c_str() + 7, nullptr, 10), 24);
        r.product = 0x420;
        r.bootloaderVersion = 0x22;
        r.operation = rng() % 50 == 0 ? "verify" : "write";
        const std::string firmware = "fw-1." + std::to_string(imageVersion) + ".hex";
        r.files = {firmware, "cal.bin"};
        r.inputSha256 = {shaOf(firmware), shaOf("cal")};
        r.sha256 = {shaOf(firmware + r.serial), shaOf("cal")};
        r.formats = {"ihex", "bin"};
        r.stamped = true;
        r.stampedText = r.serial;
        r.erase = "pages";
        const double pace = bench.meanMs * (1 + 0.04 * (imageVersion % 5));
        r.durationMs = static_cast<std::uint64_t>(pace * uniform(0.85, 1.3));
        r.ok = uniform(0, 1) > 0.045;
        if (r.ok) {
            r.verify = "passed";
            r.bytesWritten = 63488;
        } else {
            r.verify = "not-done";
            r.error = withSerial(kFailures[failure(rng)].error, r.serial);
            r.durationMs = static_cast<std::uint64_t>(r.durationMs * uniform(0.1, 1.0));
            if (rng() % 5 != 0 && r.operation == "write")
                retries.push_back(r.serial);
        }
        ++made;
        if (exportLines) {
            std::fputs(flash::exportLine(r).c_str(), stdout);
            continue;
        }
        batch.push_back(std::move(r));
        if (batch.size() == 20000 || made == wanted) {
            if (!ledger->appendAll(batch, &error)) {
                std::fprintf(stderr, "line_fill: %s\n", error.c_str());
                return 1;
            }
            batch.clear();
        }
    }
    return 0;
}
