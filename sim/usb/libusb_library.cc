// libusb's calls about the library itself: its version, the names and
// texts of its error codes, its options, logging and capabilities. The
// log level and callback are kept but nothing is logged through them: the
// simulation's own messages go to stderr.
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "libusb_abi.h"
#include "libusb_library.h"

namespace usbsim {

namespace {

std::atomic<bool> discovery{true};
std::atomic<int> logLevel{0};
std::atomic<libusb_log_cb> logCallback{nullptr};

// The text of libusb_strerror, English only.
const char* errorText(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return "Success";
        case LIBUSB_ERROR_IO: return "Input/output error";
        case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
        case LIBUSB_ERROR_ACCESS: return "Access denied (no permission on the device)";
        case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been unplugged)";
        case LIBUSB_ERROR_NOT_FOUND: return "Not found";
        case LIBUSB_ERROR_BUSY: return "Resource busy";
        case LIBUSB_ERROR_TIMEOUT: return "Timed out";
        case LIBUSB_ERROR_OVERFLOW: return "Overflow";
        case LIBUSB_ERROR_PIPE: return "Pipe error (the endpoint stalled)";
        case LIBUSB_ERROR_INTERRUPTED: return "Interrupted";
        case LIBUSB_ERROR_NO_MEM: return "Out of memory";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "Not supported by this library";
        case LIBUSB_ERROR_OTHER: return "Other error";
        default: return "Unknown error";
    }
}

}  // namespace

bool deviceDiscovery() {
    return discovery.load();
}

}  // namespace usbsim

extern "C" {

// The version of the interface it stands in for; `describe` tells it apart.
const libusb_version* libusb_get_version() {
    static const libusb_version version = {1, 0, 26, 0, "",
                                           "usbsim: 4180term's simulated libusb, not for hardware"};
    return &version;
}

int libusb_has_capability(std::uint32_t capability) {
    switch (capability) {
        case LIBUSB_CAP_HAS_CAPABILITY:
        case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER:
            return 1;
        default:  // no hotplug events, no HID access
            return 0;
    }
}

// The codes' names, and for 1 to 6 the transfer statuses', as libusb gives them.
const char* libusb_error_name(int code) {
    switch (code) {
        case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
        case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
        case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
        case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
        case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
        case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
        case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
        case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
        default: return "**UNKNOWN**";
    }
}

const char* libusb_strerror(int code) {
    return usbsim::errorText(code);
}

// Only English texts: another language is not found, as libusb answers
// for one it lacks.
int libusb_setlocale(const char* locale) {
    if (locale == nullptr || std::strlen(locale) < 2 ||
        (std::strlen(locale) > 2 && locale[2] != '_' && locale[2] != '-' && locale[2] != '.'))
        return LIBUSB_ERROR_INVALID_PARAM;
    if ((locale[0] | 0x20) != 'e' || (locale[1] | 0x20) != 'n')
        return LIBUSB_ERROR_NOT_FOUND;
    return LIBUSB_SUCCESS;
}

void libusb_set_debug(libusb_context* /*context*/, int level) {
    usbsim::logLevel = level;
}

void libusb_set_log_cb(libusb_context* /*context*/, libusb_log_cb callback, int /*mode*/) {
    usbsim::logCallback = callback;
}

// The log level is kept; there is no usbdk on Linux; without device
// discovery the bus lists nothing.
int libusb_set_option(libusb_context* /*context*/, int option, ...) {
    switch (option) {
        case LIBUSB_OPTION_LOG_LEVEL: {
            va_list args;
            va_start(args, option);
            const int level = va_arg(args, int);
            va_end(args);
            if (level < 0 || level > 4)
                return LIBUSB_ERROR_INVALID_PARAM;
            usbsim::logLevel = level;
            return LIBUSB_SUCCESS;
        }
        case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
            usbsim::discovery = false;
            return LIBUSB_SUCCESS;
        case LIBUSB_OPTION_USE_USBDK:
            return LIBUSB_ERROR_NOT_SUPPORTED;
        default:
            return LIBUSB_ERROR_INVALID_PARAM;
    }
}

}  // extern "C"
