// Receiving at line rate, as the terminal does (latency 2 ms, read time-out
// 5 ms, a read of up to 8 KiB every 60 ms): bytes lost, and the CPU of the
// driver's threads idle and under load as a share of one core. Built twice:
// over the libftdi1 backend (run it on the simulated libusb, with
// scripts/usbsim-run.sh) and over the simulated D2XX driver.
//   receive_bench SERIAL SECONDS
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "d2xx.h"

namespace {

// CPU seconds so far of the threads named `name`, or of the whole process
// for an empty name.
double cpuSeconds(const std::string& name) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (!name.empty() && comm != name)
            continue;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // Fields after the name: state is the 3rd; utime and stime the 14th and 15th.
        const char* p = stat.c_str() + close + 2;
        unsigned long utime = 0, stime = 0;
        if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                        &stime) == 2)
            total += static_cast<double>(utime + stime) / tick;
    }
    closedir(tasks);
    return total;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Share {
    double reader;
    double process;
    double simulation;  // the simulated libusb's device threads (none under D2XX)
};

double simulationSeconds() {
    return cpuSeconds("usbsim-in") + cpuSeconds("usbsim-out");
}

// Runs `work` for `seconds` and gives the CPU share of the reader thread and
// of the process.
template <typename Work>
Share measure(double seconds, Work work) {
    const double r0 = cpuSeconds("reader"), p0 = cpuSeconds(""), s0 = simulationSeconds();
    const double t0 = now();
    work(t0 + seconds);
    const double elapsed = now() - t0;
    return {(cpuSeconds("reader") - r0) / elapsed, (cpuSeconds("") - p0) / elapsed,
            (simulationSeconds() - s0) / elapsed};
}

bool check(FT_STATUS status, const char* what) {
    if (status == FT_OK)
        return true;
    std::fprintf(stderr, "receive_bench: %s failed (%lu)\n", what,
                 static_cast<unsigned long>(status));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: receive_bench SERIAL SECONDS\n");
        return 2;
    }
    const double seconds = std::atof(argv[2]);
    FT_HANDLE h = nullptr;
    if (!check(FT_OpenEx(argv[1], FT_OPEN_BY_SERIAL_NUMBER, &h), "open") ||
        !check(FT_SetLatencyTimer(h, 2), "latency") || !check(FT_SetBaudRate(h, 9600), "baud") ||
        !check(FT_SetDataCharacteristics(h, 8, 0, 0), "framing") ||
        !check(FT_SetTimeouts(h, 5, 1000), "time-outs"))
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the greeting passes
    char buffer[0x2000];
    FT_DWORD n = 0;
    std::string command = "BAUD 115200\r";
    if (!check(FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX), "purge") ||
        !check(FT_Write(h, command.data(), static_cast<FT_DWORD>(command.size()), &n), "write"))
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!check(FT_Read(h, buffer, sizeof buffer, &n), "read") ||
        !check(FT_SetBaudRate(h, 115200), "baud"))
        return 1;

    auto polls = [&](double until, std::size_t* got, bool* failed) {
        while (now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            FT_DWORD count = 0;
            if (FT_Read(h, buffer, sizeof buffer, &count) != FT_OK)
                *failed = true;
            *got += count;
        }
    };
    std::size_t idleGot = 0;
    bool failed = false;
    const Share idle = measure(seconds, [&](double until) { polls(until, &idleGot, &failed); });

    // The instrument echoes what is sent: 11,520 bytes a second each way.
    const std::size_t bytes = static_cast<std::size_t>(seconds * 11520);
    std::string text(bytes, 'x');
    for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('!' + i * 7 % 90);
    std::size_t got = 0;
    const Share load = measure(seconds + 1, [&](double until) {
        std::thread writer([&] {
            for (std::size_t at = 0; at < text.size(); at += 64) {
                FT_DWORD w = 0;
                std::string line = text.substr(at, 64);
                FT_Write(h, line.data(), static_cast<FT_DWORD>(line.size()), &w);
            }
        });
        polls(until, &got, &failed);
        writer.join();
    });
    std::size_t rest = 0;
    polls(now() + 0.5, &rest, &failed);
    got += rest;
    FT_Close(h);
    std::printf("sent %zu, received %zu, lost %zu%s\n", bytes, got,
                got < bytes ? bytes - got : 0, failed ? " (a read failed)" : "");
    // The simulated libusb does the chip's and the instrument's work on
    // threads of its own, so the reader's figure is the backend's alone.
    std::printf("idle:        reader thread %.2f %% of a core, process %.2f %% "
                "(of it the simulated device %.2f %%)\n",
                100 * idle.reader, 100 * idle.process, 100 * idle.simulation);
    std::printf("115200 baud: reader thread %.2f %% of a core, process %.2f %% "
                "(of it the simulated device %.2f %%)\n",
                100 * load.reader, 100 * load.process, 100 * load.simulation);
    return got == bytes && !failed ? 0 : 1;
}
