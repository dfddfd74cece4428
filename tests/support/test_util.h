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
        if (c == '/' || c == '\\') c = '_';
    }
    std::remove(path.c_str());
    return path;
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
