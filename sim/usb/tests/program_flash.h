// A flash file for product 0x420 that holds a program (stack pointer into
// SRAM, reset vector into flash) and the serial marker, for the tests that
// run the real libftdi1 on the simulated libusb.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include "support/program_image.h"

// A file name of this process alone: other builds may run the same test at
// once.
inline std::string processTempPath(const std::string& name, const std::string& tail = "") {
    return ::testing::TempDir() + name + "-" + std::to_string(getpid()) + tail + ".bin";
}

inline void writeProgramFlash(const std::string& path, const std::string& marker) {
    testimage::Layout program;
    program.size = 128 * 1024;
    program.base = 0xFF;
    program.markerAt = 1024;
    program.marker = marker;
    program.after = 0;
    std::ofstream(path, std::ios::binary) << testimage::asText(testimage::programImage(program));
}
