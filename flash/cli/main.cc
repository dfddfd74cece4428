// 4180flash: the production programmer. It plans (options, converters,
// units, files), executes the units in parallel (one thread each, over the
// driver's ports and the system clock), and reports (table, records, exit
// status): see flash/cli/run.h.
#include <atomic>
#include <memory>

#include "ctrl_event.h"
#include "files.h"
#include "flash/cli/run.h"
#include "flash/link/serial_text.h"
#include "flash/station/station.h"
#include "terminal.h"

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<const char*> stopCause{nullptr};
// The station counts them: once finishes the units in progress, twice stops
// them at their next block boundary, a third time ends the program at once.
// Shutdown (SIGTERM) counts as once.
std::atomic<int> stationInterrupts{0};

// Ctrl-C, Ctrl-Break, closing the console, logoff and shutdown: every unit
// stops at its next block boundary, and the program reports what was done.
// A second event, for a unit stuck in a long wait, ends the program at once
// (the system's own action); the units that had finished are recorded.
int onControlEvent(std::uint32_t event) {
    if (stopRequested.load())
        return 0;
    stopCause.store(ctrlEventName(event));
    stopRequested.store(true);
    return 1;
}

int onStationEvent(std::uint32_t event) {
    if (event == kCtrlShutdownEvent) {
        int none = 0;
        stationInterrupts.compare_exchange_strong(none, 1);
        return 1;
    }
    if (++stationInterrupts <= 2)
        return 1;
    flash::stationEndingAtOnce();
    return 0;
}

std::unique_ptr<flash::Progress> makeProgress(const flash::Plan& plan) {
    std::vector<std::string> names;
    for (const flash::Unit& unit : plan.units) names.push_back(flash::displaySerial(unit.serial));
    if (plan.options.quiet)
        return std::make_unique<flash::QuietProgress>();
    if (stderrIsTerminal() && terminalEnableEscapes())
        return std::make_unique<flash::TerminalProgress>(names, stderr, terminalColumns());
    return std::make_unique<flash::PlainProgress>(names, stderr);
}

}  // namespace

int main(int argc, char** argv) {
    fileSizeLimitAsError();
    flash::Plan plan;
    flash::RecordFile records;
    const int ended = flash::makePlan(argc, argv, &plan, &records);
    if (ended >= 0)
        return ended;
    if (plan.options.command == flash::Command::Station) {
        ctrlHandlerInstall(onStationEvent);
        return flash::runStation(plan, records, stationInterrupts);
    }
    const std::unique_ptr<flash::Progress> progress = makeProgress(plan);
    const flash::MakeSeams seams = [](std::size_t) { return flash::makeConverterUnit(); };
    ctrlHandlerInstall(onControlEvent);
    if (plan.options.command == flash::Command::Doctor)
        return flash::runDoctor(plan, plan.converters, seams, *progress, stopRequested,
                                &stopCause);
    const flash::Executed executed =
        flash::execute(plan, seams, *progress, records, stopRequested, &stopCause);
    return flash::report(plan, executed, records);
}
