// One unit's whole operation, from opening its converter to the reset that
// follows success: it runs on a thread of its own with its own handle,
// buffers and errors, and reports through the shared progress display.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "converters.h"
#include "load_files.h"
#include "options.h"
#include "progress.h"
#include "record.h"

namespace flash {

struct Work {
    const Options* options;
    const std::vector<LoadFile>* files;  // write, verify
    const std::atomic<bool>* stop;       // Ctrl-C: stop at the next block boundary
    Progress* progress;
};

struct Outcome {
    Record record;
    std::string details;  // info: what was learned, as key=value words
};

// outPath: read and backup-calibration write there.
Outcome runUnit(const Unit& unit, std::size_t index, const std::string& outPath, const Work& work);

}  // namespace flash
