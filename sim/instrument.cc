// The converter: its sessions, settings and buffers between a front and the
// line, glued to the board (board.h, with the processor on it) on one
// simulated time line. Every state change happens in an event at its
// simulated time; callers of the converter methods advance the time line up
// to the clock's present before they look at the state, and wait on the
// clock for what has not happened yet. One mutex guards it all.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>

#include "board.h"
#include "clock.h"
#include "converter_eeprom.h"
#include "d2xx_front.h"
#include "host_delivery.h"
#include "instrument.h"
#include "line.h"
#include "time_line.h"

namespace sim {

namespace {

constexpr FT_DWORD kDeviceType = 5;  // an FT232R
constexpr std::int64_t kMs = 1'000'000;

}  // namespace

struct Instrument::Impl : TimeLine, Board::Receiver {
    Impl(const Config& c, const ProductInfo& p)
        : TimeLine(c.virtualTime, c.speed), cfg(c), prod(p), board(*this, cfg, p, *this) {}

    Config cfg;
    const ProductInfo& prod;
    Board board;

    // ---- the converter ----
    bool isOpen = false;
    bool gone = false;          // left the bus: the gone fault or unplugged
    std::uint64_t plugs = 0;    // times it was plugged in again
    std::uint64_t session = 0;  // the open session's number, counted over all opens
    std::uint64_t sessions = 0;
    ConverterEeprom* eeprom = nullptr;
    Framing host;
    Instrument::Settings settings;  // latency, event and error characters, time-outs
    struct RxByte {
        std::int64_t visibleAt;
        std::uint8_t byte;
    };
    std::deque<RxByte> rx;
    std::int64_t lastTakenVisibleAt = 0;  // of the last byte a read took
    std::int64_t hostWireFree = 0;
    std::size_t hostPending = 0;
    std::uint64_t txGen = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t rxDelivered = 0;
    std::uint64_t rxOverruns = 0;
    std::map<std::string, int> calls;  // driver calls so far, by name
    Front front = kD2xxFront;  // until a chip model at the USB level takes its place
    std::size_t txBufferBytes() const { return front.transmitBytes; }
    std::size_t hostTransferRoom = 0;
    std::size_t rxBufferBytes() const {
        return front.receiveBytes + (front.deliversItself ? hostTransferRoom : 0);
    }
    // When a byte that has just come in may be read (front.h).
    std::int64_t visibleFrom() const {
        return front.deliversItself ? simNow : delivery::byLatencyTimer(simNow, settings.latencyMs);
    }

    bool refused(const char* call) {
        int n = ++calls[call];
        for (const Faults::Refuse& r : cfg.faults.refusals) {
            if (r.call == call && (r.occurrence == 0 || r.occurrence == n))
                return true;
        }
        return false;
    }

    // A byte from the processor reaches the converter's receive pin.
    void fromLine(std::uint8_t byte, const Framing& from) override {
        if (!isOpen || gone || board.bitBang())
            return;
        int value = receiveFrame(byte, from, host, cfg.checkParity);
        if (value < 0) {
            if (!settings.errorOn)
                return;
            value = settings.errorChar;  // the converter marks the bad frame
        }
        ++rxDelivered;
        for (std::uint64_t n : cfg.faults.corruptRx) {
            if (n == rxDelivered)
                value ^= 0xFF;
        }
        if (rx.size() < rxBufferBytes())
            rx.push_back({visibleFrom(), static_cast<std::uint8_t>(value)});
        else
            ++rxOverruns;
        if (settings.eventOn && value == settings.eventChar && !front.deliversItself) {
            // The event character sends everything held so far
            // (host_delivery.h). Visibility times only grow along the
            // buffer, so only its tail can be later than that. (A chip
            // model at the USB level runs its own event character.)
            const std::int64_t soon = delivery::byEventCharacter(simNow);
            for (auto b = rx.rbegin(); b != rx.rend() && b->visibleAt > soon; ++b)
                b->visibleAt = soon;
        }
        cv.notify_all();
    }

    // The converter leaves the bus: the board loses its power, an open
    // session fails as after the gone fault, and nothing in flight arrives.
    void pullOut() {
        if (!board.powered())
            return;
        gone = true;
        ++txGen;
        hostPending = 0;
        rx.clear();
        board.powerOff();
        cv.notify_all();
    }
    // Plugged in again: a power-up. The processor starts from its flash, the
    // chip enumerates from its EEPROM, the faults count afresh, and a
    // session of before stays dead.
    void plugIn() {
        if (!gone)
            return;
        gone = false;
        isOpen = false;
        session = 0;
        ++plugs;
        ++txGen;
        hostPending = 0;
        hostWireFree = simNow;
        rx.clear();
        bytesWritten = 0;
        rxDelivered = 0;
        calls.clear();
        eeprom->reenumerate();
        board.powerOn();
        cv.notify_all();
    }
    void plugAt(std::int64_t t, bool in) {
        at(t, [this, in] {
            if (in)
                plugIn();
            else
                pullOut();
        });
    }

    // Waits, at most the read time-out, until `wanted` bytes are readable,
    // then takes what is readable, up to size.
    FT_STATUS take(std::unique_lock<std::mutex>& lock, std::uint8_t* out, FT_DWORD wanted,
                   FT_DWORD size, FT_DWORD* received) {
        const std::int64_t deadline = settings.readTimeoutMs == 0 ? kForever : simNow + settings.readTimeoutMs * kMs;
        for (;;) {
            std::size_t ready = visibleRx();
            bool timedOut = deadline != kForever && simNow >= deadline;
            std::int64_t pendingVisible = ready < rx.size() ? rx[ready].visibleAt : kForever;
            // On the virtual clock nobody else can make a byte come.
            bool nothingComing = clock->isVirtual() && deadline == kForever &&
                                 nextEvent() == kForever && pendingVisible == kForever;
            if (ready >= wanted || timedOut || nothingComing) {
                FT_DWORD n = static_cast<FT_DWORD>(std::min<std::size_t>(ready, size));
                for (FT_DWORD i = 0; i < n; ++i) {
                    out[i] = rx.front().byte;
                    lastTakenVisibleAt = rx.front().visibleAt;
                    rx.pop_front();
                }
                *received = n;
                return FT_OK;
            }
            waitFor(lock, deadline, pendingVisible);
            sync();
            if (!isOpen)
                return FT_INVALID_HANDLE;
            if (gone)
                return FT_IO_ERROR;
        }
    }

    std::size_t visibleRx() const {
        std::size_t n = 0;
        while (n < rx.size() && rx[n].visibleAt <= simNow) ++n;
        return n;
    }
};

std::unique_ptr<Instrument> Instrument::create(const Config& config, std::string* error) {
    const ProductInfo* product = findProduct(config.product);
    if (product == nullptr) {
        char text[64];
        std::snprintf(text, sizeof text, "unknown product 0x%x", config.product);
        *error = text;
        return nullptr;
    }
    if (!(config.speed > 0)) {
        *error = "speed must be above 0";
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(config, *product);
    if (!config.flashPath.empty() && !impl->board.processor.flash.attachFile(config.flashPath, error))
        return nullptr;
    std::unique_ptr<ConverterEeprom> eeprom = ConverterEeprom::create(config, error);
    if (eeprom == nullptr)
        return nullptr;
    if (!impl->cfg.uidSet) {
        impl->cfg.uid = uniqueIdFrom(config.serial);
        impl->cfg.uidSet = true;
    }
    impl->board.processor.setUniqueId(impl->cfg.uid);
    impl->eeprom = eeprom.get();
    // A unit whose first plugging event plugs it in starts unplugged, its
    // board without power; any other is powered on: the processor leaves
    // reset at time 0.
    std::vector<Config::PlugEvent> schedule = config.plugSchedule;
    std::stable_sort(schedule.begin(), schedule.end(),
                     [](const Config::PlugEvent& a, const Config::PlugEvent& b) { return a.ms < b.ms; });
    if (!schedule.empty() && schedule.front().in) {
        impl->board.startUnpowered();
        impl->gone = true;
    } else {
        impl->board.start();
    }
    for (const Config::PlugEvent& e : schedule)
        impl->plugAt(static_cast<std::int64_t>(e.ms) * kMs, e.in);
    std::unique_ptr<Instrument> inst(new Instrument(std::move(impl)));
    inst->eeprom_ = std::move(eeprom);
    return inst;
}

Instrument::Instrument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instrument::~Instrument() = default;

#define SIM_LOCK                            \
    std::unique_lock<std::mutex> lock(d.m); \
    d.sync()

FT_STATUS Instrument::open(const char* text, FT_DWORD flags) {
    return open(text, flags, nullptr);
}

FT_STATUS Instrument::open(const char* text, FT_DWORD flags, std::uint64_t* session) {
    const Enumerated names = eeprom_->enumerated();
    Impl& d = *impl_;
    SIM_LOCK;
    if (d.refused("OpenEx"))
        return FT_IO_ERROR;
    if (d.gone || text == nullptr)
        return FT_DEVICE_NOT_FOUND;
    bool match = (flags == FT_OPEN_BY_SERIAL_NUMBER && !names.serial.empty() &&
                  names.serial == text) ||
                 (flags == FT_OPEN_BY_DESCRIPTION && names.description == text);
    if (!match)
        return FT_DEVICE_NOT_FOUND;
    if (d.isOpen || d.cfg.faults.busy || d.cfg.faults.noAccess)
        return FT_DEVICE_NOT_OPENED;
    d.isOpen = true;
    d.session = ++d.sessions;
    if (session != nullptr)
        *session = d.session;
    d.host = Framing{9600, 0};
    const Settings fresh;
    d.settings.readTimeoutMs = fresh.readTimeoutMs;
    d.settings.writeTimeoutMs = fresh.writeTimeoutMs;
    d.settings.latencyMs = fresh.latencyMs;
    d.settings.eventOn = false;
    d.settings.errorOn = false;
    d.rx.clear();
    return FT_OK;
}

FT_STATUS Instrument::close() {
    Impl& d = *impl_;
    SIM_LOCK;
    if (!d.isOpen)
        return FT_INVALID_HANDLE;
    d.isOpen = false;
    d.session = 0;
    d.rx.clear();
    d.board.stopBitBang(false);
    d.cv.notify_all();
    return FT_OK;
}

Instrument::Settings Instrument::converterSettings() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.settings;
}

void Instrument::setConverterSettings(const Settings& s) {
    Impl& d = *impl_;
    SIM_LOCK;
    d.settings = s;
    d.cv.notify_all();
}

bool Instrument::isOpen() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.isOpen;
}

std::uint8_t Instrument::pins() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.board.pins();
}

std::size_t Instrument::transmitPending() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.hostPending;
}

void Instrument::setFront(const Front& front) {
    Impl& d = *impl_;
    SIM_LOCK;
    d.front = front;
}

void Instrument::setHostTransferRoom(std::size_t bytes) {
    Impl& d = *impl_;
    SIM_LOCK;
    d.hostTransferRoom = bytes;
}

std::uint64_t Instrument::receiveOverruns() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.rxOverruns;
}

#define SIM_CALL(name)            \
    Impl& d = *impl_;             \
    SIM_LOCK;                     \
    if (!d.isOpen)                \
        return FT_INVALID_HANDLE; \
    if (d.gone)                   \
        return FT_IO_ERROR;       \
    if (d.refused(name))          \
    return FT_IO_ERROR

FT_STATUS Instrument::setLatencyTimer(std::uint8_t ms) {
    SIM_CALL("SetLatencyTimer");
    if (ms < 1)
        return FT_INVALID_PARAMETER;
    d.settings.latencyMs = ms;
    return FT_OK;
}

FT_STATUS Instrument::setBaudRate(FT_DWORD baud) {
    SIM_CALL("SetBaudRate");
    if (baud < 183 || baud > 3000000)
        return FT_INVALID_BAUD_RATE;
    d.host.baud = baud;
    return FT_OK;
}

FT_STATUS Instrument::setDataCharacteristics(std::uint8_t bits, std::uint8_t stop,
                                             std::uint8_t parity) {
    SIM_CALL("SetDataCharacteristics");
    // The simulated line carries 8 data bits and one stop bit only.
    if (bits != FT_BITS_8 || stop != FT_STOP_BITS_1 || parity > 2)
        return FT_INVALID_PARAMETER;
    d.host.parity = parity;
    return FT_OK;
}

FT_STATUS Instrument::setTimeouts(FT_DWORD readMs, FT_DWORD writeMs) {
    SIM_CALL("SetTimeouts");
    d.settings.readTimeoutMs = readMs;
    d.settings.writeTimeoutMs = writeMs;
    return FT_OK;
}

FT_STATUS Instrument::purge(FT_DWORD mask) {
    SIM_CALL("Purge");
    if ((mask & FT_PURGE_RX) != 0)
        d.rx.clear();
    if ((mask & FT_PURGE_TX) != 0) {
        ++d.txGen;
        d.hostPending = 0;
        d.hostWireFree = d.simNow;
    }
    return FT_OK;
}

FT_STATUS Instrument::read(void* buffer, FT_DWORD toRead, FT_DWORD* received) {
    SIM_CALL("Read");
    if (buffer == nullptr || received == nullptr)
        return FT_INVALID_PARAMETER;
    return d.take(lock, static_cast<std::uint8_t*>(buffer), toRead, toRead, received);
}

FT_STATUS Instrument::readArrived(void* buffer, FT_DWORD size, FT_DWORD* received) {
    SIM_CALL("Read");
    if (buffer == nullptr || received == nullptr || size == 0)
        return FT_INVALID_PARAMETER;
    return d.take(lock, static_cast<std::uint8_t*>(buffer), 1, size, received);
}

FT_STATUS Instrument::write(const void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    SIM_CALL("Write");
    if (buffer == nullptr || written == nullptr)
        return FT_INVALID_PARAMETER;
    *written = 0;
    for (int n : d.cfg.faults.shortWrites) {
        if (n == d.calls["Write"] && toWrite > 0)
            --toWrite;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::int64_t deadline =
        d.settings.writeTimeoutMs == 0 ? kForever : d.simNow + d.settings.writeTimeoutMs * kMs;
    FT_DWORD done = 0;
    while (done < toWrite) {
        if (d.hostPending >= d.txBufferBytes()) {
            if (deadline != kForever && d.simNow >= deadline)
                break;
            d.waitFor(lock, deadline, kForever);
            d.sync();
            continue;
        }
        std::uint8_t b = bytes[done];
        ++done;
        ++d.bytesWritten;
        if (d.cfg.faults.goneAfter != 0 && d.bytesWritten == d.cfg.faults.goneAfter) {
            // The N-th byte still goes out; then the device is gone.
            d.gone = true;
        }
        ++d.hostPending;
        std::uint64_t gen = d.txGen;
        if (d.board.bitBang()) {
            // Each byte clocks the pins once: the inputs are sampled, then
            // the outputs take the byte.
            std::int64_t t = std::max(d.simNow, d.hostWireFree) +
                             1'000'000'000LL / (16LL * std::max<std::uint32_t>(d.host.baud, 1));
            d.hostWireFree = t;
            d.at(t, [&d, b, gen] {
                if (gen != d.txGen)
                    return;
                --d.hostPending;
                if (!d.board.bitBang())
                    return;
                if (d.rx.size() < d.rxBufferBytes())
                    d.rx.push_back({d.visibleFrom(), d.board.pins()});
                else
                    ++d.rxOverruns;
                d.board.latch(b);
                d.cv.notify_all();
            });
        } else {
            std::int64_t t = std::max(d.simNow, d.hostWireFree) + byteTimeNs(d.host);
            d.hostWireFree = t;
            Framing f = d.host;
            d.at(t, [&d, b, f, gen] {
                if (gen != d.txGen)
                    return;
                --d.hostPending;
                d.board.processor.receive(b, f);
            });
        }
        if (d.gone) {
            d.rx.clear();
            d.cv.notify_all();
            *written = done;
            return FT_IO_ERROR;
        }
    }
    d.cv.notify_all();
    *written = done;
    return FT_OK;
}

FT_STATUS Instrument::setBitMode(std::uint8_t mask, std::uint8_t mode) {
    SIM_CALL("SetBitMode");
    if (mode == FT_BITMODE_SYNC_BITBANG) {
        d.board.startBitBang(mask);
    } else if (mode == FT_BITMODE_RESET) {
        d.board.stopBitBang(true);
    } else {
        return FT_INVALID_PARAMETER;  // other bit modes are not simulated
    }
    d.cv.notify_all();
    return FT_OK;
}

FT_STATUS Instrument::getDeviceInfo(FT_DWORD* type, FT_DWORD* id, char* serial, char* description) {
    const Enumerated names = eeprom_->enumerated();
    SIM_CALL("GetDeviceInfo");
    if (type != nullptr)
        *type = kDeviceType;
    if (id != nullptr)
        *id = static_cast<FT_DWORD>(names.vendorId) << 16 | names.productId;
    if (serial != nullptr) {
        std::snprintf(serial, 16, "%s", names.serial.c_str());
    }
    if (description != nullptr)
        std::snprintf(description, 64, "%s", names.description.c_str());
    return FT_OK;
}

FT_STATUS Instrument::setChars(std::uint8_t eventChar, bool eventOn, std::uint8_t errorChar,
                               bool errorOn) {
    SIM_CALL("SetChars");
    d.settings.eventChar = eventChar;
    d.settings.eventOn = eventOn;
    d.settings.errorChar = errorChar;
    d.settings.errorOn = errorOn;
    return FT_OK;
}

bool Instrument::attached() {
    Impl& d = *impl_;
    SIM_LOCK;
    return !d.gone;
}

void Instrument::unplug() {
    Impl& d = *impl_;
    SIM_LOCK;
    d.pullOut();
}

void Instrument::plug() {
    Impl& d = *impl_;
    SIM_LOCK;
    d.plugIn();
}

void Instrument::plugAtMs(std::uint64_t ms, bool in) {
    Impl& d = *impl_;
    SIM_LOCK;
    d.plugAt(static_cast<std::int64_t>(ms) * kMs, in);
    d.cv.notify_all();
}

std::uint64_t Instrument::plugs() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.plugs;
}

std::uint64_t Instrument::session() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.session;
}

FT_DWORD Instrument::listFlags() {
    Impl& d = *impl_;
    SIM_LOCK;
    FT_DWORD flags = 0;
    if (d.isOpen || d.cfg.faults.busy)
        flags |= FT_FLAGS_OPENED;
    if (d.cfg.faults.noAccess)
        flags |= FT_FLAGS_NO_ACCESS;
    return flags;
}

void Instrument::deviceIdentity(FT_DWORD* type, FT_DWORD* id, std::string* description) const {
    const Enumerated names = eeprom_->enumerated();
    *type = kDeviceType;
    *id = static_cast<FT_DWORD>(names.vendorId) << 16 | names.productId;
    *description = names.description;
}

std::uint64_t Instrument::nowUs() {
    Impl& d = *impl_;
    SIM_LOCK;
    return static_cast<std::uint64_t>(d.simNow / 1000);
}

void Instrument::advanceMs(std::uint32_t ms) {
    Impl& d = *impl_;
    SIM_LOCK;
    d.advanceTo(lock, d.simNow + ms * kMs);
}

void Instrument::advanceToNs(std::uint64_t ns) {
    Impl& d = *impl_;
    SIM_LOCK;
    d.advanceTo(lock, static_cast<std::int64_t>(ns));
}

std::uint64_t Instrument::lastReadVisibleNs() {
    Impl& d = *impl_;
    SIM_LOCK;
    return static_cast<std::uint64_t>(d.lastTakenVisibleAt);
}

const Config& Instrument::config() const {
    return impl_->cfg;
}
const ProductInfo& Instrument::product() const {
    return impl_->prod;
}

CpuState Instrument::cpuState() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.board.processor.state();
}

std::uint32_t Instrument::bootloaderBaud() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.board.processor.bootloaderBaud();
}

std::uint32_t Instrument::firmwareBaud() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.board.processor.firmwareBaud();
}

std::vector<std::uint8_t> Instrument::flash() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.board.processor.flash.cells();
}

void Instrument::loadFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    Impl& d = *impl_;
    SIM_LOCK;
    d.board.processor.flash.load(offset, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

std::vector<BootloaderEvent> Instrument::bootloaderLog() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.board.processor.log();
}

bool Instrument::readoutProtected() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.board.processor.protection.readout;
}

}  // namespace sim
