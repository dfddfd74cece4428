/*
 * Answers the driver's C functions from one shared Driver object, which a test scripts beforehand
 * and inspects afterwards. Each C function forwards to a method that takes the mutex, asks
 * scripted() whether a prepared status replaces the normal work, updates the modelled state if
 * not, and logs the call. Received bytes wait in a queue stamped with virtual arrival times; reads
 * and sleeps move the virtual clock forward, so waits cost no real time. Because the object
 * outlives a single test, reset() has to run before a test that relies on a fresh state.
 */
#include "fake_d2xx.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "timing.h"

namespace fake {

namespace {
// A place in a failNext queue that lets its call through.
constexpr FT_STATUS kPassThrough = 0xFFFFFFFFu;
}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// Fn without a name here. The strings also serve as keys: callsOf() compares them exactly with
// what was logged.
const char* callName(Fn fn) {
    switch (fn) {
        case Fn::OpenEx:
            return "FT_OpenEx";
        case Fn::Close:
            return "FT_Close";
        case Fn::SetLatencyTimer:
            return "FT_SetLatencyTimer";
        case Fn::SetBaudRate:
            return "FT_SetBaudRate";
        case Fn::SetDataCharacteristics:
            return "FT_SetDataCharacteristics";
        case Fn::SetTimeouts:
            return "FT_SetTimeouts";
        case Fn::Purge:
            return "FT_Purge";
        case Fn::Read:
            return "FT_Read";
        case Fn::Write:
            return "FT_Write";
        case Fn::SetBitMode:
            return "FT_SetBitMode";
        case Fn::GetDeviceInfo:
            return "FT_GetDeviceInfo";
        case Fn::SetChars:
            return "FT_SetChars";
        case Fn::CreateDeviceInfoList:
            return "FT_CreateDeviceInfoList";
        case Fn::GetDeviceInfoDetail:
            return "FT_GetDeviceInfoDetail";
        case Fn::ReadEE:
            return "FT_ReadEE";
        case Fn::WriteEE:
            return "FT_WriteEE";
        case Fn::EraseEE:
            return "FT_EraseEE";
        case Fn::EE_Read:
            return "FT_EE_Read";
        case Fn::EE_Program:
            return "FT_EE_Program";
        case Fn::CyclePort:
            return "FT_CyclePort";
    }
    return "?";
}

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// the program's threads can reach the driver without any set-up call.
Driver& Driver::get() {
    static Driver driver;
    return driver;
}

// Every data member except the mutex is put back here. A member added to the class needs its line
// too, or its value carries over into the next test. Handle numbering restarts as well, so a
// handle kept from before a reset can equal a new one.
void Driver::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    nowMs_ = 0;
    devices_.clear();
    openedDevice_.clear();
    failNext_.clear();
    failAlways_.clear();
    rx_.clear();
    shortWrites_.clear();
    writeHook_ = nullptr;
    afterReadHook_ = nullptr;
    calls_.clear();
    written_.clear();
    openCount_ = 0;
    nextHandle_ = 1;
    baud_ = 0;
    parity_ = 0;
    readTimeout_ = 0;
    writeTimeout_ = 0;
    bitMask_ = 0;
    bitMode_ = 0;
    inputPins_ = 0;
    eventChar_ = -1;
    infoType_ = 0;
    infoId_ = 0;
    infoSerial_.clear();
    infoDescription_.clear();
}

// The device's strings and its EEPROM image are separate copies of the same texts. FT_OpenEx
// searches the strings, so changing the image has no effect on finding the device until
// FT_CyclePort copies the strings over.
void Driver::addDevice(const std::string& serial, const std::string& description,
                       FT_DWORD listFlags) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device d{serial, description, listFlags, {}};
    ft232r::Settings s;
    s.serial = serial;
    s.description = description;
    std::string error;
    if (!ft232r::encode(s, &d.eeprom, &error))
        d.eeprom = ft232r::blankImage();  // texts no EEPROM can hold
    devices_.push_back(d);
}

// Statuses are appended to the function's queue, so successive scripts run one after the other. A
// status of FT_OK also takes the call: it reports success while the normal work is skipped.
void Driver::failNext(Fn fn, FT_STATUS status, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < times; ++i) failNext_[fn].push_back(status);
}

// Pass-through places hold the position of the calls that should work. With after = 2 the queue
// gets pass, pass, status, so the third call fails. The count starts behind anything already
// queued for the same function, not at the next call.
void Driver::failLater(Fn fn, FT_STATUS status, int after) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < after; ++i) failNext_[fn].push_back(kPassThrough);
    failNext_[fn].push_back(status);
}

// This is consulted after the failNext queue, so a queued status still wins for its call. A second
// failAlways for the same function replaces the first, and reset() is what removes it.
void Driver::failAlways(Fn fn, FT_STATUS status) {
    std::lock_guard<std::mutex> lock(mutex_);
    failAlways_[fn] = status;
}

void Driver::queueRx(const Bytes& bytes, std::uint64_t delayMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Arrival times must not decrease along the queue, because read() and purge() look at the
    // front and stop at the first byte that is too late. A byte queued for time 100 followed by
    // one for time 10 therefore gives both the time 100.
    std::uint64_t at = nowMs_ + delayMs;
    if (!rx_.empty())
        at = std::max(at, rx_.back().atMs);
    for (std::uint8_t b : bytes) rx_.push_back({at, b});
}

void Driver::setWriteHook(WriteHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    writeHook_ = std::move(hook);
}

void Driver::setAfterReadHook(ReadHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    afterReadHook_ = std::move(hook);
}

// The hook is copied under the lock and called after the lock is released. Calling it while
// holding the mutex would deadlock as soon as the hook used the driver, since std::mutex is not
// recursive. The copy also keeps the hook alive if another thread replaces it meanwhile.
void Driver::runAfterReadHook() {
    ReadHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = afterReadHook_;
    }
    if (hook)
        hook();
}

// Counts queue up, one per write that is not taken by a scripted status. A count above the size of
// the write is cut to that size, and 0 makes a write that succeeds without accepting anything.
void Driver::shortWriteNext(FT_DWORD count) {
    std::lock_guard<std::mutex> lock(mutex_);
    shortWrites_.push_back(count);
}

void Driver::setDeviceInfo(FT_DWORD type, FT_DWORD id, const std::string& serial,
                           const std::string& description) {
    std::lock_guard<std::mutex> lock(mutex_);
    infoType_ = type;
    infoId_ = id;
    infoSerial_ = serial;
    infoDescription_ = description;
}

void Driver::setInputPins(std::uint8_t levels) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputPins_ = levels;
}

// The log is returned by value, so the caller can walk it without the lock while other threads go
// on adding calls.
std::vector<Call> Driver::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<Call> Driver::callsOf(const std::string& fn) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Call> out;
    for (const Call& c : calls_) {
        if (c.fn == fn)
            out.push_back(c);
    }
    return out;
}

std::vector<std::string> Driver::callNames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.fn);
    return out;
}

Bytes Driver::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

// Just the record of calls and accepted bytes is dropped. Scripts, queued input, open handles,
// settings and the clock stay, so a test can discard its set-up phase and check what follows.
void Driver::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    written_.clear();
}

std::uint32_t Driver::baud() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return baud_;
}

std::uint8_t Driver::parity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return parity_;
}

FT_DWORD Driver::readTimeout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readTimeout_;
}

FT_DWORD Driver::writeTimeout() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeTimeout_;
}

std::uint8_t Driver::bitMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bitMode_;
}

int Driver::eventChar() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return eventChar_;
}

// Counts everything queued, including bytes whose arrival time still lies in the future.
std::size_t Driver::rxPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rx_.size();
}

bool Driver::anyOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCount_ > 0;
}

std::uint64_t Driver::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nowMs_;
}

// Moves the clock without a log entry, unlike sleep(), so a test can let time pass without adding
// to the calls it compares.
void Driver::advance(std::uint64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    nowMs_ += ms;
}

// The caller must already hold the mutex; locking here again would deadlock. Each call uses up one
// place of the function's queue, so a driver method must ask exactly once per call. A pass-through
// place is consumed and then falls through to failAlways_, so such a call still fails if a lasting
// failure is set. When false is returned, *status is untouched and the caller's default stands.
bool Driver::scripted(Fn fn, FT_STATUS* status) {
    auto next = failNext_.find(fn);
    if (next != failNext_.end() && !next->second.empty()) {
        const FT_STATUS scriptedStatus = next->second.front();
        next->second.pop_front();
        if (scriptedStatus != kPassThrough) {
            *status = scriptedStatus;
            return true;
        }
    }
    auto always = failAlways_.find(fn);
    if (always != failAlways_.end()) {
        *status = always->second;
        return true;
    }
    return false;
}

// Expects the mutex to be held by the caller. Methods log after their work is done, so that the
// entry carries the final status.
void Driver::log(Call call) {
    calls_.push_back(std::move(call));
}

FT_STATUS Driver::openEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Call call{callName(Fn::OpenEx), {flags}, static_cast<const char*>(arg), {}, nowMs_, FT_OK};
    FT_STATUS status = FT_OK;
    // An index equal to the size of the list means that no device matched. It stays that way when
    // a script takes the call.
    std::size_t matched = devices_.size();
    if (!scripted(Fn::OpenEx, &status)) {
        status = FT_DEVICE_NOT_FOUND;
        // The first device added wins when two share a serial number or description. Flags other
        // than the two tested below match nothing and end in FT_DEVICE_NOT_FOUND, even though key
        // then refers to the description.
        for (const Device& d : devices_) {
            const std::string& key = flags == FT_OPEN_BY_SERIAL_NUMBER ? d.serial : d.description;
            if ((flags == FT_OPEN_BY_SERIAL_NUMBER || flags == FT_OPEN_BY_DESCRIPTION) &&
                key == call.text) {
                status = FT_OK;
                matched = static_cast<std::size_t>(&d - devices_.data());
                break;
            }
        }
    }
    // This also runs for an open scripted to return FT_OK: it yields a handle and counts as open,
    // but gets no entry in openedDevice_, so the EEPROM calls reject that handle. Handle values
    // are 0x1001, 0x1002 and so on, never null and not reused before reset().
    if (status == FT_OK) {
        *handle = reinterpret_cast<FT_HANDLE>(static_cast<std::uintptr_t>(0x1000 + nextHandle_++));
        ++openCount_;
        if (matched != devices_.size())
            openedDevice_[*handle] = matched;
    }
    call.status = status;
    log(std::move(call));
    return status;
}

// The open count drops for a non-null handle and cannot go below zero. A scripted status leaves it
// unchanged, so anyOpen() stays true after a failed close.
FT_STATUS Driver::close(FT_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::Close, &status) && handle != nullptr && openCount_ > 0)
        --openCount_;
    log({callName(Fn::Close), {reinterpret_cast<std::uintptr_t>(handle)}, {}, {}, nowMs_, status});
    return status;
}

// The value is not kept as state; the log entry is where a test can see it. The result of
// scripted() can be ignored because there is no normal work to skip.
FT_STATUS Driver::setLatencyTimer(FT_HANDLE, std::uint8_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    scripted(Fn::SetLatencyTimer, &status);
    log({callName(Fn::SetLatencyTimer), {ms}, {}, {}, nowMs_, status});
    return status;
}

FT_STATUS Driver::setBaudRate(FT_HANDLE, FT_DWORD baud) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::SetBaudRate, &status))
        baud_ = baud;
    log({callName(Fn::SetBaudRate), {baud}, {}, {}, nowMs_, status});
    return status;
}

// Of the three values the parity alone is kept for parity(); word length and stop bits can be
// checked through the logged arguments.
FT_STATUS Driver::setDataCharacteristics(FT_HANDLE, std::uint8_t bits, std::uint8_t stop,
                                         std::uint8_t parity) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::SetDataCharacteristics, &status))
        parity_ = parity;
    log({callName(Fn::SetDataCharacteristics), {bits, stop, parity}, {}, {}, nowMs_, status});
    return status;
}

// The read time-out decides how far read() may move the clock. The write time-out is stored for
// inspection, as writes here take no virtual time.
FT_STATUS Driver::setTimeouts(FT_HANDLE, FT_DWORD readMs, FT_DWORD writeMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::SetTimeouts, &status)) {
        readTimeout_ = readMs;
        writeTimeout_ = writeMs;
    }
    log({callName(Fn::SetTimeouts), {readMs, writeMs}, {}, {}, nowMs_, status});
    return status;
}

FT_STATUS Driver::purge(FT_HANDLE, FT_DWORD mask) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    // Without the receive bit in the mask the queue is left alone and the call is merely logged.
    if (!scripted(Fn::Purge, &status) && (mask & FT_PURGE_RX) != 0) {
        // Only what has already arrived is thrown away.
        while (!rx_.empty() && rx_.front().atMs <= nowMs_) rx_.pop_front();
    }
    log({callName(Fn::Purge), {mask}, {}, {}, nowMs_, status});
    return status;
}

FT_STATUS Driver::read(FT_HANDLE, void* buffer, FT_DWORD toRead, FT_DWORD* received) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry is made before the clock moves, so atMs is the time at which the read began.
    Call call{callName(Fn::Read), {toRead}, {}, {}, nowMs_, FT_OK};
    FT_STATUS status = FT_OK;
    if (scripted(Fn::Read, &status)) {
        *received = 0;
        call.status = status;
        log(std::move(call));
        return status;
    }
    // A read returns when the requested count has arrived or the read
    // time-out has passed, with what came by then. A time-out of 0 is treated
    // as "take what is there now".
    const std::uint64_t deadline = nowMs_ + readTimeout_;
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    FT_DWORD got = 0;
    // Starting from the present time keeps the clock from running backwards when the bytes taken
    // arrived earlier.
    std::uint64_t lastArrival = nowMs_;
    while (got < toRead && !rx_.empty() && rx_.front().atMs <= deadline) {
        lastArrival = std::max(lastArrival, rx_.front().atMs);
        out[got++] = rx_.front().byte;
        rx_.pop_front();
    }
    // A full read ends with its last byte; a short one has waited out the whole time-out. Asking
    // for 0 bytes counts as full and takes no time.
    nowMs_ = got == toRead ? lastArrival : deadline;
    *received = got;
    call.data.assign(out, out + got);
    log(std::move(call));
    return FT_OK;
}

FT_STATUS Driver::write(FT_HANDLE, const void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint8_t* in = static_cast<const std::uint8_t*>(buffer);
    // All offered bytes go into the log entry, even if the write then fails or is shortened.
    // written_ receives the accepted part alone.
    Call call{callName(Fn::Write), {toWrite}, {}, Bytes(in, in + toWrite), nowMs_, FT_OK};
    FT_STATUS status = FT_OK;
    if (scripted(Fn::Write, &status)) {
        *written = 0;
    } else {
        FT_DWORD count = toWrite;
        if (!shortWrites_.empty()) {
            // Taking the smaller value keeps the copy below inside the caller's buffer. A scripted
            // failure does not reach this point, so it leaves the short-write queue for the next
            // write.
            count = std::min(count, shortWrites_.front());
            shortWrites_.pop_front();
        }
        *written = count;
        written_.insert(written_.end(), in, in + count);
        if (bitMode_ == FT_BITMODE_SYNC_BITBANG) {
            // Synchronous bit-bang: every byte written is sampled once.
            for (FT_DWORD i = 0; i < count; ++i) {
                // Output pins, whose mask bits are 1, read back the written level, and the others
                // show the scripted input level. With mask 0x0F, inputs 0x30 and a written 0xA5
                // the sample is 0x05 | 0x30 = 0x35.
                std::uint8_t sample =
                    static_cast<std::uint8_t>((in[i] & bitMask_) | (inputPins_ & ~bitMask_));
                rx_.push_back({nowMs_, sample});
            }
        } else if (writeHook_) {
            // The reply may not be stamped earlier than bytes already queued, for the same
            // ordering reason as in queueRx(). The hook is given the accepted bytes, so a
            // shortened write shows it just the part that got through.
            const std::uint64_t at = rx_.empty() ? nowMs_ : std::max(nowMs_, rx_.back().atMs);
            for (std::uint8_t b : writeHook_(Bytes(in, in + count))) rx_.push_back({at, b});
        }
    }
    call.status = status;
    log(std::move(call));
    return status;
}

// Mask and mode change together, and write() looks at both. A scripted failure leaves the previous
// mode in force, so later writes still behave according to it.
FT_STATUS Driver::setBitMode(FT_HANDLE, std::uint8_t mask, std::uint8_t mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::SetBitMode, &status)) {
        bitMask_ = mask;
        bitMode_ = mode;
    }
    log({callName(Fn::SetBitMode), {mask, mode}, {}, {}, nowMs_, status});
    return status;
}

// The answer comes from setDeviceInfo() and does not depend on the handle or on the device list.
// On a scripted status the output parameters are not written.
FT_STATUS Driver::getDeviceInfo(FT_HANDLE, FT_DWORD* type, FT_DWORD* id, char* serial,
                                char* description, void*) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::GetDeviceInfo, &status)) {
        *type = infoType_;
        *id = infoId_;
        std::strcpy(serial, infoSerial_.c_str());
        std::strcpy(description, infoDescription_.c_str());
    }
    log({callName(Fn::GetDeviceInfo), {}, {}, {}, nowMs_, status});
    return status;
}

FT_STATUS Driver::setChars(FT_HANDLE, std::uint8_t eventChar, std::uint8_t eventOn,
                           std::uint8_t errorChar, std::uint8_t errorOn) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::SetChars, &status))
        eventChar_ = eventOn != 0 ? eventChar : -1;
    log({callName(Fn::SetChars), {eventChar, eventOn, errorChar, errorOn}, {}, {}, nowMs_, status});
    return status;
}

FT_STATUS Driver::createDeviceInfoList(FT_DWORD* count) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::CreateDeviceInfoList, &status))
        *count = static_cast<FT_DWORD>(devices_.size());
    log({callName(Fn::CreateDeviceInfoList), {}, {}, {}, nowMs_, status});
    return status;
}

// An index past the list gives FT_DEVICE_NOT_FOUND. Null output pointers are skipped, so a caller
// can ask for some of the values. The texts are cut to their buffer size including the terminator,
// and the location is made up from the index: 0x11 for the first device, 0x12 for the second.
FT_STATUS Driver::getDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type, FT_DWORD* id,
                                      FT_DWORD* locationId, void* serial, void* description,
                                      FT_HANDLE* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::GetDeviceInfoDetail, &status)) {
        if (index >= devices_.size()) {
            status = FT_DEVICE_NOT_FOUND;
        } else {
            const Device& d = devices_[index];
            if (flags != nullptr)
                *flags = d.listFlags;
            if (type != nullptr)
                *type = infoType_;
            if (id != nullptr)
                *id = infoId_;
            if (locationId != nullptr)
                *locationId = 0x11 + index;
            if (serial != nullptr)
                std::snprintf(static_cast<char*>(serial), FT_SERIAL_NUMBER_SIZE, "%s",
                              d.serial.c_str());
            if (description != nullptr)
                std::snprintf(static_cast<char*>(description), FT_DESCRIPTION_SIZE, "%s",
                              d.description.c_str());
            if (handle != nullptr)
                *handle = nullptr;
        }
    }
    log({callName(Fn::GetDeviceInfoDetail), {index}, {}, {}, nowMs_, status});
    return status;
}

void Driver::sleep(std::uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the clock moves, so atMs is the start of the wait: a sleep of 500 at time 100
    // is recorded at 100 and ends at 600.
    log({"Sleep", {ms}, {}, {}, nowMs_, 0});
    nowMs_ += ms;
}

}  // namespace fake

extern "C" {

FT_STATUS FT_API FT_OpenEx(void* arg, FT_DWORD flags, FT_HANDLE* handle) {
    return fake::Driver::get().openEx(arg, flags, handle);
}
FT_STATUS FT_API FT_Close(FT_HANDLE handle) {
    return fake::Driver::get().close(handle);
}
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms) {
    return fake::Driver::get().setLatencyTimer(handle, ms);
}
FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE handle, FT_DWORD baud) {
    return fake::Driver::get().setBaudRate(handle, baud);
}
FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength,
                                           std::uint8_t stopBits, std::uint8_t parity) {
    return fake::Driver::get().setDataCharacteristics(handle, wordLength, stopBits, parity);
}
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, FT_DWORD readMs, FT_DWORD writeMs) {
    return fake::Driver::get().setTimeouts(handle, readMs, writeMs);
}
FT_STATUS FT_API FT_Purge(FT_HANDLE handle, FT_DWORD mask) {
    return fake::Driver::get().purge(handle, mask);
}
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, FT_DWORD toRead, FT_DWORD* received) {
    // read() has released the mutex by the time the hook runs, which is what lets the hook call
    // the driver. The status is saved first, so the hook cannot change what this read returns. The
    // hook runs after failed reads too.
    const FT_STATUS status = fake::Driver::get().read(handle, buffer, toRead, received);
    fake::Driver::get().runAfterReadHook();
    return status;
}
FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, FT_DWORD toWrite, FT_DWORD* written) {
    return fake::Driver::get().write(handle, buffer, toWrite, written);
}
FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    return fake::Driver::get().setBitMode(handle, mask, mode);
}
FT_STATUS FT_API FT_GetDeviceInfo(FT_HANDLE handle, FT_DWORD* type, FT_DWORD* id,
                                  char* serialNumber, char* description, void* reserved) {
    return fake::Driver::get().getDeviceInfo(handle, type, id, serialNumber, description, reserved);
}

FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, std::uint8_t eventChar,
                             std::uint8_t eventCharEnabled, std::uint8_t errorChar,
                             std::uint8_t errorCharEnabled) {
    return fake::Driver::get().setChars(handle, eventChar, eventCharEnabled, errorChar,
                                        errorCharEnabled);
}
FT_STATUS FT_API FT_CreateDeviceInfoList(FT_DWORD* count) {
    return fake::Driver::get().createDeviceInfoList(count);
}
FT_STATUS FT_API FT_GetDeviceInfoDetail(FT_DWORD index, FT_DWORD* flags, FT_DWORD* type,
                                        FT_DWORD* id, FT_DWORD* locationId, void* serialNumber,
                                        void* description, FT_HANDLE* handle) {
    return fake::Driver::get().getDeviceInfoDetail(index, flags, type, id, locationId, serialNumber,
                                                   description, handle);
}

}  // extern "C"

// The platform's timing service, on the virtual clock.
void sleepMs(std::uint32_t ms) {
    // Returns at once in real time. A loop that waits by sleeping and checking monotonicMs() still
    // ends, because each sleep moves the same clock.
    fake::Driver::get().sleep(ms);
}
std::uint64_t monotonicMs() {
    return fake::Driver::get().now();
}
