// The D2XX functions over the process-wide simulated bench: one instrument
// per converter, made from the SIM4180 environment variable on first use.
// A handle is one session of the instrument it opened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "converter_eeprom.h"
#include "d2xx.h"
#include "driver_libraries.h"
#include "bench.h"
#include "program_data.h"
#include "instrument.h"
#include "settings.h"

namespace sim {

namespace {

std::mutex driverMutex;
std::unique_ptr<Bench> bench;
bool driverMade = false;
// The units that FT_CreateDeviceInfoList saw, by list index.
std::vector<Instrument*> listed;

// A handle: one session of one instrument. A session that ended under it
// (the unit unplugged and plugged in again, or a port cycle) leaves the
// handle dead but still taken by FT_Close.
struct Handle {
    Instrument* inst;
    std::uint64_t session;
    bool cycled = false;  // FT_CyclePort ended its session
};
std::vector<std::unique_ptr<Handle>> handles;

void makeFromEnvironment() {
    if (driverMade)
        return;
    driverMade = true;
    Config config;
    std::string error;
    const char* text = std::getenv("SIM4180");
    if (!parseSettings(text != nullptr ? text : "", &config, &error) ||
        (bench = Bench::create(config, &error)) == nullptr) {
        std::fprintf(stderr, "SIM4180: %s; the simulated converter is not available\n",
                     error.c_str());
    }
}

}  // namespace

Bench* driverBench() {
    std::lock_guard<std::mutex> guard(driverMutex);
    makeFromEnvironment();
    return bench.get();
}

Instrument* driverInstrument(int unit) {
    Bench* b = driverBench();
    return b != nullptr ? b->instrument(unit) : nullptr;
}

int driverUnits() {
    Bench* b = driverBench();
    return b != nullptr ? b->size() : 0;
}

bool configureDriver(const Config* config, std::string* error) {
    std::lock_guard<std::mutex> guard(driverMutex);
    driverMade = true;
    listed.clear();
    handles.clear();
    bench.reset();
    if (config == nullptr)
        return true;
    bench = Bench::create(*config, error);
    return bench != nullptr;
}

namespace {

std::vector<Instrument*> allInstruments() {
    std::lock_guard<std::mutex> guard(driverMutex);
    makeFromEnvironment();
    std::vector<Instrument*> all;
    for (int i = 0; bench != nullptr && i < bench->size(); ++i) all.push_back(bench->instrument(i));
    return all;
}

Handle* handleOf(FT_HANDLE handle) {
    std::lock_guard<std::mutex> guard(driverMutex);
    for (const auto& h : handles) {
        if (handle == static_cast<void*>(h.get()))
            return h.get();
    }
    return nullptr;
}

FT_HANDLE newHandle(Instrument* inst, std::uint64_t session) {
    std::lock_guard<std::mutex> guard(driverMutex);
    handles.push_back(std::make_unique<Handle>(Handle{inst, session}));
    return handles.back().get();
}

void forgetHandle(Handle* handle) {
    std::lock_guard<std::mutex> guard(driverMutex);
    for (auto it = handles.begin(); it != handles.end(); ++it) {
        if (it->get() == handle) {
            handles.erase(it);
            return;
        }
    }
}

void markCycled(FT_HANDLE handle) {
    std::lock_guard<std::mutex> guard(driverMutex);
    for (const auto& h : handles) {
        if (handle == static_cast<void*>(h.get()))
            h->cycled = true;
    }
}

// The handle of an instrument's open session, for the device list.
FT_HANDLE handleOfSession(Instrument* inst, std::uint64_t session) {
    std::lock_guard<std::mutex> guard(driverMutex);
    for (const auto& h : handles) {
        if (h->inst == inst && h->session == session && session != 0)
            return h.get();
    }
    return nullptr;
}

// The instrument behind a handle whose session is the present one; else the
// status the call returns: an invalid handle, a handle whose session a port
// cycle ended, or one that outlived an unplugging (FT_IO_ERROR, as after
// the gone fault). Instruments live as long as the bench.
FT_STATUS resolve(FT_HANDLE handle, Instrument** inst) {
    Handle* h = handleOf(handle);
    if (h == nullptr)
        return FT_INVALID_HANDLE;
    if (h->inst->session() != h->session)
        return h->cycled ? FT_INVALID_HANDLE : FT_IO_ERROR;
    *inst = h->inst;
    return FT_OK;
}

}  // namespace

}  // namespace sim

#define SIM_DEVICE(handle)                              \
    sim::Instrument* inst = nullptr;                    \
    if (FT_STATUS s = sim::resolve(handle, &inst); s != FT_OK) \
    return s

extern "C" {

// Opens the first unit that matches and is free; when every match is taken,
// says so rather than that there is none.
FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    std::vector<sim::Instrument*> all = sim::allInstruments();
    if (all.empty())
        return FT_DEVICE_NOT_FOUND;
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    FT_STATUS result = FT_DEVICE_NOT_FOUND;
    for (sim::Instrument* inst : all) {
        std::uint64_t session = 0;
        FT_STATUS status = inst->open(static_cast<const char*>(arg), flags, &session);
        if (status == FT_OK) {
            *handle = sim::newHandle(inst, session);
            return FT_OK;
        }
        if (result == FT_DEVICE_NOT_FOUND)
            result = status;
    }
    return result;
}

// A handle whose session ended (a port cycle, an unplugging) closes with
// FT_OK and leaves the present session alone.
FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    sim::Handle* h = sim::handleOf(handle);
    if (h == nullptr)
        return FT_INVALID_HANDLE;
    FT_STATUS status = FT_OK;
    if (h->inst->session() == h->session)
        status = h->inst->close();
    sim::forgetHandle(h);
    return status;
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms) {
    SIM_DEVICE(handle);
    return inst->setLatencyTimer(ms);
}

FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baud) {
    SIM_DEVICE(handle);
    return inst->setBaudRate(baud);
}

FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                           std::uint8_t stopBits, std::uint8_t parity) {
    SIM_DEVICE(handle);
    return inst->setDataCharacteristics(wordLength, stopBits, parity);
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, FT_DWORD readMs, FT_DWORD writeMs) {
    SIM_DEVICE(handle);
    return inst->setTimeouts(readMs, writeMs);
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, FT_DWORD mask) {
    SIM_DEVICE(handle);
    return inst->purge(mask);
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD toRead, FT_DWORD* received) {
    SIM_DEVICE(handle);
    return inst->read(buffer, toRead, received);
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    SIM_DEVICE(handle);
    return inst->write(buffer, toWrite, written);
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    SIM_DEVICE(handle);
    return inst->setBitMode(mask, mode);
}

FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id,
                                  char* serialNumber, char* description, void* /*reserved*/) {
    SIM_DEVICE(handle);
    return inst->getDeviceInfo(type, id, serialNumber, description);
}

FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, std::uint8_t eventChar,
                             std::uint8_t eventCharEnabled, std::uint8_t errorChar,
                             std::uint8_t errorCharEnabled) {
    SIM_DEVICE(handle);
    return inst->setChars(eventChar, eventCharEnabled != 0, errorChar, errorCharEnabled != 0);
}

FT_STATUS FT_API FT_CreateDeviceInfoList(FT_DWORD* count) {
    if (count == nullptr)
        return FT_INVALID_PARAMETER;
    std::vector<sim::Instrument*> present;
    for (sim::Instrument* inst : sim::allInstruments()) {
        if (inst->attached())
            present.push_back(inst);
    }
    {
        std::lock_guard<std::mutex> guard(sim::driverMutex);
        sim::listed = present;
    }
    *count = static_cast<FT_DWORD>(present.size());
    return FT_OK;
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type,
                                        FT_DWORD* id, FT_DWORD* locationId, void* serialNumber,
                                        void* description, FT_HANDLE* handle) {
    sim::Instrument* inst = nullptr;
    FT_DWORD unit = 0;
    {
        std::lock_guard<std::mutex> guard(sim::driverMutex);
        if (index >= sim::listed.size())
            return FT_DEVICE_NOT_FOUND;
        inst = sim::listed[index];
        while (sim::bench->instrument(static_cast<int>(unit)) != inst) ++unit;
    }
    FT_DWORD f = inst->listFlags();
    FT_DWORD t = 0, i = 0;
    std::string text;
    inst->deviceIdentity(&t, &i, &text);
    if (flags != nullptr)
        *flags = f;
    if (type != nullptr)
        *type = t;
    if (id != nullptr)
        *id = i;
    // One hub port per unit, numbered as the vendor's driver numbers them.
    if (locationId != nullptr)
        *locationId = 0x11 + unit;
    if (serialNumber != nullptr)
        std::snprintf(static_cast<char*>(serialNumber), FT_SERIAL_NUMBER_SIZE, "%s",
                      inst->eeprom().enumerated().serial.c_str());
    if (description != nullptr)
        std::snprintf(static_cast<char*>(description), FT_DESCRIPTION_SIZE, "%s", text.c_str());
    if (handle != nullptr)
        *handle = sim::handleOfSession(inst, inst->session());
    return FT_OK;
}

}  // extern "C"

// ---- The converter's EEPROM and the port cycle ----

namespace {

// The instrument of a handle whose session is open, or the status that
// refuses the call.
FT_STATUS openInstrument(FT_HANDLE handle, sim::Instrument** inst) {
    FT_STATUS status = sim::resolve(handle, inst);
    if (status != FT_OK)
        return status;
    if (!(*inst)->isOpen())
        return FT_INVALID_HANDLE;
    if (!(*inst)->attached())
        return FT_IO_ERROR;
    return FT_OK;
}

// The same for a call that takes the structured record.
FT_STATUS openWithRecord(FT_HANDLE handle, const FT_PROGRAM_DATA* data, sim::Instrument** inst) {
    FT_STATUS status = openInstrument(handle, inst);
    if (status != FT_OK)
        return status;
    return ft232r::checkProgramData(data);
}

}  // namespace

extern "C" {

FT_STATUS FT_API FT_ReadEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD* value) {
    sim::Instrument* inst = nullptr;
    FT_STATUS status = openInstrument(handle, &inst);
    if (status != FT_OK)
        return status;
    if (value == nullptr)
        return FT_INVALID_PARAMETER;
    *value = inst->eeprom().read(wordOffset);
    return FT_OK;
}

// The library does not read a word back: a write that did not take shows
// only to a caller that checks.
FT_STATUS FT_API FT_WriteEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD value) {
    sim::Instrument* inst = nullptr;
    FT_STATUS status = openInstrument(handle, &inst);
    if (status != FT_OK)
        return status;
    inst->eeprom().write(wordOffset, value);
    return FT_OK;
}

// The FT232R's internal EEPROM cannot be erased.
FT_STATUS FT_API FT_EraseEE(FT_HANDLE handle) {
    sim::Instrument* inst = nullptr;
    FT_STATUS status = openInstrument(handle, &inst);
    return status != FT_OK ? status : FT_NOT_SUPPORTED;
}

FT_STATUS FT_API FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    sim::Instrument* inst = nullptr;
    FT_STATUS status = openWithRecord(handle, data, &inst);
    if (status != FT_OK)
        return status;
    const ft232r::Decoded d = ft232r::decode(inst->eeprom().image());
    if (d.blank)
        return FT_EEPROM_NOT_PROGRAMMED;
    if (!d.valid())
        return FT_EEPROM_READ_FAILED;
    ft232r::fillProgramData(d.settings, data);
    return FT_OK;
}

FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    sim::Instrument* inst = nullptr;
    FT_STATUS status = openWithRecord(handle, data, &inst);
    if (status != FT_OK)
        return status;
    ft232r::Image image{};
    std::string error;
    if (!ft232r::encode(ft232r::settingsOf(*data), &image, &error))
        return FT_INVALID_PARAMETER;
    for (std::size_t i = 0; i < image.size(); ++i)
        inst->eeprom().write(static_cast<std::uint32_t>(i), image[i]);
    return FT_OK;
}

// The converter leaves the bus and enumerates again with what its EEPROM
// holds now; the handle is then good only for FT_Close.
FT_STATUS FT_API FT_CyclePort(FT_HANDLE handle) {
    sim::Instrument* inst = nullptr;
    FT_STATUS status = openInstrument(handle, &inst);
    if (status != FT_OK)
        return status;
    sim::markCycled(handle);
    inst->cyclePort();
    return FT_OK;
}

// ---- Versions ----
// A library and driver version no vendor release carries, so that a report
// of the simulation cannot be taken for one of the bench.
constexpr FT_DWORD kSimulatedLibraryVersion = 0x00000001;
constexpr FT_DWORD kSimulatedDriverVersion = 0x00000002;

FT_STATUS FT_API FT_GetLibraryVersion(FT_DWORD* version) {
    if (version == nullptr)
        return FT_INVALID_PARAMETER;
    *version = kSimulatedLibraryVersion;
    return FT_OK;
}

FT_STATUS FT_API FT_GetDriverVersion(FT_HANDLE handle, FT_DWORD* version) {
    sim::Instrument* inst = nullptr;
    FT_STATUS status = openInstrument(handle, &inst);
    if (status != FT_OK)
        return status;
    if (version == nullptr)
        return FT_INVALID_PARAMETER;
    *version = kSimulatedDriverVersion;
    return FT_OK;
}

}  // extern "C"

// Linked into the programs that run on the simulation (4180flash-sim): the
// simulated converters are their driver.
std::vector<DriverLibrary> driverLibraries() {
    return {{"simulated D2XX", d2xxVersionText(kSimulatedLibraryVersion),
             "the simulated converters and instruments of SIM4180"}};
}
