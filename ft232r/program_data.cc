/*
 * Translates between the D2XX driver's FT_PROGRAM_DATA record and Settings. A record from a caller
 * should pass the signature and version check before it is read or filled, since neither
 * conversion tests it. Filling writes the strings through the record's own pointers, so those must
 * be set beforehand; ProgramRecord does this on construction.
 */
#include "program_data.h"

#include <algorithm>
#include <cstring>

namespace ft232r {

namespace {

// A null pointer reads as an empty string, so an unset text and an empty one look the same
// afterwards.
std::string text(const char* p) {
    return p != nullptr ? std::string(p) : std::string();
}

// Longer text is cut to size - 1 characters so that the terminator fits. The size must be at least
// 1, since size - 1 would wrap at 0.
void copyText(char* to, const std::string& from, std::size_t size) {
    if (to == nullptr)
        return;
    const std::size_t n = std::min(from.size(), size - 1);
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

}  // namespace

// The null test comes first because the others dereference data. Higher versions than the FT232R's
// pass as well.
FT_STATUS checkProgramData(const FT_PROGRAM_DATA* data) {
    if (data == nullptr || data->Signature1 != FT_PROGRAM_DATA_SIGNATURE1 ||
        data->Signature2 != FT_PROGRAM_DATA_SIGNATURE2 ||
        data->Version < FT_PROGRAM_DATA_VERSION_FT232R)
        return FT_INVALID_PARAMETER;
    return FT_OK;
}

// No ranges are checked here; encode does that. The record supplies no releaseNumber, so the
// default stays.
Settings settingsOf(const FT_PROGRAM_DATA& d) {
    Settings s;
    s.vendorId = d.VendorId;
    s.productId = d.ProductId;
    s.manufacturer = text(d.Manufacturer);
    s.description = text(d.Description);
    s.serial = text(d.SerialNumber);
    s.maxPowerMa = d.MaxPower;
    s.plugAndPlay = d.PnP != 0;
    s.selfPowered = d.SelfPowered != 0;
    s.remoteWakeup = d.RemoteWakeup != 0;
    s.usbVersion = d.USBVersion != 0 ? d.USBVersion : 0x0200;
    s.externalOscillator = d.UseExtOsc != 0;
    s.highCurrentIo = d.HighDriveIOs != 0;
    s.pullDownsInSuspend = d.PullDownEnableR != 0;
    s.serialEnabled = d.SerNumEnableR != 0;
    // The array order is the bit order of invert and must match fillProgramData's: InvertRXD and
    // InvertRI alone give 0x82.
    const std::uint8_t inverted[8] = {d.InvertTXD, d.InvertRXD, d.InvertRTS, d.InvertCTS,
                                      d.InvertDTR, d.InvertDSR, d.InvertDCD, d.InvertRI};
    s.invert = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (inverted[bit] != 0)
            s.invert = static_cast<std::uint8_t>(s.invert | (1u << bit));
    }
    s.cbus = {d.Cbus0, d.Cbus1, d.Cbus2, d.Cbus3, d.Cbus4};
    s.loadVcp = d.RIsD2XX == 0;
    return s;
}

// Leaves the signatures, version and string pointers as the caller set them.
void fillProgramData(const Settings& s, FT_PROGRAM_DATA* d) {
    d->VendorId = s.vendorId;
    d->ProductId = s.productId;
    copyText(d->Manufacturer, s.manufacturer, FT_EE_MANUFACTURER_SIZE);
    // The first two characters of the serial number, or fewer if it is shorter; an empty one gives
    // an empty text.
    copyText(d->ManufacturerId, s.serial.substr(0, 2), FT_EE_MANUFACTURER_ID_SIZE);
    copyText(d->Description, s.description, FT_EE_DESCRIPTION_SIZE);
    copyText(d->SerialNumber, s.serial, FT_EE_SERIAL_NUMBER_SIZE);
    d->MaxPower = s.maxPowerMa;
    d->PnP = s.plugAndPlay ? 1 : 0;
    d->SelfPowered = s.selfPowered ? 1 : 0;
    d->RemoteWakeup = s.remoteWakeup ? 1 : 0;
    d->Rev4 = 0;
    d->IsoIn = 0;
    d->IsoOut = 0;
    // Pull-downs and serial enable go into both the older fields and the R ones; settingsOf reads
    // only the R ones.
    d->PullDownEnable = s.pullDownsInSuspend ? 1 : 0;
    d->SerNumEnable = s.serialEnabled ? 1 : 0;
    d->USBVersionEnable = 0;
    d->USBVersion = s.usbVersion;
    d->UseExtOsc = s.externalOscillator ? 1 : 0;
    d->HighDriveIOs = s.highCurrentIo ? 1 : 0;
    d->EndpointSize = 64;
    d->PullDownEnableR = s.pullDownsInSuspend ? 1 : 0;
    d->SerNumEnableR = s.serialEnabled ? 1 : 0;
    std::uint8_t* inverted[8] = {&d->InvertTXD, &d->InvertRXD, &d->InvertRTS, &d->InvertCTS,
                                 &d->InvertDTR, &d->InvertDSR, &d->InvertDCD, &d->InvertRI};
    for (int bit = 0; bit < 8; ++bit) *inverted[bit] = (s.invert >> bit) & 1;
    d->Cbus0 = s.cbus[0];
    d->Cbus1 = s.cbus[1];
    d->Cbus2 = s.cbus[2];
    d->Cbus3 = s.cbus[3];
    d->Cbus4 = s.cbus[4];
    d->RIsD2XX = s.loadVcp ? 0 : 1;
}

// Makes data pass checkProgramData and gives each text a destination; with null pointers copyText
// would skip the strings silently.
ProgramRecord::ProgramRecord() {
    data.Signature1 = FT_PROGRAM_DATA_SIGNATURE1;
    data.Signature2 = FT_PROGRAM_DATA_SIGNATURE2;
    data.Version = FT_PROGRAM_DATA_VERSION_FT232R;
    data.Manufacturer = manufacturer;
    data.ManufacturerId = manufacturerId;
    data.Description = description;
    data.SerialNumber = serial;
}

}  // namespace ft232r
