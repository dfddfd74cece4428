// The test driver's EEPROM calls and port cycle: each open handle reaches the
// EEPROM of the device it opened, every call is logged and may be scripted
// to fail (fake::Fn), and the structured calls build and read the image with
// the ft232r module, as the simulated converter does.
#include "fake_d2xx.h"
#include "program_data.h"

namespace fake {

// Returns a copy, so later driver calls do not alter what the test holds. An index past the list
// gives a zero-filled image instead of an error.
ft232r::Image Driver::eeprom(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < devices_.size() ? devices_[index].eeprom : ft232r::Image{};
}

// The image is stored as given, without any check, which is how a test sets up a corrupt one. An
// index past the list is ignored.
void Driver::setEeprom(std::size_t index, const ft232r::Image& image) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < devices_.size())
        devices_[index].eeprom = image;
}

// The caller must hold the mutex and use the pointer before releasing it, because adding a device
// may move the vector's elements. The map stores indexes rather than pointers for that reason.
Device* Driver::deviceOf(FT_HANDLE handle) {
    auto it = openedDevice_.find(handle);
    return it == openedDevice_.end() ? nullptr : &devices_[it->second];
}

namespace {

std::uint64_t handleArg(FT_HANDLE handle) {
    return reinterpret_cast<std::uintptr_t>(handle);
}

}  // namespace

// The handle is checked before the value pointer, so a call wrong in both ways reports
// FT_INVALID_HANDLE. A word offset at or past ft232r::kWords reads as 0 with FT_OK.
FT_STATUS Driver::readEE(FT_HANDLE handle, FT_DWORD offset, FT_WORD* value) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::ReadEE, &status)) {
        Device* d = deviceOf(handle);
        if (d == nullptr)
            status = FT_INVALID_HANDLE;
        else if (value == nullptr)
            status = FT_INVALID_PARAMETER;
        else
            *value = offset < ft232r::kWords ? d->eeprom[offset] : 0;
    }
    log({callName(Fn::ReadEE), {handleArg(handle), offset}, {}, {}, nowMs_, status});
    return status;
}

// Changes a single word and leaves the rest of the image as it is, so a checksum kept there is not
// recalculated. A write past the end succeeds without storing anything, and the log still shows
// its offset and value.
FT_STATUS Driver::writeEE(FT_HANDLE handle, FT_DWORD offset, FT_WORD value) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::WriteEE, &status)) {
        Device* d = deviceOf(handle);
        if (d == nullptr)
            status = FT_INVALID_HANDLE;
        else if (offset < ft232r::kWords)
            d->eeprom[offset] = value;
    }
    log({callName(Fn::WriteEE), {handleArg(handle), offset, value}, {}, {}, nowMs_, status});
    return status;
}

FT_STATUS Driver::eraseEE(FT_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_NOT_SUPPORTED;  // an FT232R's EEPROM has no erase
    // A script replaces the default status, so a test can even make the erase report FT_OK; the
    // image is unchanged in every case.
    if (!scripted(Fn::EraseEE, &status) && deviceOf(handle) == nullptr)
        status = FT_INVALID_HANDLE;
    log({callName(Fn::EraseEE), {handleArg(handle)}, {}, {}, nowMs_, status});
    return status;
}

FT_STATUS Driver::eeRead(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::EE_Read, &status)) {
        Device* d = deviceOf(handle);
        // An unknown handle is reported before the caller's structure is looked at. The structure
        // has to pass its check before it is filled in below.
        status = d == nullptr ? FT_INVALID_HANDLE : ft232r::checkProgramData(data);
        if (status == FT_OK) {
            const ft232r::Decoded decoded = ft232r::decode(d->eeprom);
            // Blank is tested ahead of validity so that an unprogrammed EEPROM gets its own status
            // and is not reported as a failed read. In both cases the caller's data is not filled
            // in.
            if (decoded.blank)
                status = FT_EEPROM_NOT_PROGRAMMED;
            else if (!decoded.valid())
                status = FT_EEPROM_READ_FAILED;
            else
                ft232r::fillProgramData(decoded.settings, data);
        }
    }
    log({callName(Fn::EE_Read), {handleArg(handle)}, {}, {}, nowMs_, status});
    return status;
}

FT_STATUS Driver::eeProgram(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    // Kept outside the branch for the log entry, whose text is the serial number being programmed.
    // It stays empty when a script, the handle or the structure check stops the call earlier.
    std::string serial;
    if (!scripted(Fn::EE_Program, &status)) {
        Device* d = deviceOf(handle);
        status = d == nullptr ? FT_INVALID_HANDLE : ft232r::checkProgramData(data);
        if (status == FT_OK) {
            const ft232r::Settings settings = ft232r::settingsOf(*data);
            serial = settings.serial;
            std::string error;
            // Encoding goes into a local image that is copied to the device on success, so
            // rejected settings leave the EEPROM as it was.
            ft232r::Image image{};
            if (ft232r::encode(settings, &image, &error))
                d->eeprom = image;
            else
                status = FT_INVALID_PARAMETER;
        }
    }
    log({callName(Fn::EE_Program), {handleArg(handle)}, serial, {}, nowMs_, status});
    return status;
}

// The strings that FT_OpenEx and the device list use are refreshed here, so programming new ones
// shows up after this call and not before. The device keeps its place in the list.
FT_STATUS Driver::cyclePort(FT_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    FT_STATUS status = FT_OK;
    if (!scripted(Fn::CyclePort, &status)) {
        Device* d = deviceOf(handle);
        if (d == nullptr) {
            status = FT_INVALID_HANDLE;
        } else {
            // Enumerated again: a valid image's strings, else the chip's
            // defaults and no serial number.
            const ft232r::Decoded decoded = ft232r::decode(d->eeprom);
            d->serial = decoded.valid() && decoded.settings.serialEnabled ? decoded.settings.serial
                                                                          : std::string();
            d->description =
                decoded.valid() ? decoded.settings.description : std::string("FT232R USB UART");
            // The handle no longer leads to a device, so further EEPROM calls on it return
            // FT_INVALID_HANDLE until the program opens the device again. The open count is not
            // touched, so anyOpen() stays true until FT_Close.
            openedDevice_.erase(handle);
        }
    }
    log({callName(Fn::CyclePort), {handleArg(handle)}, {}, {}, nowMs_, status});
    return status;
}

}  // namespace fake

extern "C" {

FT_STATUS FT_API FT_ReadEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD* value) {
    return fake::Driver::get().readEE(handle, wordOffset, value);
}

FT_STATUS FT_API FT_WriteEE(FT_HANDLE handle, FT_DWORD wordOffset, FT_WORD value) {
    return fake::Driver::get().writeEE(handle, wordOffset, value);
}

FT_STATUS FT_API FT_EraseEE(FT_HANDLE handle) {
    return fake::Driver::get().eraseEE(handle);
}

FT_STATUS FT_API FT_EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    return fake::Driver::get().eeRead(handle, data);
}

FT_STATUS FT_API FT_EE_Program(FT_HANDLE handle, FT_PROGRAM_DATA* data) {
    return fake::Driver::get().eeProgram(handle, data);
}

FT_STATUS FT_API FT_CyclePort(FT_HANDLE handle) {
    return fake::Driver::get().cyclePort(handle);
}

}  // extern "C"
