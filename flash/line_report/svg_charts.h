// The report's charts as inline SVG, drawn here so that the page needs no
// script and no network to show them. Coordinates are computed in integer
// hundredths of a pixel, so that every platform writes the same text.
// Every label is escaped; the classes are the page's style sheet's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace flash {

// One column of a stacked column chart: a day or an hour.
struct Column {
    std::string label;  // "2026-01-02" or "2026-01-02T08"
    std::uint64_t passed = 0;
    std::uint64_t failed = 0;
};

// Columns side by side, passed below failed, with a value axis; each column
// a <g class="bar"> with its label and counts as data- attributes and a
// tooltip.
std::string stackedColumns(const std::vector<Column>& columns, const std::string& title);

// One row of a horizontal bar chart.
struct BarRow {
    std::string label;
    std::uint64_t value = 0;   // the bar
    std::uint64_t marker = 0;  // a tick at this value (0: none), e.g. the 95th percentile
    std::string valueText;     // written at the bar's end
    std::string tooltip;
};

// Rows of bars on one scale; cssClass colours the bars, markerName says
// what the tick is (in the legend).
std::string horizontalBars(const std::vector<BarRow>& rows, const std::string& title,
                           const std::string& cssClass, const std::string& markerName);

}  // namespace flash
