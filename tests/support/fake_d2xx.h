// The unit tests' driver: defines the driver functions, records every
// call with its arguments and the virtual time at which it was made, returns
// scripted results, and models the read time-out on a virtual clock. It also
// stands in for the platform's sleep and clock, so that every wait of the
// program advances the virtual clock and shows in the call log as "Sleep".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "d2xx.h"
#include "ft232r_eeprom.h"

namespace fake {

using Bytes = std::vector<std::uint8_t>;

struct Call {
    std::string fn;                   // "FT_Write", "Sleep", ...
    std::vector<std::uint64_t> args;  // numeric arguments in declaration order
    std::string text;                 // FT_OpenEx: the serial number or description
    Bytes data;                       // FT_Write: the bytes offered; FT_Read: the bytes delivered
    std::uint64_t atMs = 0;           // virtual time when the call began
    std::uint32_t status = FT_OK;     // what it returned (Sleep: 0)
};

// The driver functions a scripted failure can take. Named by the compiler, so
// that a misspelt function does not build rather than inject nothing.
enum class Fn {
    OpenEx,
    Close,
    SetLatencyTimer,
    SetBaudRate,
    SetDataCharacteristics,
    SetTimeouts,
    Purge,
    Read,
    Write,
    SetBitMode,
    GetDeviceInfo,
    SetChars,
    CreateDeviceInfoList,
    GetDeviceInfoDetail,
    ReadEE,
    WriteEE,
    EraseEE,
    EE_Read,
    EE_Program,
    CyclePort,
};

// The name the call log gives it: "FT_Write" for Fn::Write.
const char* callName(Fn fn);

struct Device {
    std::string serial;
    std::string description;
    FT_DWORD listFlags = 0;  // what FT_GetDeviceInfoDetail reports besides FT_FLAGS_OPENED
    // Its FT232R EEPROM, at first programmed with the serial number and
    // description; FT_CyclePort makes the device take the strings in it.
    ft232r::Image eeprom{};
};

class Driver {
  public:
    // The one instance behind the driver functions.
    static Driver& get();

    // Back to the start: no devices, no scripts, an empty log, time 0.
    void reset();

    // A device that FT_OpenEx can find by serial number (flag 1) or by
    // description (flag 2). Each opened device gets its own handle value.
    // FT_CreateDeviceInfoList lists the devices in the order added, with
    // listFlags and the type and id of setDeviceInfo.
    void addDevice(const std::string& serial, const std::string& description,
                   FT_DWORD listFlags = 0);

    // The next `times` calls of `fn` return `status` (and do nothing else).
    void failNext(Fn fn, FT_STATUS status, int times = 1);
    // The call of `fn` that follows the next `after` calls returns `status`
    // (and does nothing else); the `after` calls before it work normally.
    void failLater(Fn fn, FT_STATUS status, int after);
    // Every call of `fn` returns `status` from now on.
    void failAlways(Fn fn, FT_STATUS status);

    // Bytes that arrive `delayMs` after now (virtual time), in order after
    // everything queued before.
    void queueRx(const Bytes& bytes, std::uint64_t delayMs = 0);

    // Called with the bytes of every accepted write outside bit-bang mode; what
    // it returns arrives at once, after anything queued before. It runs under
    // the driver's lock and must not call the driver. Cleared by reset().
    using WriteHook = std::function<Bytes(const Bytes& written)>;
    void setWriteHook(WriteHook hook);

    // Called after every FT_Read has returned, on the reading thread and
    // outside the driver's lock, so that it may call the driver or change the
    // port (a test's way to end the receive loop). It is copied for each
    // call, so its state belongs outside it. Cleared by reset().
    using ReadHook = std::function<void()>;
    void setAfterReadHook(ReadHook hook);
    void runAfterReadHook();

    // The next FT_Write reports `count` bytes written (FT_OK).
    void shortWriteNext(FT_DWORD count);

    // FT_GetDeviceInfo's answer.
    void setDeviceInfo(FT_DWORD type, FT_DWORD id, const std::string& serial,
                       const std::string& description);

    // Pin levels the converter samples on its input pins in bit-bang mode.
    void setInputPins(std::uint8_t levels);

    // The EEPROM of the device added index-th (from 0), and a way to give it
    // another (blank, corrupt, factory-fresh); FT_ReadEE, FT_WriteEE,
    // FT_EE_Read and FT_EE_Program work on it as the simulation's converter
    // does (fake_d2xx_eeprom.cc), FT_CyclePort renames the device after it.
    ft232r::Image eeprom(std::size_t index) const;
    void setEeprom(std::size_t index, const ft232r::Image& image);

    // What happened.
    std::vector<Call> calls() const;
    std::vector<Call> callsOf(const std::string& fn) const;
    std::vector<std::string> callNames() const;  // e.g. {"FT_SetBitMode", "FT_Write", "Sleep", ...}
    Bytes written() const;                       // every byte that writes accepted, in order
    void clearCalls();

    // Device state as last set.
    std::uint32_t baud() const;
    std::uint8_t parity() const;
    FT_DWORD readTimeout() const;
    FT_DWORD writeTimeout() const;
    std::uint8_t bitMode() const;
    // FT_SetChars as last set: the event character, -1 when disabled.
    int eventChar() const;
    std::size_t rxPending() const;
    bool anyOpen() const;

    // Virtual time.
    std::uint64_t now() const;
    void advance(std::uint64_t ms);

    // Driver and platform entry points (called by the extern "C" functions).
    FT_STATUS openEx(void* arg, FT_DWORD flags, FT_HANDLE* handle);
    FT_STATUS close(FT_HANDLE handle);
    FT_STATUS setLatencyTimer(FT_HANDLE handle, std::uint8_t ms);
    FT_STATUS setBaudRate(FT_HANDLE handle, FT_DWORD baud);
    FT_STATUS setDataCharacteristics(FT_HANDLE handle, std::uint8_t bits, std::uint8_t stop,
                                     std::uint8_t parity);
    FT_STATUS setTimeouts(FT_HANDLE handle, FT_DWORD readMs, FT_DWORD writeMs);
    FT_STATUS purge(FT_HANDLE handle, FT_DWORD mask);
    FT_STATUS read(FT_HANDLE handle, void* buffer, FT_DWORD toRead, FT_DWORD* received);
    FT_STATUS write(FT_HANDLE handle, const void* buffer, FT_DWORD toWrite, FT_DWORD* written);
    FT_STATUS setBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode);
    FT_STATUS getDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id, char* serial,
                            char* description, void* reserved);
    FT_STATUS setChars(FT_HANDLE handle, std::uint8_t eventChar, std::uint8_t eventOn,
                       std::uint8_t errorChar, std::uint8_t errorOn);
    FT_STATUS createDeviceInfoList(FT_DWORD* count);
    FT_STATUS getDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id,
                                  FT_DWORD* locationId, void* serial, void* description,
                                  FT_HANDLE* handle);
    FT_STATUS readEE(FT_HANDLE handle, FT_DWORD offset, FT_WORD* value);
    FT_STATUS writeEE(FT_HANDLE handle, FT_DWORD offset, FT_WORD value);
    FT_STATUS eraseEE(FT_HANDLE handle);
    FT_STATUS eeRead(FT_HANDLE handle, FT_PROGRAM_DATA* data);
    FT_STATUS eeProgram(FT_HANDLE handle, FT_PROGRAM_DATA* data);
    FT_STATUS cyclePort(FT_HANDLE handle);
    void sleep(std::uint32_t ms);

  private:
    // The device behind an open handle, or null (a scripted open has none).
    Device* deviceOf(FT_HANDLE handle);
    struct Arrival {
        std::uint64_t atMs;
        std::uint8_t byte;
    };

    // Returns true (and the status) when a scripted failure takes this call.
    bool scripted(Fn fn, FT_STATUS* status);
    void log(Call call);

    mutable std::mutex mutex_;
    std::uint64_t nowMs_ = 0;
    std::vector<Device> devices_;
    std::map<FT_HANDLE, std::size_t> openedDevice_;
    std::map<Fn, std::deque<FT_STATUS>> failNext_;
    std::map<Fn, FT_STATUS> failAlways_;
    std::deque<Arrival> rx_;
    std::deque<FT_DWORD> shortWrites_;
    WriteHook writeHook_;
    ReadHook afterReadHook_;
    std::vector<Call> calls_;
    Bytes written_;
    int openCount_ = 0;
    int nextHandle_ = 1;
    std::uint32_t baud_ = 0;
    std::uint8_t parity_ = 0;
    FT_DWORD readTimeout_ = 0;
    FT_DWORD writeTimeout_ = 0;
    std::uint8_t bitMask_ = 0;
    std::uint8_t bitMode_ = 0;
    std::uint8_t inputPins_ = 0;
    int eventChar_ = -1;
    FT_DWORD infoType_ = 0;
    FT_DWORD infoId_ = 0;
    std::string infoSerial_;
    std::string infoDescription_;
};

}  // namespace fake
