// One unit: the board (board.h, with the processor on it), the converter's
// serial engine (converter.h) and the D2XX front (d2xx_front.h) on one
// simulated time line. Every state change happens in an event at its
// simulated time; callers first advance the time line up to the clock's
// present, then look at the state, and wait on the clock for what has not
// happened yet. One mutex guards it all.
#include <algorithm>
#include <cstdio>

#include "board.h"
#include "converter.h"
#include "converter_eeprom.h"
#include "d2xx_front.h"
#include "instrument.h"
#include "time_line.h"

namespace sim {

namespace {

// Simulated time counts in nanoseconds. The 64-bit type also keeps products with 32-bit
// millisecond counts from overflowing.
constexpr std::int64_t kMs = 1'000'000;

}  // namespace

// Members are constructed in the order they are declared: cfg comes before the board and converter
// that are given it, and board receives converter before that is constructed. Keep this order in
// mind when moving or adding members.
struct Instrument::Impl : TimeLine {
    Impl(const Config& c, const ProductInfo& p)
        : TimeLine(c.virtualTime, c.speed), cfg(c), prod(p), board(*this, cfg, p, converter),
          converter(*this, cfg, board) {}

    Config cfg;
    const ProductInfo& prod;
    Board board;
    Converter converter;
    // Not owned here: the Instrument holds the object in eeprom_. Null until create() sets it.
    ConverterEeprom* eeprom = nullptr;
    std::unique_ptr<D2xxFront> d2xx;  // made once the EEPROM is there
    std::uint64_t plugs = 0;          // times it was plugged in again

    // Plugged in again: a power-up. The processor starts from its flash,
    // the chip enumerates from its EEPROM, the faults count afresh, and a
    // session of before stays dead.
    void plugIn() {
        // Plugging in a unit that is already on the bus does nothing: no restart, and plugs does
        // not count it.
        if (converter.onBus())
            return;
        ++plugs;
        d2xx->powerUp();
        eeprom->reenumerate();
        // Last, so that the unit comes back on the bus with the front and the EEPROM already
        // renewed.
        converter.plugIn();
    }
    // Queues the change as an event for simulated time t, for the configured schedule and for
    // plugAtMs() alike. An event that finds the unit already plugged in has no effect, through the
    // check in plugIn().
    void plugAt(std::int64_t t, bool in) {
        at(t, [this, in] {
            if (in)
                plugIn();
            else
                converter.pullOut();
        });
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
    // The option bytes live beside the flash; rdp=on sets readout
    // protection over whatever the file held.
    OptionBytes& options = impl->board.processor.optionBytes;
    if (!config.flashPath.empty() &&
        !options.attachFile(OptionBytes::pathFor(config.flashPath), error))
        return nullptr;
    if (config.faults.readoutProtected)
        options.setReadoutProtection(true);
    std::unique_ptr<ConverterEeprom> eeprom = ConverterEeprom::create(config, error);
    if (eeprom == nullptr)
        return nullptr;
    if (!impl->cfg.uidSet) {
        impl->cfg.uid = uniqueIdFrom(config.serial);
        impl->cfg.uidSet = true;
    }
    impl->board.processor.setUniqueId(impl->cfg.uid);
    impl->eeprom = eeprom.get();
    impl->d2xx = std::make_unique<D2xxFront>(impl->converter, impl->cfg, *eeprom);
    // A unit whose first plugging event plugs it in starts unplugged, its
    // board without power; any other is powered on: the processor leaves
    // reset at time 0.
    std::vector<Config::PlugEvent> schedule = config.plugSchedule;
    std::stable_sort(schedule.begin(), schedule.end(),
                     [](const Config::PlugEvent& a, const Config::PlugEvent& b) { return a.ms < b.ms; });
    if (!schedule.empty() && schedule.front().in) {
        impl->board.startUnpowered();
        impl->converter.startOffBus();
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
// Defined here because destroying the unique_ptr needs the complete Impl, which only this file
// has.
Instrument::~Instrument() = default;

Converter& Instrument::converter() {
    return impl_->converter;
}

D2xxFront& Instrument::d2xx() {
    return *impl_->d2xx;
}

// ---- the D2XX front's calls ----

FT_STATUS Instrument::open(const char* text, FT_DWORD flags) {
    // For callers that do not need the session number. Like the other forwarding calls here, it
    // neither takes the mutex nor syncs the time line itself, unlike the methods that use
    // SIM_LOCK.
    return impl_->d2xx->open(text, flags, nullptr);
}
FT_STATUS Instrument::open(const char* text, FT_DWORD flags, std::uint64_t* session) {
    return impl_->d2xx->open(text, flags, session);
}
// A driver handle compares this number with the one it got from open(); when they differ, its
// session has ended.
std::uint64_t Instrument::session() {
    return impl_->d2xx->session();
}
FT_STATUS Instrument::close() {
    return impl_->d2xx->close();
}
FT_STATUS Instrument::setLatencyTimer(std::uint8_t ms) {
    return impl_->d2xx->setLatencyTimer(ms);
}
FT_STATUS Instrument::setBaudRate(FT_DWORD baud) {
    return impl_->d2xx->setBaudRate(baud);
}
FT_STATUS Instrument::setDataCharacteristics(std::uint8_t bits, std::uint8_t stop,
                                             std::uint8_t parity) {
    return impl_->d2xx->setDataCharacteristics(bits, stop, parity);
}
FT_STATUS Instrument::setTimeouts(FT_DWORD readMs, FT_DWORD writeMs) {
    return impl_->d2xx->setTimeouts(readMs, writeMs);
}
FT_STATUS Instrument::purge(FT_DWORD mask) {
    return impl_->d2xx->purge(mask);
}
FT_STATUS Instrument::read(void* buffer, FT_DWORD toRead, FT_DWORD* received) {
    return impl_->d2xx->read(buffer, toRead, received);
}
FT_STATUS Instrument::readArrived(void* buffer, FT_DWORD size, FT_DWORD* received) {
    return impl_->d2xx->readArrived(buffer, size, received);
}
FT_STATUS Instrument::write(const void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    return impl_->d2xx->write(buffer, toWrite, written);
}
FT_STATUS Instrument::setBitMode(std::uint8_t mask, std::uint8_t mode) {
    return impl_->d2xx->setBitMode(mask, mode);
}
FT_STATUS Instrument::getDeviceInfo(FT_DWORD* type, FT_DWORD* id, char* serial,
                                    char* description) {
    return impl_->d2xx->getDeviceInfo(type, id, serial, description);
}
FT_STATUS Instrument::setChars(std::uint8_t eventChar, bool eventOn, std::uint8_t errorChar,
                               bool errorOn) {
    return impl_->d2xx->setChars(eventChar, eventOn, errorChar, errorOn);
}
bool Instrument::isOpen() {
    return impl_->d2xx->isOpen();
}
FT_DWORD Instrument::listFlags() {
    return impl_->d2xx->listFlags();
}
void Instrument::deviceIdentity(FT_DWORD* type, FT_DWORD* id, std::string* description) const {
    impl_->d2xx->deviceIdentity(type, id, description);
}

// ---- the converter and the unit ----

#define SIM_LOCK                            \
    std::unique_lock<std::mutex> lock(d.m); \
    d.sync()

// SIM_LOCK needs the local named d and declares lock, which is held until the method returns. Its
// sync comes before the look at the pins, so events already due have taken effect.
std::uint8_t Instrument::pins() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.converter.pins();
}

std::size_t Instrument::transmitPending() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.converter.transmitPending();
}

std::uint64_t Instrument::receiveOverruns() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.converter.overruns();
}

// A scheduled plug event that has come due counts here, because the sync runs it before the bus is
// looked at.
bool Instrument::attached() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.converter.onBus();
}

void Instrument::unplug() {
    Impl& d = *impl_;
    SIM_LOCK;
    d.converter.pullOut();
}

void Instrument::plug() {
    Impl& d = *impl_;
    SIM_LOCK;
    d.plugIn();
}

// ms is a point on the simulated time line, as in the configured schedule, not a delay from now.
void Instrument::plugAtMs(std::uint64_t ms, bool in) {
    Impl& d = *impl_;
    SIM_LOCK;
    d.plugAt(static_cast<std::int64_t>(ms) * kMs, in);
    // Threads waiting on the clock may have begun their wait before this event existed; waking
    // them lets them take it into account.
    d.cv.notify_all();
}

std::uint64_t Instrument::plugs() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.plugs;
}

std::uint64_t Instrument::nowUs() {
    Impl& d = *impl_;
    SIM_LOCK;
    // Whole microseconds, rounded down: 1,234,567 ns gives 1234.
    return static_cast<std::uint64_t>(d.simNow / 1000);
}

void Instrument::advanceMs(std::uint32_t ms) {
    Impl& d = *impl_;
    SIM_LOCK;
    // Relative to the present after the sync. The product is 64-bit: 5000 ms becomes 5,000,000,000
    // ns, more than 32 bits hold.
    d.advanceTo(lock, d.simNow + ms * kMs);
}

// Takes a point in time, where advanceMs() takes a span: with the clock at 3 s, 5,000,000,000
// moves it on by 2 s.
void Instrument::advanceToNs(std::uint64_t ns) {
    Impl& d = *impl_;
    SIM_LOCK;
    d.advanceTo(lock, static_cast<std::int64_t>(ns));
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

// Returns a copy taken under the lock, because the cells can change again as soon as it is
// released.
std::vector<std::uint8_t> Instrument::flash() {
    Impl& d = *impl_;
    SIM_LOCK;
    return d.board.processor.flash.cells();
}

// Overwrites cells whether erased or not and drops what runs past the end of the flash. It does
// not restart the processor.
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
    return d.board.processor.optionBytes.readoutProtected();
}

}  // namespace sim
