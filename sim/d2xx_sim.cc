// The eleven D2XX functions over the process-wide simulated instrument,
// which is made from the SIM4180 environment variable on first use.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "d2xx.h"
#include "sim4180.h"

namespace sim {

namespace {

std::mutex driverMutex;
std::unique_ptr<Instrument> driverDevice;
bool driverMade = false;

}  // namespace

Instrument* driverInstrument() {
    std::lock_guard<std::mutex> guard(driverMutex);
    if (!driverMade) {
        driverMade = true;
        Config config;
        std::string error;
        const char* text = std::getenv("SIM4180");
        if (!parseSettings(text != nullptr ? text : "", &config, &error) ||
            (driverDevice = Instrument::create(config, &error)) == nullptr) {
            std::fprintf(stderr, "SIM4180: %s; the simulated converter is not available\n",
                         error.c_str());
        }
    }
    return driverDevice.get();
}

bool configureDriver(const Config* config, std::string* error) {
    std::lock_guard<std::mutex> guard(driverMutex);
    driverMade = true;
    driverDevice.reset();
    if (config == nullptr)
        return true;
    driverDevice = Instrument::create(*config, error);
    return driverDevice != nullptr;
}

}  // namespace sim

namespace {

sim::Instrument* device(FT_HANDLE handle) {
    sim::Instrument* inst = sim::driverInstrument();
    return inst != nullptr && handle == static_cast<void*>(inst) ? inst : nullptr;
}

}  // namespace

#define SIM_DEVICE(handle)                  \
    sim::Instrument* inst = device(handle); \
    if (inst == nullptr)                    \
    return FT_INVALID_HANDLE

extern "C" {

FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    sim::Instrument* inst = sim::driverInstrument();
    if (inst == nullptr)
        return FT_DEVICE_NOT_FOUND;
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    FT_STATUS status = inst->open(static_cast<const char*>(arg), flags);
    if (status == FT_OK)
        *handle = inst;
    return status;
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    SIM_DEVICE(handle);
    return inst->close();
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

}  // extern "C"
