// The station in the program: the driver's device list, a D2XX port and the
// system clock for each unit, the grid on a terminal or plain lines.
#include <cstdlib>
#include <memory>

#include "flash/cli/run.h"
#include "flash/link/unit_link.h"
#include "flash/station/station.h"
#include "terminal.h"

namespace flash {

namespace {

// The board of the running station, for stationEndingAtOnce().
std::atomic<StationBoard*> shownBoard{nullptr};

// The load files by name, without their folders.
std::string titleOf(const Plan& plan) {
    std::string title;
    for (const std::string& f : plan.options.files)
        title += (title.empty() ? "" : " ") + f.substr(f.find_last_of("/\\") + 1);
    return title;
}

std::unique_ptr<StationBoard> makeBoard(const Plan& plan, Clock& clock) {
    const std::size_t slots = plan.options.slots;
    if (!plan.options.quiet && stderrIsTerminal() && terminalEnableEscapes()) {
        // NO_COLOR (no-color.org): set and not empty, no colours.
        const char* noColour = std::getenv("NO_COLOR");
        GridStyle style;
        style.colour = (noColour == nullptr || *noColour == '\0') && terminalHasColour();
        return std::make_unique<GridBoard>(slots, titleOf(plan), clock, stderr, terminalColumns(),
                                           terminalRows(), style);
    }
    return std::make_unique<PlainBoard>(slots, titleOf(plan), clock, stderr);
}

}  // namespace

bool DriverDeviceList::list(std::vector<Converter>* converters, std::string* error) {
    return listConverters(converters, error);
}

void stationEndingAtOnce() {
    if (StationBoard* board = shownBoard.load())
        board->close();
}

int runStation(const Plan& plan, RecordFile& records, const std::atomic<int>& interrupts) {
    DriverDeviceList devices;
    std::vector<Converter> first;
    std::string error;
    if (!devices.list(&first, &error)) {
        complain(error);
        return kExitNoConverter;
    }
    SystemClock clock;
    const std::unique_ptr<StationBoard> board = makeBoard(plan, clock);
    Station::Config config = stationConfig(plan);
    config.devices = &devices;
    config.seams = [](const Unit&, std::size_t) { return makeConverterUnit(); };
    config.records = &records;
    config.board = board.get();
    config.clock = &clock;
    config.interrupts = &interrupts;
    Station station(config);
    shownBoard = board.get();
    const int status = station.run();
    shownBoard = nullptr;
    return status;
}

}  // namespace flash
