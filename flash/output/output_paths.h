// Where read and backup-calibration put each unit's bytes: one unit the
// path given, several a file each beside it, named by the unit's serial.
#pragma once

#include <string>
#include <vector>

namespace flash {

struct UnitOutput {
    std::string path;     // where the unit's output goes
    std::string refusal;  // non-empty: the unit cannot be given a file
};

// The output file of each unit, in the order of serials. One unit gets path
// itself; with several each gets "-" and its serial's file-name form before
// the extension of path's last part (out/cal.bin: out/cal-TX1.bin), so every
// file lies in the folder that path names. A unit whose serial leaves nothing
// for a file name, or whose file would be another unit's (letter case
// ignored, as Windows does), is refused alone.
std::vector<UnitOutput> unitOutputPaths(const std::string& path,
                                        const std::vector<std::string>& serials);

}  // namespace flash
