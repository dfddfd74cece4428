// The driver backend's USB operations over libftdi1 and libusb.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "libftdi_seam.h"

namespace ftdiseam {
namespace {

// ftdi_write_data's results: no open device, and a bulk transfer that failed.
constexpr int kNoDevice = -666;
constexpr int kBulkWriteFailed = -1;

class FtdiLink : public Link {
  public:
    explicit FtdiLink(ftdi_context* context) : ctx_(context) {}
    ~FtdiLink() override { close(); }

    int setLatencyTimer(std::uint8_t ms) override { return ftdi_set_latency_timer(ctx_, ms); }
    int setBaudRate(int baud) override { return ftdi_set_baudrate(ctx_, baud); }
    int setLineProperty(int bits, int stopBits, int parity) override {
        return ftdi_set_line_property(ctx_, static_cast<ftdi_bits_type>(bits),
                                      static_cast<ftdi_stopbits_type>(stopBits),
                                      static_cast<ftdi_parity_type>(parity));
    }
    // libusb's time-out for bulk transfers out; 0 waits without limit.
    void setWriteTimeout(int ms) override { ctx_->usb_write_timeout = ms; }
    // libusb allows transfers on one handle from several threads; the
    // context's fields read here are fixed while the device is open.
    int readPackets(std::uint8_t* buffer, int size, int timeoutMs, int* transferred) override {
        *transferred = 0;
        if (ctx_->usb_dev == nullptr)
            return kNoDevice;
        return libusb_bulk_transfer(ctx_->usb_dev, static_cast<unsigned char>(ctx_->out_ep),
                                    buffer, size, transferred,
                                    static_cast<unsigned>(std::max(timeoutMs, 0)));
    }
    int packetSize() override { return static_cast<int>(ctx_->max_packet_size); }
    // The bulk transfers of ftdi_write_data, made here: it reports a transfer
    // that timed out as -1 and drops the count of the bytes that went out,
    // which the driver contract hands back with FT_OK.
    int write(const std::uint8_t* buffer, int size) override {
        if (ctx_->usb_dev == nullptr)
            return kNoDevice;
        int offset = 0;
        while (offset < size) {
            const int chunk =
                std::min(size - offset, static_cast<int>(ctx_->writebuffer_chunksize));
            int sent = 0;
            int result = libusb_bulk_transfer(
                ctx_->usb_dev, static_cast<unsigned char>(ctx_->in_ep),
                const_cast<std::uint8_t*>(buffer + offset), chunk, &sent, ctx_->usb_write_timeout);
            offset += sent;
            if (result == LIBUSB_ERROR_TIMEOUT)
                return offset;
            if (result < 0)
                return kBulkWriteFailed;
        }
        return offset;
    }
    int purgeRx() override { return ftdi_tciflush(ctx_); }
    int purgeTx() override { return ftdi_tcoflush(ctx_); }
    int purgeBoth() override { return ftdi_tcioflush(ctx_); }
    int setBitMode(std::uint8_t mask, std::uint8_t mode) override {
        return ftdi_set_bitmode(ctx_, mask, mode);
    }
    int setEventChar(std::uint8_t eventChar, bool enable) override {
        return ftdi_set_event_char(ctx_, eventChar, enable ? 1 : 0);
    }
    int setErrorChar(std::uint8_t errorChar, bool enable) override {
        return ftdi_set_error_char(ctx_, errorChar, enable ? 1 : 0);
    }
    int chipType() override { return ctx_->type; }
    int close() override {
        if (ctx_ == nullptr)
            return 0;
        // Releasing the interface gives the device back to the kernel's
        // serial driver (the context was opened with automatic re-attach).
        int result = ftdi_usb_close(ctx_);
        ftdi_free(ctx_);
        ctx_ = nullptr;
        return result;
    }

  private:
    ftdi_context* ctx_;
};

class FtdiUsb : public Usb {
  public:
    int list(std::uint16_t vendor, std::uint16_t product,
             std::vector<UsbDevice>* devices) override {
        ftdi_context* ctx = ftdi_new();
        if (ctx == nullptr)
            return kNoContext;
        ftdi_device_list* found = nullptr;
        int count = ftdi_usb_find_all(ctx, &found, vendor, product);
        for (ftdi_device_list* d = found; count > 0 && d != nullptr; d = d->next) {
            UsbDevice device;
            device.vendor = vendor;
            device.product = product;
            device.bus = libusb_get_bus_number(d->dev);
            device.address = libusb_get_device_address(d->dev);
            char description[128] = "";
            char serial[128] = "";
            device.stringsStatus = ftdi_usb_get_strings(ctx, d->dev, nullptr, 0, description,
                                                        sizeof description, serial, sizeof serial);
            device.description = description;
            device.serial = serial;
            devices->push_back(device);
        }
        ftdi_list_free(&found);
        ftdi_free(ctx);
        return count;
    }

    std::unique_ptr<Link> open(const UsbDevice& device, int interfaceNumber, int* status) override {
        ftdi_context* ctx = ftdi_new();
        if (ctx == nullptr) {
            *status = kNoContext;
            return nullptr;
        }
        int result = ftdi_set_interface(ctx, static_cast<ftdi_interface>(interfaceNumber));
        if (result == 0) {
            // Detach the kernel's serial driver while the device is open and
            // attach it again when it is closed.
            ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
            result = ftdi_usb_open_bus_addr(ctx, device.bus, device.address);
        }
        if (result < 0) {
            ftdi_free(ctx);
            *status = result;
            return nullptr;
        }
        *status = 0;
        return std::make_unique<FtdiLink>(ctx);
    }

    std::uint64_t nowMs() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }

    void sleepMs(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

}  // namespace

Usb& systemUsb() {
    static FtdiUsb usb;
    return usb;
}

}  // namespace ftdiseam
