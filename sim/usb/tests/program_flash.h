// A flash file for product 0x420 that holds a program (stack pointer into
// SRAM, reset vector into flash) and the serial marker, for the tests that
// run the real libftdi1 on the simulated libusb.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

// A file name of this process alone: other builds may run the same test at
// once.
inline std::string processTempPath(const std::string& name, const std::string& tail = "") {
    return ::testing::TempDir() + name + "-" + std::to_string(getpid()) + tail + ".bin";
}

inline void writeProgramFlash(const std::string& path, const std::string& marker) {
    std::string cells(128 * 1024, '\xFF');
    const char vectors[] = {0x00, 0x20, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
    cells.replace(0, sizeof vectors, vectors, sizeof vectors);
    const std::string text = marker + '\0';
    cells.replace(1024, text.size(), text);
    std::ofstream(path, std::ios::binary) << cells;
}
