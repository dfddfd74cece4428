// The FT232R's answers to the standard requests of chapter 9 of the USB 2.0
// standard, as a full-speed device with one configuration, one
// interface without alternate settings and two bulk endpoints: its
// descriptors (those a full-speed-only device lacks, the device qualifier,
// the other-speed configuration and the BOS, stall), its status, the
// configuration, the interface's setting, and the remote wake-up and
// endpoint halt features. What a device does not take stalls.
#include <algorithm>
#include <cstring>

#include "ft232r.h"
#include "libusb_abi.h"

namespace usbsim {

namespace {

// bRequest
constexpr std::uint8_t kGetStatus = 0x00;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kSetFeature = 0x03;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kSetConfiguration = 0x09;
constexpr std::uint8_t kGetInterface = 0x0A;
constexpr std::uint8_t kSetInterface = 0x0B;

// bmRequestType: direction bit 7, the recipient in bits 0-4.
constexpr std::uint8_t kDeviceToHost = 0x80;
constexpr std::uint8_t kToDevice = 0, kToInterface = 1, kToEndpoint = 2;

// Descriptor types.
constexpr std::uint8_t kDevice = 1, kConfiguration = 2, kString = 3;

// Feature selectors.
constexpr std::uint16_t kEndpointHalt = 0, kRemoteWakeup = 1;

constexpr std::uint16_t kUsEnglish = 0x0409;

int reply(const std::vector<std::uint8_t>& bytes, std::uint8_t* data, std::uint16_t length) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), length);
    if (n > 0) {
        if (data == nullptr)
            return LIBUSB_ERROR_INVALID_PARAM;
        std::memcpy(data, bytes.data(), n);
    }
    return static_cast<int>(n);
}

}  // namespace

std::vector<std::uint8_t> Ft232r::stringDescriptorBytes(std::uint8_t index) const {
    if (index == 0)
        return {4, kString, kUsEnglish & 0xFF, kUsEnglish >> 8};
    const std::string text = stringDescriptor(index);
    if (text.empty())
        return {};
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(2 + 2 * text.size()), kString};
    for (char c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

int Ft232r::standardRequest(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                            std::uint16_t index, std::uint8_t* data, std::uint16_t length) {
    const bool in = (requestType & kDeviceToHost) != 0;
    const std::uint8_t recipient = requestType & 0x1F;
    const bool toDevice = recipient == kToDevice;
    const bool toInterface = recipient == kToInterface && (index & 0xFF) == 0;
    const std::uint8_t endpoint = static_cast<std::uint8_t>(index & 0xFF);
    const bool toEndpoint = recipient == kToEndpoint &&
                            (endpoint == 0 || endpoint == 0x80 || endpoint == kBulkInEndpoint ||
                             endpoint == kBulkOutEndpoint);
    bool* halt = endpoint == kBulkInEndpoint    ? &haltIn_
                 : endpoint == kBulkOutEndpoint ? &haltOut_
                                                : nullptr;
    switch (request) {
        case kGetDescriptor: {
            if (!in || !toDevice)
                break;
            const std::uint8_t type = static_cast<std::uint8_t>(value >> 8);
            const std::uint8_t which = static_cast<std::uint8_t>(value & 0xFF);
            std::vector<std::uint8_t> bytes;
            if (type == kDevice && which == 0)
                bytes = deviceDescriptor();
            else if (type == kConfiguration && which == 0)
                bytes = configurationDescriptor();
            else if (type == kString && (which == 0 || index == kUsEnglish))
                bytes = stringDescriptorBytes(which);
            if (bytes.empty())
                return LIBUSB_ERROR_PIPE;  // the qualifier, other speed, BOS, ...: a stall
            return reply(bytes, data, length);
        }
        case kGetStatus: {
            if (!in || !(toDevice || toInterface || toEndpoint))
                break;
            std::uint8_t status = 0;
            if (toDevice) {
                // Self powered as the configuration descriptor says, then
                // whether the host has enabled remote wake-up.
                status = static_cast<std::uint8_t>((configurationDescriptor()[7] & 0x40) >> 6 |
                                                   (remoteWakeupEnabled_ ? 2 : 0));
            } else if (toEndpoint && halt != nullptr) {
                status = *halt ? 1 : 0;
            }
            return reply({status, 0}, data, length);
        }
        case kClearFeature:
        case kSetFeature: {
            if (in)
                break;
            const bool set = request == kSetFeature;
            if (toDevice && value == kRemoteWakeup && (configurationDescriptor()[7] & 0x20) != 0) {
                remoteWakeupEnabled_ = set;
                return 0;
            }
            if (toEndpoint && value == kEndpointHalt) {
                if (halt != nullptr)
                    *halt = set;
                return 0;
            }
            break;  // test mode and the rest: not for a full-speed device
        }
        case kGetConfiguration:
            if (!in || !toDevice)
                break;
            return reply({configuration_}, data, length);
        case kSetConfiguration:
            if (in || !toDevice || value > 1)
                break;
            configuration_ = static_cast<std::uint8_t>(value);
            haltIn_ = haltOut_ = false;
            return 0;
        case kGetInterface:
            if (!in || !toInterface || configuration_ == 0)
                break;
            return reply({0}, data, length);
        case kSetInterface:
            if (in || !toInterface || value != 0 || configuration_ == 0)
                break;
            haltIn_ = haltOut_ = false;
            return 0;
        default:
            break;
    }
    return LIBUSB_ERROR_PIPE;
}

}  // namespace usbsim
