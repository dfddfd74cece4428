// The FTDI D2XX driver interface: the eleven driver functions the terminal
// uses, and the three more that the production programmer needs (the
// converter's special characters and the list of attached converters),
// declared here with the vendor library's published calling convention and
// argument widths. Exactly one backend defines them in each build: the
// run-time loaded ftd2xx.dll on Windows, libftdi1 on Linux, the simulated
// instrument, or the unit tests' scripted driver.
#ifndef TERM4180_D2XX_H
#define TERM4180_D2XX_H

#include <cstdint>

#if defined(_WIN32)
#define FT_API __stdcall
#else
#define FT_API
#endif

// Widths follow the vendor's published Windows signatures: DWORD and ULONG
// are 32 bits there, UCHAR 8 bits.
typedef std::uint32_t FT_DWORD;
typedef std::uint32_t FT_STATUS;
typedef void* FT_HANDLE;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
};

// FT_OpenEx flags.
constexpr FT_DWORD FT_OPEN_BY_SERIAL_NUMBER = 1;
constexpr FT_DWORD FT_OPEN_BY_DESCRIPTION = 2;

// FT_SetDataCharacteristics values.
constexpr std::uint8_t FT_BITS_8 = 8;
constexpr std::uint8_t FT_STOP_BITS_1 = 0;
constexpr std::uint8_t FT_PARITY_NONE = 0;
constexpr std::uint8_t FT_PARITY_EVEN = 2;

// FT_Purge mask bits.
constexpr FT_DWORD FT_PURGE_RX = 1;
constexpr FT_DWORD FT_PURGE_TX = 2;

// FT_GetDeviceInfoDetail flags: the device is open (in this process or
// another), a high-speed device. The libftdi1 backend adds a bit of its own
// that the vendor's library never sets: the user may not open the device.
constexpr FT_DWORD FT_FLAGS_OPENED = 1;
constexpr FT_DWORD FT_FLAGS_HISPEED = 2;
constexpr FT_DWORD FT_FLAGS_NO_ACCESS = 0x100;

// Sizes of the texts that FT_GetDeviceInfo and FT_GetDeviceInfoDetail fill,
// the terminating zero included.
constexpr unsigned FT_SERIAL_NUMBER_SIZE = 16;
constexpr unsigned FT_DESCRIPTION_SIZE = 64;

// FT_SetBitMode modes.
constexpr std::uint8_t FT_BITMODE_RESET = 0x00;
constexpr std::uint8_t FT_BITMODE_SYNC_BITBANG = 0x04;

extern "C" {
FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle);
FT_STATUS FT_API FT_Close(FT_HANDLE handle);
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms);
FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baud);
FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                           std::uint8_t stopBits, std::uint8_t parity);
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, FT_DWORD readMs, FT_DWORD writeMs);
FT_STATUS FT_API FT_Purge(FT_HANDLE handle, FT_DWORD mask);
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD toRead, FT_DWORD* received);
FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD toWrite, FT_DWORD* written);
FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode);
FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id,
                                  char* serialNumber, char* description, void* reserved);

// The event character: when the converter receives it (and it is enabled),
// what it holds goes to the host within one USB frame instead of after the
// latency time. The error character, when enabled, stands in the received
// data for a byte that arrived with a parity or framing error.
FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, std::uint8_t eventChar,
                             std::uint8_t eventCharEnabled, std::uint8_t errorChar,
                             std::uint8_t errorCharEnabled);
// Takes a snapshot of the attached devices and stores their number;
// FT_GetDeviceInfoDetail then describes one of them by its index. Any
// pointer but the first may be null when its value is not wanted.
FT_STATUS FT_API FT_CreateDeviceInfoList(FT_DWORD* count);
FT_STATUS FT_API FT_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type,
                                        FT_DWORD* id, FT_DWORD* locationId, void* serialNumber,
                                        void* description, FT_HANDLE* handle);
}

#endif  // TERM4180_D2XX_H
