// Every attached FT232R's EEPROM as libftdi1's own decoder reads it, one
// converter a line: "DESCRIPTION<TAB>SERIAL<TAB>checksum-good|checksum-bad".
// For the identity bench: what name wrote, read back by a decoder not ours.
// Exit status 1 when a converter cannot be opened or read.
#include <ftdi.h>

#include <cstdio>

int main() {
    ftdi_context* ctx = ftdi_new();
    if (ctx == nullptr)
        return 1;
    ftdi_device_list* list = nullptr;
    if (ftdi_usb_find_all(ctx, &list, 0x0403, 0x6001) < 0) {
        std::fprintf(stderr, "libftdi_eeprom_dump: %s\n", ftdi_get_error_string(ctx));
        return 1;
    }
    int status = 0;
    for (ftdi_device_list* d = list; d != nullptr; d = d->next) {
        ftdi_context* one = ftdi_new();
        if (one == nullptr || ftdi_usb_open_dev(one, d->dev) != 0 || ftdi_read_eeprom(one) != 0) {
            std::fprintf(stderr, "libftdi_eeprom_dump: %s\n",
                         one != nullptr ? ftdi_get_error_string(one) : "no memory");
            status = 1;
        } else {
            const bool good = ftdi_eeprom_decode(one, 0) == 0;
            char manufacturer[64] = "", product[64] = "", serial[64] = "";
            ftdi_eeprom_get_strings(one, manufacturer, sizeof manufacturer, product, sizeof product,
                                    serial, sizeof serial);
            std::printf("%s\t%s\t%s\n", product, serial, good ? "checksum-good" : "checksum-bad");
            ftdi_usb_close(one);
        }
        if (one != nullptr)
            ftdi_free(one);
    }
    ftdi_list_free(&list);
    ftdi_free(ctx);
    return status;
}
