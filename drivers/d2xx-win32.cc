// The vendor's D2XX library, ftd2xx.dll, loaded at run time on the first
// driver call. When the library or one of its functions is missing, one line
// says so and every call fails as if no device were attached.
#include <windows.h>

#include <cstdio>

#include "d2xx.h"

namespace {

struct Entry {
    const char* name;
    FARPROC* slot;
};

// The library's entry points, in the order of the driver interface.
FARPROC pOpenEx, pClose, pSetLatencyTimer, pSetBaudRate, pSetDataCharacteristics, pSetTimeouts,
    pPurge, pRead, pWrite, pSetBitMode, pGetDeviceInfo;

const Entry kEntries[] = {
    {"FT_OpenEx", &pOpenEx},
    {"FT_Close", &pClose},
    {"FT_SetLatencyTimer", &pSetLatencyTimer},
    {"FT_SetBaudRate", &pSetBaudRate},
    {"FT_SetDataCharacteristics", &pSetDataCharacteristics},
    {"FT_SetTimeouts", &pSetTimeouts},
    {"FT_Purge", &pPurge},
    {"FT_Read", &pRead},
    {"FT_Write", &pWrite},
    {"FT_SetBitMode", &pSetBitMode},
    {"FT_GetDeviceInfo", &pGetDeviceInfo},
};

constexpr const char* kLibraryName = "ftd2xx.dll";

enum class LoadState { NotTried, Loaded, Missing };
LoadState loadState = LoadState::NotTried;

// Driver calls come from the main thread first (device opening), long before
// the receive thread exists, so the one-time load needs no lock.
bool driverLoaded() {
    if (loadState == LoadState::NotTried) {
        loadState = LoadState::Missing;
        HMODULE library = LoadLibraryA(kLibraryName);
        if (library == nullptr) {
            printf(
                "*** Can't load the FTDI driver library %s (error %lu): is the FTDI D2XX "
                "driver installed? ***\n",
                kLibraryName, GetLastError());
            return false;
        }
        for (const Entry& entry : kEntries) {
            *entry.slot = GetProcAddress(library, entry.name);
            if (*entry.slot == nullptr) {
                printf("*** The FTDI driver library %s has no function %s ***\n", kLibraryName,
                       entry.name);
                FreeLibrary(library);
                return false;
            }
        }
        loadState = LoadState::Loaded;
    }
    return loadState == LoadState::Loaded;
}

template <typename Fn>
Fn entryPoint(FARPROC proc) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

}  // namespace

extern "C" {

FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    if (!driverLoaded())
        return FT_DEVICE_NOT_FOUND;
    return entryPoint<decltype(&FT_OpenEx)>(pOpenEx)(arg, flags, handle);
}

FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_Close)>(pClose)(handle);
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_SetLatencyTimer)>(pSetLatencyTimer)(handle, ms);
}

FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baud) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_SetBaudRate)>(pSetBaudRate)(handle, baud);
}

FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                           std::uint8_t stopBits, std::uint8_t parity) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_SetDataCharacteristics)>(pSetDataCharacteristics)(
        handle, wordLength, stopBits, parity);
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, FT_DWORD readMs, FT_DWORD writeMs) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_SetTimeouts)>(pSetTimeouts)(handle, readMs, writeMs);
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, FT_DWORD mask) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_Purge)>(pPurge)(handle, mask);
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD toRead, FT_DWORD* received) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_Read)>(pRead)(handle, buffer, toRead, received);
}

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_Write)>(pWrite)(handle, buffer, toWrite, written);
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_SetBitMode)>(pSetBitMode)(handle, mask, mode);
}

FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id,
                                  char* serialNumber, char* description, void* reserved) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    return entryPoint<decltype(&FT_GetDeviceInfo)>(pGetDeviceInfo)(handle, type, id, serialNumber,
                                                                   description, reserved);
}

}  // extern "C"
