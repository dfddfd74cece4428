// The driver backend's USB operations over libftdi1 and libusb.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <thread>
#include <utility>

#include "driver_libraries.h"
#include "libftdi_seam.h"

namespace ftdiseam {
namespace {

// ftdi_write_data's results: no open device, and a bulk transfer that failed.
constexpr int kNoDevice = -666;
constexpr int kBulkWriteFailed = -1;

// Owns one libftdi context from construction until close(). After close() the pointer is null, and
// close() is the one method that tests for that, so no other method may be called afterwards.
class FtdiLink : public Link {
  public:
    // Takes over a context that is already open; the caller must not free it.
    explicit FtdiLink(ftdi_context* context) : ctx_(context) {}
    // close() does nothing the second time, so a link that was closed explicitly can still be
    // destroyed.
    ~FtdiLink() override { close(); }

    int setLatencyTimer(std::uint8_t ms) override { return ftdi_set_latency_timer(ctx_, ms); }
    int setBaudRate(int baud) override { return ftdi_set_baudrate(ctx_, baud); }
    // The numbers are cast, not translated: the caller must pass the values of libftdi's own
    // enumerations.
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
        // The calls that go straight to libusb make this test themselves and answer with libftdi's
        // own code for a device that is not open.
        if (ctx_->usb_dev == nullptr)
            return kNoDevice;
        // libftdi names the endpoints from the chip's side, so the host reads from out_ep and
        // writes to in_ep. The clamp keeps a negative time from becoming a huge unsigned one: -1
        // would turn into 4294967295 ms. libusb takes 0 as no limit, so a bounded wait needs a
        // positive value.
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
        // Sends the data in pieces of the context's chunk size. With 4096, a write of 10000 bytes
        // goes out as 4096, 4096 and 1808. A size of 0 skips the loop and returns 0 without a
        // transfer.
        while (offset < size) {
            const int chunk =
                std::min(size - offset, static_cast<int>(ctx_->writebuffer_chunksize));
            int sent = 0;
            // The const_cast is needed because libusb has one buffer type for both directions; an
            // outgoing transfer only reads from it.
            int result = libusb_bulk_transfer(
                ctx_->usb_dev, static_cast<unsigned char>(ctx_->in_ep),
                const_cast<std::uint8_t*>(buffer + offset), chunk, &sent, ctx_->usb_write_timeout);
            // The count is added before the result is examined, because a transfer that timed out
            // may have sent part of its piece. If 4096 bytes went out and the next piece stops
            // after 512, the caller gets 4608.
            offset += sent;
            if (result == LIBUSB_ERROR_TIMEOUT)
                return offset;
            // Other libusb errors become the single code of ftdi_write_data, and the bytes sent
            // before the failure are not reported.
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
        // The context is freed even when closing reported an error, so a failed close cannot be
        // repeated; the saved result is the only trace of it.
        ftdi_free(ctx_);
        ctx_ = nullptr;
        return result;
    }

    // *value is written on failure too, so the caller must go by the result and not by the word.
    int readEepromWord(int address, std::uint16_t* value) override {
        unsigned short word = 0;
        const int result = ftdi_read_eeprom_location(ctx_, address, &word);
        *value = word;
        return result;
    }
    int writeEepromWord(int address, std::uint16_t value) override {
        if (ctx_->usb_dev == nullptr)
            return kNoDevice;
        // The request has no data stage: the word travels in the setup packet's value field and
        // the address in its index field. Writing 0x1234 to word 0x21 sends value 0x1234 and index
        // 0x0021, and success is 0, the length transferred.
        return libusb_control_transfer(
            ctx_->usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_WRITE_EEPROM_REQUEST, value,
            static_cast<std::uint16_t>(address), nullptr, 0, ctx_->usb_write_timeout);
    }
    // Works in two steps, from the chip into the context and from there into *image. If either
    // fails, *image keeps its old content. decodeEeprom later works on the copy left in the
    // context.
    int readEeprom(ft232r::Image* image) override {
        int result = ftdi_read_eeprom(ctx_);
        if (result < 0)
            return result;
        unsigned char bytes[256] = {};  // libftdi's buffer: the largest EEPROM it reads
        result = ftdi_get_eeprom_buf(ctx_, bytes, sizeof bytes);
        if (result == 0)
            *image = ft232r::fromBytes(bytes);
        return result;
    }
    int decodeEeprom(ft232r::Settings* s) override {
        // Decodes what the context holds and does not read the chip, so readEeprom must come
        // first. The 0 turns off libftdi's printed listing.
        int result = ftdi_eeprom_decode(ctx_, 0);
        // Set before the result is tested, because a decode that fails may already have stored
        // strings in the record.
        holdsStrings_ = true;
        if (result < 0)
            return result;
        // v starts at 0, so a value that libftdi does not supply reads as 0 or false.
        auto value = [this](ftdi_eeprom_value name) {
            int v = 0;
            ftdi_get_eeprom_value(ctx_, name, &v);
            return v;
        };
        s->vendorId = static_cast<std::uint16_t>(value(VENDOR_ID));
        s->productId = static_cast<std::uint16_t>(value(PRODUCT_ID));
        s->releaseNumber = static_cast<std::uint16_t>(value(RELEASE_NUMBER));
        s->usbVersion = static_cast<std::uint16_t>(value(USB_VERSION));
        // libftdi gives milliamps here, not the 2 mA units of the EEPROM: a stored 45 arrives as
        // 90.
        s->maxPowerMa = static_cast<std::uint16_t>(value(MAX_POWER));
        s->selfPowered = value(SELF_POWERED) != 0;
        s->remoteWakeup = value(REMOTE_WAKEUP) != 0;
        s->pullDownsInSuspend = value(SUSPEND_PULL_DOWNS) != 0;
        s->serialEnabled = value(USE_SERIAL) != 0;
        s->highCurrentIo = value(HIGH_CURRENT) != 0;
        s->externalOscillator = value(EXTERNAL_OSCILLATOR) != 0;
        s->loadVcp = value(CHANNEL_A_DRIVER) != 0;
        // libftdi's flag is the negative one, so it is reversed here and reversed back in
        // programEeprom.
        s->plugAndPlay = value(IS_NOT_PNP) == 0;
        s->invert = static_cast<std::uint8_t>(value(INVERT));
        const ftdi_eeprom_value cbus[] = {CBUS_FUNCTION_0, CBUS_FUNCTION_1, CBUS_FUNCTION_2,
                                          CBUS_FUNCTION_3, CBUS_FUNCTION_4};
        // The table above is indexed by pin, so it must have an entry for each element of s->cbus.
        for (std::size_t i = 0; i < s->cbus.size(); ++i)
            s->cbus[i] = static_cast<std::uint8_t>(value(cbus[i]));
        char manufacturer[128] = "", product[128] = "", serial[128] = "";
        result = ftdi_eeprom_get_strings(ctx_, manufacturer, sizeof manufacturer, product,
                                         sizeof product, serial, sizeof serial);
        s->manufacturer = manufacturer;
        s->description = product;
        // A serial number that the settings switch off is reported as empty, even if libftdi found
        // text for it.
        s->serial = s->serialEnabled ? serial : "";
        return result;
    }
    // Fills the context's EEPROM record, builds the image from it and only then writes the chip.
    // kNotBuilt comes from the steps before the write, so it means the EEPROM was left alone.
    int programEeprom(const ft232r::Settings& s) override {
        // Copies: libftdi 1.5 takes the texts as char*, and copies them.
        std::string manufacturer = s.manufacturer, description = s.description, serial = s.serial;
        // A null text tells libftdi that there is no serial number; USE_SERIAL below states the
        // same choice explicitly.
        char* serialText = s.serialEnabled ? &serial[0] : nullptr;
        // ftdi_eeprom_initdefaults clears the context's EEPROM record without
        // freeing the strings a decode or an earlier build left in it; then
        // they are replaced instead, and every value below is set anyway.
        const int init =
            holdsStrings_
                ? ftdi_eeprom_set_strings(ctx_, &manufacturer[0], &description[0], serialText)
                : ftdi_eeprom_initdefaults(ctx_, &manufacturer[0], &description[0], serialText);
        // Set even if the call failed, since the record may hold some of the strings by then; the
        // next call must replace them and not clear the record.
        holdsStrings_ = true;
        if (init < 0)
            return kNotBuilt;
        const std::pair<ftdi_eeprom_value, int> values[] = {
            {VENDOR_ID, s.vendorId},
            {PRODUCT_ID, s.productId},
            {IN_IS_ISOCHRONOUS, 0},
            {OUT_IS_ISOCHRONOUS, 0},
            {RELEASE_NUMBER, s.releaseNumber},
            {USB_VERSION, s.usbVersion},
            {MAX_POWER, s.maxPowerMa},
            {SELF_POWERED, s.selfPowered},
            {REMOTE_WAKEUP, s.remoteWakeup},
            {SUSPEND_PULL_DOWNS, s.pullDownsInSuspend},
            {USE_SERIAL, s.serialEnabled},
            {HIGH_CURRENT, s.highCurrentIo},
            {EXTERNAL_OSCILLATOR, s.externalOscillator},
            {CHANNEL_A_DRIVER, s.loadVcp},
            {IS_NOT_PNP, !s.plugAndPlay},
            {INVERT, s.invert},
            {CBUS_FUNCTION_0, s.cbus[0]},
            {CBUS_FUNCTION_1, s.cbus[1]},
            {CBUS_FUNCTION_2, s.cbus[2]},
            {CBUS_FUNCTION_3, s.cbus[3]},
            {CBUS_FUNCTION_4, s.cbus[4]},
        };
        for (const auto& v : values) {
            if (ftdi_set_eeprom_value(ctx_, v.first, v.second) < 0)
                return kNotBuilt;
        }
        // A result of 0 or more is a success, the room left over in the EEPROM, so only a negative
        // one is a refusal.
        if (ftdi_eeprom_build(ctx_) < 0)
            return kNotBuilt;
        return ftdi_write_eeprom(ctx_);
    }
    int resetPort() override {
        if (ctx_->usb_dev == nullptr)
            return kNoDevice;
        return libusb_reset_device(ctx_->usb_dev);
    }

  private:
    ftdi_context* ctx_;
    bool holdsStrings_ = false;  // libftdi's EEPROM record has strings of its own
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
        // The count is tested as well as the pointer, so an error from the search appends nothing.
        for (ftdi_device_list* d = found; count > 0 && d != nullptr; d = d->next) {
            UsbDevice device;
            device.vendor = vendor;
            device.product = product;
            device.bus = libusb_get_bus_number(d->dev);
            device.address = libusb_get_device_address(d->dev);
            char description[128] = "";
            char serial[128] = "";
            // A device whose strings can't be read is still listed, with its status, so the number
            // appended matches the count returned.
            device.stringsStatus = ftdi_usb_get_strings(ctx, d->dev, nullptr, 0, description,
                                                        sizeof description, serial, sizeof serial);
            device.description = description;
            device.serial = serial;
            devices->push_back(device);
        }
        // The list goes before the context, because its entries refer to devices that belong to
        // the context's libusb session.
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
        // The interface must be chosen before the device is opened; libftdi refuses to change it
        // afterwards.
        int result = ftdi_set_interface(ctx, static_cast<ftdi_interface>(interfaceNumber));
        if (result == 0) {
            // Detach the kernel's serial driver while the device is open and
            // attach it again when it is closed.
            ctx->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
            // Bus and address come from list(). A device plugged in again since then usually has a
            // new address and needs a fresh listing.
            result = ftdi_usb_open_bus_addr(ctx, device.bus, device.address);
        }
        if (result < 0) {
            // No link owns the context yet, so each failure after ftdi_new ends here and frees it.
            ftdi_free(ctx);
            *status = result;
            return nullptr;
        }
        *status = 0;
        return std::make_unique<FtdiLink>(ctx);
    }

    // The steady clock does not jump when the system time is changed. Its starting point is
    // arbitrary, so only differences between two calls mean anything.
    std::uint64_t nowMs() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }

    void sleepMs(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    void waitForArrival(std::condition_variable& arrived, std::unique_lock<std::mutex>& held,
                        std::uint32_t ms) override {
        // There is no predicate and the reason for waking is not returned, so the caller must test
        // its own condition again afterwards.
        arrived.wait_for(held, std::chrono::milliseconds(ms));
    }
};

}  // namespace

// Built on the first call and kept until the program ends; callers share this one object and must
// not delete it.
Usb& systemUsb() {
    static FtdiUsb usb;
    return usb;
}

}  // namespace ftdiseam

// libftdi1 and the libusb under it, as the process has loaded them.
std::vector<DriverLibrary> driverLibraries() {
    const ftdi_version_info ftdi = ftdi_get_library_version();
    const libusb_version* usb = libusb_get_version();
    char usbVersion[48];
    std::snprintf(usbVersion, sizeof usbVersion, "%u.%u.%u.%u%s", usb->major, usb->minor,
                  usb->micro, usb->nano, usb->rc != nullptr ? usb->rc : "");
    return {{"libftdi1", ftdi.version_str != nullptr ? ftdi.version_str : "",
             std::string("snapshot ") + (ftdi.snapshot_str != nullptr ? ftdi.snapshot_str : "")},
            {"libusb", usbVersion, usb->describe != nullptr ? usb->describe : ""}};
}
