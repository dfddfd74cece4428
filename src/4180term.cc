// 4180term: serial terminal and STM32 flash programmer for the 4180 and 4190
// synthesizers behind an FTDI USB-to-serial converter.
#include "4180term.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comdata.h"
#include "doDlpTerm.h"
#include "ft_st_port.h"
#include "logfile.h"
#include "stloadbin.h"

// These pointers are set from argv, whose strings last as long as the program, so nothing is
// copied or freed.
const char* progName = nullptr;
const char* ftdiSerialNum = nullptr;
const char* ftdiDevDescription = nullptr;
const char* loadFileName = nullptr;
std::int32_t debugFlags = 0;
std::int32_t allowTextCapture = 0;

// The null entry ends the list, since it is passed to OpenFtCom without a count.
const char* const devDesc[] = {
    "Terix USB UART", "FT232R USB UART", "UM232H", "Dual RS232 A", "Dual RS232 B", nullptr,
};

namespace {

// In decimal the rates are 9600 and 115200. The fast and slow ones must agree with the numbers
// spelled out in the BAUD commands that extSendingByte passes along.
constexpr std::uint32_t kDefaultBaud = 0x2580;
constexpr std::uint32_t kFastBaud = 0x1C200;
constexpr std::uint32_t kSlowBaud = 0x2580;
constexpr int kKeyReset = 0x12;  // Ctrl-R
constexpr int kKeyFast = 0x06;   // Ctrl-F
constexpr int kKeySlow = 0x13;   // Ctrl-S

// The option letters that take a value.
constexpr const char* kValueOptions = "DSlpr";

// A value may be attached or follow as the next argument, so "-r9600" and "-r 9600" give the same
// rate. Bad input ends the program here, so a return means that every argument was accepted.
void readCommandLine(int argc, char* argv[], std::uint32_t* baud) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            if (loadFileName != nullptr) {
                printf("*** Illegal option! (%s)***\n", arg);
                exit(1);
            }
            loadFileName = arg;
            continue;
        }
        const char letter = arg[1];
        const char* value = nullptr;
        // strchr also finds the terminating NUL, so without the first test a lone "-" would count
        // as an option with a value. As it is, it ends up in the default case.
        if (letter != '\0' && std::strchr(kValueOptions, letter) != nullptr) {
            if (arg[2] != '\0') {
                value = arg + 2;
            } else if (i + 1 < argc) {
                // Stepping i keeps the loop from reading the value again as an argument of its
                // own.
                value = argv[++i];
            } else {
                printf("*** Must enter parameter for %s option ***\n", arg);
                // usage() does not return, so value is non-null in each case below that uses it.
                usage();
            }
        }
        switch (letter) {
            case 'D':
                ftdiDevDescription = value;
                break;
            case 'S':
                ftdiSerialNum = value;
                break;
            case 'h':
                usage();
            case 'l':
                if (LogFileSetup(value) != 0) {
                    printf("Unable to set up log file %s.\n", value);
                    usage();
                }
                break;
            case 'p':
                loadFileName = value;
                break;
            // Base 0 accepts prefixes: "0x2580" is 9600, while a leading zero means octal, so
            // "010" is 8.
            case 'r':
                *baud = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
                break;
            case 'z':
                // This option is not in kValueOptions, so its number must be attached: "-z5" gives
                // 5, and "-z" alone reads an empty string and gives 0.
                debugFlags = static_cast<std::int32_t>(std::strtol(arg + 2, nullptr, 10));
                break;
            default:
                logPrintf("Illegal parameter (%s)\n", arg);
                exit(2);
        }
    }
}

}  // namespace

// Exits with status 1 even when help was asked for. progName must be set before the first call.
void usage() {
    printf("usage:  %s <options>\n", progName);
    printf("    -D<dev_description>  Set description for FTDI device\n");
    printf("    -S<serial_num>  Set serial number for FTDI device\n");
    printf("    -h      This help message\n");
    printf("    -l<logFile> Set log file name\n");
    printf("    -p <loadFile>  Set load file name for loading ST processor.\n");
    printf("    -r<baud>    Set baud rate\n");
    exit(1);
}

int extStart() {
    return 0;
}

int extReceivingByte(char /*byte*/) {
    return 0;
}

// Returns 1 for a key it has acted on and 0 for any other.
int extSendingByte(int key) {
    switch (key) {
        case kKeyReset:
            stReset(0);
            ftPortRestoreBaud(&comData);
            return 1;
        case kKeyFast:
            ftPortChangeBaud(&comData, kFastBaud, "\rBAUD 115200\r");
            return 1;
        case kKeySlow:
            ftPortChangeBaud(&comData, kSlowBaud, "\rBAUD 9600\r");
            return 1;
        default:
            return 0;
    }
}

// The exit status is 1 for a usage error, 2 for an unknown option, 3 when the port does not open,
// and otherwise what doDlpTerminal returns.
int main(int argc, char* argv[]) {
    allowTextCapture = 1;
    progName = argv[0];
    std::uint32_t baud = kDefaultBaud;

    readCommandLine(argc, argv, &baud);

    if (ftdiDevDescription != nullptr && ftdiSerialNum != nullptr) {
        printf("*** Can't specify description and serial number at the same time! ***\n");
        exit(1);
    }

    if (OpenFtCom(&comData, baud, ftdiSerialNum, ftdiDevDescription, nullptr, devDesc) != 0) {
        logPrintf("***** Can't open 4180/4190 synth. *****\n");
        exit(3);
    }

    logPrintf("Zentor: Serial terminal/4180/4190 programmer V0.7 (" __DATE__ " " __TIME__
              ").\n"
              "Development version for internal use only!  CNTL-BREAK or char 3 (^C) to exit.\n"
              "CNTL-R to reset processor.\n"
              "CNTL-F to switch to fast baud rate.\n");
    if (loadFileName != nullptr)
        logPrintf("CNTL-L to program processor from %s\n", loadFileName);
    // The cast matches %lu, as std::uint32_t need not be unsigned long.
    logPrintf("Using %lu BAUD\n", static_cast<unsigned long>(baud));

    int result = doDlpTerminal(&comData);

    CommClose(&comData);
    LogFileClose();
    return result;
}
