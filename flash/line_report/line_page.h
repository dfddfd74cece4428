// The report's two forms, made from figures the ledger computed: one
// self-contained HTML page (inline style and SVG, no script, a
// Content-Security-Policy that allows neither scripts nor any fetch), and
// one JSON document of the same figures for other tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/ledger/ledger.h"

namespace flash {

// What the page says of itself.
struct ReportContext {
    std::string ledger;   // where() of the ledger
    std::string since;    // the period as asked; empty: open
    std::string until;
    std::string made;     // UTC time the report was made
    std::string version;  // 4180flash's
    std::uint32_t slots = 16;  // the station's slots, for the throughput's capacity
};

std::string linePageHtml(const LineFigures& figures, const ReportContext& context);
std::string linePageJson(const LineFigures& figures, const ReportContext& context);

// One unit's runs (every operation), oldest first, as the ledger holds
// them; asked names the unit as the user did ("serial TX4180S7").
struct UnitHistory {
    std::string asked;
    std::vector<RunRecord> runs;
};

std::string unitPageHtml(const UnitHistory& unit, const ReportContext& context);
std::string unitPageJson(const UnitHistory& unit, const ReportContext& context);

// The calibration's state after each run of a unit's history: "no backup
// recorded", "backed up (FILE)", "erased (mass erase)", carried from run
// to run.
std::vector<std::string> calibrationStates(const std::vector<RunRecord>& runs);

}  // namespace flash
