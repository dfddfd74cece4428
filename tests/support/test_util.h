// Small helpers shared by the unit tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testutil {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A path for a scratch file of this test program, removed first.
inline std::string scratchPath(const std::string& name) {
    std::string path = "scratch-" + name;
    for (char& c : path) {
        if (c == '/' || c == '\\')
            c = '_';
    }
    std::remove(path.c_str());
    return path;
}

// The option help that usage() prints for a program started as progName.
inline std::string usageText(const std::string& progName = "4180term") {
    return "usage:  " + progName +
           " <options>\n"
           "    -D<dev_description>  Set description for FTDI device\n"
           "    -S<serial_num>  Set serial number for FTDI device\n"
           "    -h      This help message\n"
           "    -l<logFile> Set log file name\n"
           "    -p <loadFile>  Set load file name for loading ST processor.\n"
           "    -r<baud>    Set baud rate\n";
}

// argv for main: keeps the strings alive.
struct Args {
    explicit Args(std::vector<std::string> list) : strings(std::move(list)) {
        for (std::string& s : strings) pointers.push_back(&s[0]);
        pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings.size()); }
    char** argv() { return pointers.data(); }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

}  // namespace testutil
