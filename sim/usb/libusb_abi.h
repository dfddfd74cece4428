// The structures and constants of libusb-1.0's public interface (1.0.26, as
// Debian 12 ships it) that the simulated library uses, declared here from
// the library's API documentation. The layouts and values are libusb-1.0's
// ABI (Debian's libusb-1.0-0 exports its functions without symbol
// versions), so that the unmodified libftdi1, pyusb and lsusb run on top.
#pragma once

#include <cstdint>
#include <sys/types.h>

extern "C" {

// Gives host programs and the simulated library one C-linkage view of the data they exchange.
// Programs hold only pointers to the first three types, whose contents libusb_sim.cc defines.
// Descriptors form a tree from configuration through interface and alternate setting to endpoint,
// while a transfer carries a request in and its status and byte count back to a callback. Field
// order, widths and padding must stay as they are, since already compiled programs read these
// structures directly.
struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// Failures are negative so that one return value can also carry a count: a control transfer
// returns 18 for 18 bytes, -9 for a stall.
enum libusb_error_code {
    LIBUSB_SUCCESS = 0,
    LIBUSB_ERROR_IO = -1,
    LIBUSB_ERROR_INVALID_PARAM = -2,
    LIBUSB_ERROR_ACCESS = -3,
    LIBUSB_ERROR_NO_DEVICE = -4,
    LIBUSB_ERROR_NOT_FOUND = -5,
    LIBUSB_ERROR_BUSY = -6,
    LIBUSB_ERROR_TIMEOUT = -7,
    LIBUSB_ERROR_OVERFLOW = -8,
    LIBUSB_ERROR_PIPE = -9,
    LIBUSB_ERROR_INTERRUPTED = -10,
    LIBUSB_ERROR_NO_MEM = -11,
    LIBUSB_ERROR_NOT_SUPPORTED = -12,
    LIBUSB_ERROR_OTHER = -99,
};

struct libusb_device_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    // The three string fields are indexes, not text; libusb_get_string_descriptor_ascii refuses
    // index 0.
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};

// Larger than the 7 bytes on the wire, so the parser fills it field by field, from offsets 18 and
// 25 of the configuration, and zeroes the last two byte fields.
struct libusb_endpoint_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bEndpointAddress;
    std::uint8_t bmAttributes;
    std::uint16_t wMaxPacketSize;
    std::uint8_t bInterval;
    std::uint8_t bRefresh;
    std::uint8_t bSynchAddress;
    const unsigned char* extra;
    int extra_length;
};

struct libusb_interface_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bInterfaceNumber;
    std::uint8_t bAlternateSetting;
    std::uint8_t bNumEndpoints;
    std::uint8_t bInterfaceClass;
    std::uint8_t bInterfaceSubClass;
    std::uint8_t bInterfaceProtocol;
    std::uint8_t iInterface;
    const libusb_endpoint_descriptor* endpoint;
    const unsigned char* extra;
    int extra_length;
};

struct libusb_interface {
    const libusb_interface_descriptor* altsetting;
    int num_altsetting;
};

struct libusb_config_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    // Counts wire bytes, not this structure's size: 9 + 9 + 2 * 7 = 32 for the layout parsed here.
    std::uint16_t wTotalLength;
    std::uint8_t bNumInterfaces;
    std::uint8_t bConfigurationValue;
    std::uint8_t iConfiguration;
    std::uint8_t bmAttributes;
    std::uint8_t MaxPower;
    // Points into the same allocation as the configuration, so freeing the configuration ends the
    // whole tree.
    const libusb_interface* interface;
    const unsigned char* extra;
    int extra_length;
};

struct libusb_ss_endpoint_companion_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bMaxBurst;
    std::uint8_t bmAttributes;
    std::uint16_t wBytesPerInterval;
};

struct libusb_bos_dev_capability_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bDevCapabilityType;
    // The header takes 3 bytes, so a bLength of 7 means 4 data bytes; check bLength before reading
    // past the first.
    std::uint8_t dev_capability_data[1];  // as long as bLength says
};

struct libusb_bos_descriptor;  // a full-speed FT232R has none

struct libusb_usb_2_0_extension_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bDevCapabilityType;
    // Sits at wire offset 3 but is aligned to 4 here, so it is assembled from bytes rather than
    // copied.
    std::uint32_t bmAttributes;
};

struct libusb_ss_usb_device_capability_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bDevCapabilityType;
    std::uint8_t bmAttributes;
    std::uint16_t wSpeedSupported;
    std::uint8_t bFunctionalitySupport;
    std::uint8_t bU1DevExitLat;
    // Two bytes wide despite its prefix, read low byte first.
    std::uint16_t bU2DevExitLat;
};

struct libusb_container_id_descriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint8_t bDevCapabilityType;
    std::uint8_t bReserved;
    std::uint8_t ContainerID[16];
};

struct libusb_version {
    std::uint16_t major, minor, micro, nano;
    const char* rc;
    const char* describe;
};

enum libusb_speed_code { LIBUSB_SPEED_FULL = 2 };

enum libusb_capability_code {
    LIBUSB_CAP_HAS_CAPABILITY = 0x0000,
    LIBUSB_CAP_HAS_HOTPLUG = 0x0001,
    LIBUSB_CAP_HAS_HID_ACCESS = 0x0100,
    LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER = 0x0101,
};

enum libusb_option_code {
    LIBUSB_OPTION_LOG_LEVEL = 0,
    LIBUSB_OPTION_USE_USBDK = 1,
    LIBUSB_OPTION_NO_DEVICE_DISCOVERY = 2,
};

// Reported in the transfer's status, never returned by submit; being positive, they share
// libusb_error_name's switch with the negative codes.
enum libusb_transfer_status_code {
    LIBUSB_TRANSFER_COMPLETED = 0,
    LIBUSB_TRANSFER_ERROR = 1,
    LIBUSB_TRANSFER_TIMED_OUT = 2,
    LIBUSB_TRANSFER_CANCELLED = 3,
    LIBUSB_TRANSFER_STALL = 4,
    LIBUSB_TRANSFER_NO_DEVICE = 5,
    LIBUSB_TRANSFER_OVERFLOW = 6,
};

// libusb_transfer's flags.
constexpr std::uint8_t LIBUSB_TRANSFER_FREE_BUFFER = 1 << 1;

struct libusb_transfer;
// Runs in the event-handling thread with no internal lock held and the transfer no longer in
// flight, so the callback can submit it again.
typedef void (*libusb_transfer_cb_fn)(libusb_transfer* transfer);

struct libusb_iso_packet_descriptor {
    unsigned int length;
    unsigned int actual_length;
    int status;  // enum libusb_transfer_status
};

// Must come from libusb_alloc_transfer: private state lies just before it in memory, and stateOf
// steps back to reach it.
struct libusb_transfer {
    libusb_device_handle* dev_handle;
    std::uint8_t flags;
    unsigned char endpoint;
    unsigned char type;
    unsigned int timeout;
    int status;  // enum libusb_transfer_status
    // For control transfers this includes the 8 setup bytes, while actual_length leaves them out:
    // 18 data bytes need a length of 26.
    int length;
    int actual_length;
    libusb_transfer_cb_fn callback;
    void* user_data;
    // Must be from malloc when LIBUSB_TRANSFER_FREE_BUFFER is set, because it is released with
    // free.
    unsigned char* buffer;
    int num_iso_packets;
    libusb_iso_packet_descriptor iso_packet_desc[1];  // num_iso_packets of them
};

// Lists of these end with a null pointer, and the entry shares the list's allocation, so it is not
// freed separately.
struct libusb_pollfd {
    int fd;
    short events;
};
typedef void (*libusb_pollfd_added_cb)(int fd, short events, void* user_data);
typedef void (*libusb_pollfd_removed_cb)(int fd, void* user_data);

typedef void (*libusb_log_cb)(libusb_context* ctx, int level, const char* str);

typedef int libusb_hotplug_callback_handle;
typedef int (*libusb_hotplug_callback_fn)(libusb_context* ctx, libusb_device* device, int event,
                                          void* user_data);

}  // extern "C"
