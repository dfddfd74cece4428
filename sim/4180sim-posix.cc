// 4180sim: the simulated instrument alone, its UART served on a
// pseudo-terminal for any serial program. The client's termios rate is the
// converter's rate; a pseudo-terminal carries no parity, so framing is not
// checked. There are no reset pins: --boot chooses what the processor runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim4180.h"
#include "version.h"

namespace {

std::atomic<bool> stopping{false};

void usage(const char* prog) {
    std::fprintf(stderr,
                 "usage: %s --pty [--product ID] [--flash PATH] [--serial TEXT] "
                 "[--boot loader|program]\n"
                 "       %s --version\n",
                 prog, prog);
    std::exit(2);
}

std::uint32_t rateOf(speed_t speed) {
    struct Rate {
        speed_t code;
        std::uint32_t baud;
    };
    static const Rate kRates[] = {
        {B300, 300},       {B600, 600},       {B1200, 1200},       {B2400, 2400},
        {B4800, 4800},     {B9600, 9600},     {B19200, 19200},     {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
        {B500000, 500000}, {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000},
    };
    for (const Rate& r : kRates) {
        if (r.code == speed)
            return r.baud;
    }
    return 0;
}

// Follows the rate that the client has set on its side.
void followRate(int slave, sim::Instrument& inst, std::uint32_t* current) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    termios t{};
    if (tcgetattr(slave, &t) != 0)
        return;
    std::uint32_t baud = rateOf(cfgetospeed(&t));
    if (baud != 0 && baud != *current && inst.setBaudRate(baud) == FT_OK)
        *current = baud;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t length) {
    while (length > 0 && !stopping) {
        ssize_t n = ::write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    bool pty = false;
    sim::Config config;
    config.checkParity = false;
    // The options, as key and value: applied over SIM4180 (they win), each
    // straight into the Config, so that a value may hold a comma.
    std::vector<std::pair<std::string, std::string>> options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(argv[0]);
            return argv[++i];
        };
        if (arg == "--pty") {
            pty = true;
        } else if (arg == "--version") {
            std::printf("4180sim %s\n", TERM4180_VERSION);
            return 0;
        } else if (arg == "--product") {
            options.emplace_back("product", value());
        } else if (arg == "--flash") {
            options.emplace_back("flash", value());
        } else if (arg == "--serial") {
            options.emplace_back("serial", value());
        } else if (arg == "--boot") {
            options.emplace_back("boot", value());
        } else {
            usage(argv[0]);
        }
    }
    if (!pty)
        usage(argv[0]);
    // SIM4180 may add speed and faults, as for 4180term-sim; the options win.
    std::string error;
    const char* env = std::getenv("SIM4180");
    if (env != nullptr && !sim::parseSettings(env, &config, &error)) {
        std::fprintf(stderr, "4180sim: SIM4180: %s\n", error.c_str());
        return 2;
    }
    for (const auto& option : options) {
        if (!sim::applySetting(option.first, option.second, &config, &error)) {
            std::fprintf(stderr, "4180sim: %s\n", error.c_str());
            return 2;
        }
    }
    if (!config.plugSchedule.empty() || !config.controlPath.empty()) {
        std::fprintf(stderr,
                     "4180sim: plug, unplug and control need a device list; a pseudo-terminal "
                     "has none\n");
        return 2;
    }

    // Signals are taken by the main thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::unique_ptr<sim::Instrument> inst = sim::Instrument::create(config, &error);
    if (inst == nullptr) {
        std::fprintf(stderr, "4180sim: %s\n", error.c_str());
        return 1;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "4180sim: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    const char* slaveName = ptsname(master);
    // Holding the slave open keeps the master readable while no client is
    // there, and lets us see the client's settings.
    int slave = slaveName != nullptr ? open(slaveName, O_RDWR | O_NOCTTY) : -1;
    if (slave < 0) {
        std::fprintf(stderr, "4180sim: cannot open the pseudo-terminal: %s\n",
                     std::strerror(errno));
        return 1;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    if (inst->open(config.serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER) != FT_OK)
        return 1;
    inst->setLatencyTimer(1);
    inst->setDataCharacteristics(FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    inst->setTimeouts(20, 1000);
    std::uint32_t rate = 0;
    followRate(slave, *inst, &rate);

    std::printf("%s\n", slaveName);
    std::fflush(stdout);

    // From the client to the instrument.
    std::thread toInstrument([&] {
        std::uint8_t buffer[4096];
        while (!stopping) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
                    break;
                if (n < 0 && errno == EIO)
                    usleep(50000);
                continue;
            }
            followRate(slave, *inst, &rate);
            FT_DWORD written = 0;
            inst->write(buffer, static_cast<FT_DWORD>(n), &written);
        }
    });
    // From the instrument to the client, each byte as soon as the converter
    // (latency timer 1 ms) hands it over; the read time-out only bounds how
    // long a silent line keeps the loop from looking at the client's rate.
    std::thread toClient([&] {
        std::uint8_t buffer[4096];
        while (!stopping) {
            FT_DWORD got = 0;
            followRate(slave, *inst, &rate);
            if (inst->readArrived(buffer, sizeof buffer, &got) != FT_OK)
                break;
            if (got > 0 && !writeAll(master, buffer, got))
                break;
        }
    });

    int signal = 0;
    sigwait(&signals, &signal);
    stopping = true;
    toInstrument.join();
    toClient.join();
    inst->close();
    close(slave);
    close(master);
    return 0;
}
