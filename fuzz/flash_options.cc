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
    FUZZ_CHECK(ways == 0 || (options.command != flash::Command::List &&
                             options.command != flash::Command::Station &&
                             options.command != flash::Command::Ledger));
    for (std::size_t i = 0; i < options.serials.size(); ++i) {
        for (std::size_t k = i + 1; k < options.serials.size(); ++k)
            FUZZ_CHECK(options.serials[i] != options.serials[k]);
    }
    for (const std::string& file : options.files) FUZZ_CHECK(!file.empty());

    // What each command takes, as the later stages rely on it: the words
    // after the command (load files, the output file, ledger's sub-command),
    // and where --address and --length may stand.
    const flash::Command c = options.command;
    const bool images = c == flash::Command::Write || c == flash::Command::Verify ||
                        c == flash::Command::Station;
    const std::size_t files = options.files.size();
    switch (c) {
        case flash::Command::Write:
        case flash::Command::Verify:
        case flash::Command::Station:
            FUZZ_CHECK(files >= 1);
            break;
        case flash::Command::Read:
        case flash::Command::BackupCalibration:
            FUZZ_CHECK(files == 1);
            FUZZ_CHECK(!(options.files[0] == "-" && options.recordPath == "-"));
            break;
        case flash::Command::Ledger: {
            const std::string sub = files != 0 ? options.files[0] : "";
            FUZZ_CHECK((sub == "export" && files == 1) || (sub == "import" && files == 2) ||
                       (sub == "allocate" && (files == 2 || files == 3)));
            break;
        }
        default:
            FUZZ_CHECK(files == 0);
            break;
    }
    FUZZ_CHECK(!options.hasLength || c == flash::Command::Read);
    FUZZ_CHECK(!options.hasAddress || c == flash::Command::Read || images);
    FUZZ_CHECK(!(options.force || options.restamp) || images);
    FUZZ_CHECK(!options.massErase || c == flash::Command::Erase);
    FUZZ_CHECK(options.verify || c == flash::Command::Write || c == flash::Command::Station);
    FUZZ_CHECK(options.resetHoldMs <= 60000);
    FUZZ_CHECK(options.slots >= 1 && options.slots <= flash::kMaxSlots);
    FUZZ_CHECK(c == flash::Command::Station ||
               (options.slots == flash::Options{}.slots && options.maxUnits == 0 &&
                options.namePattern.empty()));
    // history and ledger always know their store.
    FUZZ_CHECK((c != flash::Command::History && c != flash::Command::Ledger) ||
               !options.ledgerPath.empty());
    return 0;
}
