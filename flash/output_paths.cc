/*
 * Gives each unit its own output name and tests it by really opening the file, since only an open
 * shows whether a write would succeed.
 */
#include "flash/output_paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace flash {

std::string outPathFor(const std::string& path, const std::string& serial, bool several) {
    if (!several)
        return path;
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.find_last_of('.');
    // The last dot starts no extension when it lies in a folder name (a.b/out) or opens the file
    // name, so the serial goes at the end.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return path + "-" + serial;
    return path.substr(0, dot) + "-" + serial + path.substr(dot);
}

bool outputWritable(const std::string& path, std::string* error) {
    std::FILE* existing = std::fopen(path.c_str(), "rb");
    if (existing != nullptr)
        std::fclose(existing);
    // Append mode creates a missing file but never truncates an existing one.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
        *error = path + ": cannot write: " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    if (existing == nullptr)
        std::remove(path.c_str());
    return true;
}

}  // namespace flash
