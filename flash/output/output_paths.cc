#include "flash/output/output_paths.h"

#include <map>

#include "flash/link/serial_text.h"

namespace flash {

namespace {

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// path with "-" and tag before the extension of its last part.
std::string tagged(const std::string& path, const std::string& tag) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot < start || dot == start)
        return path + "-" + tag;
    return path.substr(0, dot) + "-" + tag + path.substr(dot);
}

}  // namespace

std::vector<UnitOutput> unitOutputPaths(const std::string& path,
                                        const std::vector<std::string>& serials) {
    std::vector<UnitOutput> outputs(serials.size());
    if (serials.size() == 1) {
        outputs[0].path = path;
        return outputs;
    }
    std::map<std::string, std::size_t> first;  // a file name, lower case: its first unit
    for (std::size_t i = 0; i < serials.size(); ++i) {
        const std::string tag = fileNameSerial(serials[i]);
        if (tag.empty()) {
            outputs[i].refusal = "serial \"" + displaySerial(serials[i]) +
                                 "\" has no letter or digit to name its output file by";
            continue;
        }
        outputs[i].path = tagged(path, tag);
        const auto seen = first.emplace(lowerAscii(outputs[i].path), i);
        if (!seen.second) {
            const std::size_t other = seen.first->second;
            const std::string why = "serials \"" + displaySerial(serials[other]) + "\" and \"" +
                                    displaySerial(serials[i]) + "\" give the same output file " +
                                    outputs[i].path;
            outputs[other].refusal = why;
            outputs[i].refusal = why;
        }
    }
    for (UnitOutput& o : outputs) {
        if (!o.refusal.empty())
            o.path.clear();
    }
    return outputs;
}

}  // namespace flash
