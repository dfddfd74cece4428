// The FTDI D2XX driver interface: the eleven driver functions the terminal
// uses, and those that only the production programmer needs (the
// converter's special characters, the list of attached converters, its
// EEPROM and its re-enumeration, the versions of the library and driver),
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

// ---- The converter's EEPROM ----
// Word access (FT_ReadEE, FT_WriteEE) and the structured read and program of
// the whole configuration (FT_EE_Read, FT_EE_Program). FT_CyclePort makes
// the converter leave the bus and enumerate again, so that new strings take
// effect; the handle is then only good for FT_Close.

enum : FT_STATUS {
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
};

typedef std::uint16_t FT_WORD;

// The structured configuration, as far as the FT232R's extensions (Version
// 2): a caller sets Signature1 0, Signature2 0xFFFFFFFF and the version it
// fills, and the library touches no field beyond that version. For
// FT_EE_Read the four texts point at the caller's buffers (sizes below);
// for FT_EE_Program at the texts to write.
constexpr FT_DWORD FT_PROGRAM_DATA_SIGNATURE1 = 0x00000000;
constexpr FT_DWORD FT_PROGRAM_DATA_SIGNATURE2 = 0xFFFFFFFF;
constexpr FT_DWORD FT_PROGRAM_DATA_VERSION_FT232R = 2;
constexpr unsigned FT_EE_MANUFACTURER_SIZE = 32;
constexpr unsigned FT_EE_MANUFACTURER_ID_SIZE = 16;
constexpr unsigned FT_EE_DESCRIPTION_SIZE = 64;
constexpr unsigned FT_EE_SERIAL_NUMBER_SIZE = 16;

struct FT_PROGRAM_DATA {
    FT_DWORD Signature1;
    FT_DWORD Signature2;
    FT_DWORD Version;
    FT_WORD VendorId;
    FT_WORD ProductId;
    char* Manufacturer;
    char* ManufacturerId;  // the serial number's prefix
    char* Description;
    char* SerialNumber;
    FT_WORD MaxPower;  // mA
    FT_WORD PnP;
    FT_WORD SelfPowered;
    FT_WORD RemoteWakeup;
    // Version 0 on: the FT232B ("Rev4") fields.
    std::uint8_t Rev4;
    std::uint8_t IsoIn;
    std::uint8_t IsoOut;
    std::uint8_t PullDownEnable;
    std::uint8_t SerNumEnable;
    std::uint8_t USBVersionEnable;
    FT_WORD USBVersion;
    // Version 1 on: the FT2232 ("Rev5") fields.
    std::uint8_t Rev5;
    std::uint8_t IsoInA;
    std::uint8_t IsoInB;
    std::uint8_t IsoOutA;
    std::uint8_t IsoOutB;
    std::uint8_t PullDownEnable5;
    std::uint8_t SerNumEnable5;
    std::uint8_t USBVersionEnable5;
    FT_WORD USBVersion5;
    std::uint8_t AIsHighCurrent;
    std::uint8_t BIsHighCurrent;
    std::uint8_t IFAIsFifo;
    std::uint8_t IFAIsFifoTar;
    std::uint8_t IFAIsFastSer;
    std::uint8_t AIsVCP;
    std::uint8_t IFBIsFifo;
    std::uint8_t IFBIsFifoTar;
    std::uint8_t IFBIsFastSer;
    std::uint8_t BIsVCP;
    // Version 2 on: the FT232R fields.
    std::uint8_t UseExtOsc;
    std::uint8_t HighDriveIOs;
    std::uint8_t EndpointSize;
    std::uint8_t PullDownEnableR;
    std::uint8_t SerNumEnableR;
    std::uint8_t InvertTXD;
    std::uint8_t InvertRXD;
    std::uint8_t InvertRTS;
    std::uint8_t InvertCTS;
    std::uint8_t InvertDTR;
    std::uint8_t InvertDSR;
    std::uint8_t InvertDCD;
    std::uint8_t InvertRI;
    std::uint8_t Cbus0;
    std::uint8_t Cbus1;
    std::uint8_t Cbus2;
    std::uint8_t Cbus3;
    std::uint8_t Cbus4;
    std::uint8_t RIsD2XX;  // nonzero: the D2XX driver, not the virtual COM port
};

extern "C" {
FT_STATUS FT_API FT_ReadEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD* value);
FT_STATUS FT_API FT_WriteEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD value);
FT_STATUS FT_API FT_EraseEE(FT_HANDLE handle);
FT_STATUS FT_API FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data);
FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data);
FT_STATUS FT_API FT_CyclePort(FT_HANDLE handle);
}

// ---- Versions, for a bench report ----
// The library's and an open device's driver version, each 0x00MMmmbb:
// major, minor and build as the vendor writes them in hexadecimal digits
// (0x00030214 is 3.02.14).
extern "C" {
FT_STATUS FT_API FT_GetLibraryVersion(FT_DWORD* version);
FT_STATUS FT_API FT_GetDriverVersion(FT_HANDLE handle, FT_DWORD* version);
}

#endif  // TERM4180_D2XX_H
