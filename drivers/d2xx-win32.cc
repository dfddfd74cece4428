// The vendor's D2XX library, ftd2xx.dll, loaded at run time on the first
// driver call. When the library or one of the terminal's eleven functions is
// missing, one line says so and every call fails as if no device were
// attached. The programmer's extra functions are looked up too, but a
// library without them still serves the terminal: their calls then return
// FT_NOT_SUPPORTED.
#include <windows.h>

#include <cstdio>
#include <string>

#include "driver_libraries.h"

#include "d2xx.h"

namespace {

// One row of the load table. slot holds the address of a pointer variable, not the function's own
// address, so the table can be const while the load still fills in the pointers it refers to.
struct Entry {
    const char* name;
    FARPROC* slot;
    bool required;
};

// The library's entry points, in the order of the driver interface.
FARPROC pOpenEx, pClose, pSetLatencyTimer, pSetBaudRate, pSetDataCharacteristics, pSetTimeouts,
    pPurge, pRead, pWrite, pSetBitMode, pGetDeviceInfo, pSetChars, pCreateDeviceInfoList,
    pGetDeviceInfoDetail, pReadEE, pWriteEE, pEraseEE, pEE_Read, pEE_Program, pCyclePort,
    pGetLibraryVersion, pGetDriverVersion;

const Entry kEntries[] = {
    {"FT_OpenEx", &pOpenEx, true},
    {"FT_Close", &pClose, true},
    {"FT_SetLatencyTimer", &pSetLatencyTimer, true},
    {"FT_SetBaudRate", &pSetBaudRate, true},
    {"FT_SetDataCharacteristics", &pSetDataCharacteristics, true},
    {"FT_SetTimeouts", &pSetTimeouts, true},
    {"FT_Purge", &pPurge, true},
    {"FT_Read", &pRead, true},
    {"FT_Write", &pWrite, true},
    {"FT_SetBitMode", &pSetBitMode, true},
    {"FT_GetDeviceInfo", &pGetDeviceInfo, true},
    {"FT_SetChars", &pSetChars, false},
    {"FT_CreateDeviceInfoList", &pCreateDeviceInfoList, false},
    {"FT_GetDeviceInfoDetail", &pGetDeviceInfoDetail, false},
    {"FT_ReadEE", &pReadEE, false},
    {"FT_WriteEE", &pWriteEE, false},
    {"FT_EraseEE", &pEraseEE, false},
    {"FT_EE_Read", &pEE_Read, false},
    {"FT_EE_Program", &pEE_Program, false},
    {"FT_CyclePort", &pCyclePort, false},
    {"FT_GetLibraryVersion", &pGetLibraryVersion, false},
    {"FT_GetDriverVersion", &pGetDriverVersion, false},
};

constexpr const char* kLibraryName = "ftd2xx.dll";

// Where the one line about a missing library goes: the console (standard
// output) unless the program built this loader with its notices on standard
// error, because its standard output is data (driver_d2xx_stderr_notice).
#if defined(D2XX_NOTICE_ON_STDERR)
std::FILE* noticeStream() { return stderr; }
#else
std::FILE* noticeStream() { return stdout; }
#endif

enum class LoadState { NotTried, Loaded, Missing };
LoadState loadState = LoadState::NotTried;
HMODULE loadedLibrary = nullptr;
DWORD loadError = 0;

// Driver calls come from the main thread first (device opening), long before
// the receive thread exists, so the one-time load needs no lock.
bool driverLoaded() {
    if (loadState == LoadState::NotTried) {
        loadState = LoadState::Missing;
        HMODULE library = LoadLibraryA(kLibraryName);
        loadError = library == nullptr ? GetLastError() : 0;
        if (library == nullptr) {
            std::fprintf(
                noticeStream(),
                "*** Can't load the FTDI driver library %s (error %lu): is the FTDI D2XX "
                "driver installed? ***\n",
                kLibraryName, GetLastError());
            return false;
        }
        for (const Entry& entry : kEntries) {
            *entry.slot = GetProcAddress(library, entry.name);
            if (*entry.slot == nullptr && entry.required) {
                std::fprintf(noticeStream(),
                             "*** The FTDI driver library %s has no function %s ***\n",
                             kLibraryName, entry.name);
                FreeLibrary(library);
                return false;
            }
        }
        loadState = LoadState::Loaded;
        loadedLibrary = library;
    }
    return loadState == LoadState::Loaded;
}

template <typename Fn>
Fn entryPoint(FARPROC proc) {
    // The step through void* avoids the warning some compilers give for a direct cast between
    // unrelated function pointer types.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

}  // namespace

extern "C" {

// There is no handle to blame yet, so a missing library is reported as an absent device, while the
// calls that take a handle return FT_INVALID_HANDLE. In that case *handle is not written.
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

// Without the library *received is left as it was, so the caller must look at the status before
// the count.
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

// The first of the optional functions. The two tests answer different questions: no usable library
// gives FT_INVALID_HANDLE, a usable library without this export gives FT_NOT_SUPPORTED.
FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, std::uint8_t eventChar,
                             std::uint8_t eventCharEnabled, std::uint8_t errorChar,
                             std::uint8_t errorCharEnabled) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    if (pSetChars == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_SetChars)>(pSetChars)(handle, eventChar, eventCharEnabled,
                                                         errorChar, errorCharEnabled);
}

// Takes no handle, so it fails like FT_OpenEx when the library is missing. On both early returns
// *count is untouched.
FT_STATUS FT_API FT_CreateDeviceInfoList(FT_DWORD* count) {
    if (!driverLoaded())
        return FT_DEVICE_NOT_FOUND;
    if (pCreateDeviceInfoList == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_CreateDeviceInfoList)>(pCreateDeviceInfoList)(count);
}

FT_STATUS FT_API FT_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type,
                                        FT_DWORD* id, FT_DWORD* locationId, void* serialNumber,
                                        void* description, FT_HANDLE* handle) {
    if (!driverLoaded())
        return FT_DEVICE_NOT_FOUND;
    if (pGetDeviceInfoDetail == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_GetDeviceInfoDetail)>(pGetDeviceInfoDetail)(
        index, flags, type, id, locationId, serialNumber, description, handle);
}

// ---- The EEPROM and the port cycle: optional, like the functions above ----

FT_STATUS FT_API FT_ReadEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD* value) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    if (pReadEE == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_ReadEE)>(pReadEE)(handle, wordOffset, value);
}

FT_STATUS FT_API FT_WriteEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD value) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    if (pWriteEE == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_WriteEE)>(pWriteEE)(handle, wordOffset, value);
}

FT_STATUS FT_API FT_EraseEE(FT_HANDLE handle) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    if (pEraseEE == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_EraseEE)>(pEraseEE)(handle);
}

// data is passed on unread, so a library without this function gives FT_NOT_SUPPORTED even for a
// null data pointer.
FT_STATUS FT_API FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    if (pEE_Read == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_EE_Read)>(pEE_Read)(handle, data);
}

FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    if (pEE_Program == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_EE_Program)>(pEE_Program)(handle, data);
}

FT_STATUS FT_API FT_CyclePort(FT_HANDLE handle) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    if (pCyclePort == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_CyclePort)>(pCyclePort)(handle);
}

// ---- Versions: optional too ----

FT_STATUS FT_API FT_GetLibraryVersion(FT_DWORD* version) {
    if (!driverLoaded())
        return FT_DEVICE_NOT_FOUND;
    if (pGetLibraryVersion == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_GetLibraryVersion)>(pGetLibraryVersion)(version);
}

FT_STATUS FT_API FT_GetDriverVersion(FT_HANDLE handle, FT_DWORD* version) {
    if (!driverLoaded())
        return FT_INVALID_HANDLE;
    if (pGetDriverVersion == nullptr)
        return FT_NOT_SUPPORTED;
    return entryPoint<decltype(&FT_GetDriverVersion)>(pGetDriverVersion)(handle, version);
}

}  // extern "C"

// The library this loader took, its version and the file it came from (the
// bench's PATH decides which ftd2xx.dll that is).
std::vector<DriverLibrary> driverLibraries() {
    DriverLibrary library{kLibraryName, "", ""};
    if (!driverLoaded()) {
        library.detail = "not loaded (error " + std::to_string(loadError) + ")";
        return {library};
    }
    FT_DWORD version = 0;
    if (FT_GetLibraryVersion(&version) == FT_OK)
        library.version = d2xxVersionText(version);
    char path[MAX_PATH] = {};
    if (GetModuleFileNameA(loadedLibrary, path, MAX_PATH) != 0)
        library.detail = path;
    return {library};
}
