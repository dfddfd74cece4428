// The ledger's cost for a bench of units: the open (schema check) once, then
// per unit what name and write do: a serial reserved and settled as named,
// and a run stored as pending and completed after its record line, each its
// own transaction as in the flows. Prints milliseconds.
//   ledger_bench WHERE UNITS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flash/ledger/ledger.h"

namespace {

// Reads the steady clock, so a change of the system time during a run cannot distort a figure; the
// double keeps fractions of a millisecond.
double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: ledger_bench WHERE UNITS\n");
        return 1;
    }
    const int units = std::atoi(argv[2]);
    std::string error;
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<flash::Ledger> ledger = flash::openLedger(argv[1], &error);
    if (!ledger) {
        std::fprintf(stderr, "ledger_bench: %s\n", error.c_str());
        return 1;
    }
    const double openMs = msSince(start);
    double allocateMs = 0;
    double appendMs = 0;
    for (int i = 0; i < units; ++i) {
        std::string serial;
        start = std::chrono::steady_clock::now();
        if (!ledger->reserveSerial("BENCH{n}", 1, "bench", &serial, &error) ||
            !ledger->settleSerial(serial, flash::SerialState::Named, "", &error)) {
            std::fprintf(stderr, "ledger_bench: %s\n", error.c_str());
            return 1;
        }
        allocateMs += msSince(start);
        flash::RunRecord run;
        run.time = "2026-01-01T00:00:00Z";
        run.host = "bench";
        run.operatorName = "operator";
        run.toolVersion = "bench";
        run.serial = serial;
        run.uid = "3A0F00112233445566778899";
        run.operation = "write";
        run.files = {"fw.bin", "cal.bin"};
        run.inputSha256 = {std::string(64, 'a'), std::string(64, 'c')};
        run.sha256 = {std::string(64, 'b'), std::string(64, 'd')};
        run.ok = true;
        start = std::chrono::steady_clock::now();
        std::string row;
        if (!ledger->appendPending(run, &row, &error) || !ledger->completeRun(row, run, &error)) {
            std::fprintf(stderr, "ledger_bench: %s\n", error.c_str());
            return 1;
        }
        appendMs += msSince(start);
    }
    std::printf("open_ms=%.3f allocate_ms=%.3f append_ms=%.3f per_unit_ms=%.3f\n", openMs,
                allocateMs / units, appendMs / units, (openMs + allocateMs + appendMs) / units);
    return 0;
}
