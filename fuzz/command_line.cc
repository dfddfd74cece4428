// The terminal's command line, read by main as the program reads it: any
// arguments must end in one of the start-up's exits (usage 1, an unknown
// letter 2, no device 3; the test driver has no device), never in a crash.
//
// The input is split at zero bytes into arguments. The program's exit is
// turned into an exception (exit_as_exception.h), and a log file named by
// -l is created in a scratch folder: path separators in the arguments are
// replaced, and the folder is emptied after every input.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "comdata.h"
#include "exit_as_exception.h"
#include "fake_d2xx.h"
#include "programmer_state.h"
#include "fuzz_target.h"
#include "logfile.h"
#include "quiet_stdout.h"

int term4180Main(int argc, char* argv[]);

namespace {
std::filesystem::path scratch;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietStdout();
    scratch = std::filesystem::temp_directory_path() /
              ("4180term-fuzz-command-line-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    std::filesystem::current_path(scratch);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::current_path(scratch.parent_path(), ignored);
        std::filesystem::remove_all(scratch, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"4180term"};
    std::string arg;
    for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
        char c = static_cast<char>(data[i]);
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
            continue;
        }
        arg += (c == '/' || c == '\\') ? '_' : c;
    }
    args.push_back(arg);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    sttest::resetCommandLineGlobals();
    fake::Driver::get().reset();

    int code = 0;
    try {
        code = term4180Main(static_cast<int>(args.size()), argv.data());
    } catch (const ProcessExit& e) {
        code = e.code;
    }
    FUZZ_CHECK(code == 1 || code == 2 || code == 3);

    LogFileClose();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(scratch, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
