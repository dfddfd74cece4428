// A converter's serial number, any bytes: its file-name form holds only
// letters, digits, '-' and '_', its display form only printable ASCII, and
// every unit's output path stays in the folder of the path given.
//
// Input: up to the first zero byte the output path, then the serials, one
// per zero-separated piece.
#include <string>
#include <vector>

#include "flash/link/serial_text.h"
#include "flash/output/output_paths.h"
#include "fuzz_target.h"

namespace {

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> pieces{""};
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            pieces.emplace_back();
        else
            pieces.back().push_back(static_cast<char>(data[i]));
    }
    const std::string path = pieces[0];
    if (path.empty())
        return 0;  // the command line gives no empty output path
    const std::vector<std::string> serials(pieces.begin() + 1, pieces.end());
    for (const std::string& serial : serials) {
        for (char c : flash::fileNameSerial(serial))
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '-' || c == '_');
        for (char c : flash::displaySerial(serial)) FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    }
    const std::vector<flash::UnitOutput> outputs = flash::unitOutputPaths(path, serials);
    FUZZ_CHECK(outputs.size() == serials.size());
    for (const flash::UnitOutput& o : outputs) {
        FUZZ_CHECK(o.path.empty() != o.refusal.empty());
        if (o.path.empty())
            continue;
        FUZZ_CHECK(folderOf(o.path) == folderOf(path));
        FUZZ_CHECK(o.path.compare(0, folderOf(path).size(), folderOf(path)) == 0);
        // Distinct units, distinct files, also where letter case is ignored.
        for (const flash::UnitOutput& other : outputs) {
            if (&other == &o || other.path.empty() || other.path.size() != o.path.size())
                continue;
            bool same = true;
            for (std::size_t i = 0; i < o.path.size() && same; ++i) {
                const auto lower = [](char c) {
                    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
                };
                same = lower(o.path[i]) == lower(other.path[i]);
            }
            FUZZ_CHECK(!same);
        }
    }
    return 0;
}
