// The driver libraries under the driver interface, as a bench report names
// them: each backend in its own terms (libftdi1 and libusb on Linux, the
// ftd2xx.dll it loaded and from where on Windows, the simulation), so that
// the program above stays unaware of which one it runs on.
#ifndef TERM4180_DRIVER_LIBRARIES_H
#define TERM4180_DRIVER_LIBRARIES_H

#include <cstdio>
#include <string>
#include <vector>

struct DriverLibrary {
    std::string name;     // "libftdi1", "ftd2xx.dll"
    std::string version;  // as the library gives it; empty: not known
    std::string detail;   // where it was found, or why it is not there
};

std::vector<DriverLibrary> driverLibraries();

// A D2XX version word (0x00MMmmbb) as the vendor writes it: "3.02.14".
inline std::string d2xxVersionText(unsigned long version) {
    char text[16];
    std::snprintf(text, sizeof text, "%lx.%02lx.%02lx", (version >> 16) & 0xFF,
                  (version >> 8) & 0xFF, version & 0xFF);
    return text;
}

#endif  // TERM4180_DRIVER_LIBRARIES_H
