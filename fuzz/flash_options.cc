// 4180flash's command line: any arguments are either work to do, help,
// version or a usage error with its reason, never a crash, and the work
// parsed obeys the rules the program relies on afterwards.
//
// The input is split at zero bytes into arguments (the program name first).
#include <string>
#include <vector>

#include "flash/cli/options.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"4180flash"};
    std::string word;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);

    flash::Options options;
    std::string error;
    const flash::Parsed parsed =
        flash::parseOptions(static_cast<int>(words.size()), argv.data(), &options, &error);
    if (parsed == flash::Parsed::Usage) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    if (parsed != flash::Parsed::Run)
        return 0;
    // One way of choosing units at a time.
    const int ways = (options.serials.empty() ? 0 : 1) + (options.description.empty() ? 0 : 1) +
                     (options.allUnits ? 1 : 0);
    FUZZ_CHECK(ways <= 1);
    for (std::size_t i = 0; i < options.serials.size(); ++i) {
        for (std::size_t k = i + 1; k < options.serials.size(); ++k)
            FUZZ_CHECK(options.serials[i] != options.serials[k]);
    }
    for (const std::string& file : options.files) FUZZ_CHECK(!file.empty());
    FUZZ_CHECK(!(options.hasAddress || options.hasLength) ||
               options.command == flash::Command::Read);
    FUZZ_CHECK(!options.massErase || options.command == flash::Command::Erase);
    FUZZ_CHECK(options.resetHoldMs <= 60000);
    switch (options.command) {
        case flash::Command::Write:
        case flash::Command::Verify:
            FUZZ_CHECK(!options.files.empty());
            break;
        case flash::Command::Read:
        case flash::Command::BackupCalibration:
            FUZZ_CHECK(options.files.size() == 1);
            break;
        default:
            FUZZ_CHECK(options.files.empty());
            break;
    }
    return 0;
}
