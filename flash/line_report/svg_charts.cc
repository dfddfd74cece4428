/*
 * Draws the report's two charts as SVG strings: stacked columns of passed and failed counts, and
 * horizontal bars with an optional marker. Positions are integers in hundredths of a pixel and
 * become text only at the end, so no floating point is involved. Each chart first finds its
 * largest value, which starts at 1 so the scaling never divides by zero, then places its shapes by
 * that scale. Empty input gives a chart with a message instead of bars.
 */
#include "flash/line_report/svg_charts.h"

#include <algorithm>

#include "flash/line_report/page_text.h"

namespace flash {

namespace {

// In whole pixels, unlike the coordinates: kWidth * 100 is the right edge and kWidth * 50 the
// middle.
constexpr long long kWidth = 900;

// Hundredths of a pixel as SVG text ("12.5", "300").
std::string px(long long hundredths) {
    const bool negative = hundredths < 0;
    const unsigned long long v = static_cast<unsigned long long>(negative ? -hundredths : hundredths);
    std::string s = (negative ? "-" : "") + std::to_string(v / 100);
    // Trailing zeros are dropped but a leading one is kept: 1250 gives "12.5", 1205 gives "12.05",
    // 1200 gives "12".
    const unsigned long long rest = v % 100;
    if (rest != 0) {
        s += '.';
        s += static_cast<char>('0' + rest / 10);
        if (rest % 10 != 0)
            s += static_cast<char>('0' + rest % 10);
    }
    return s;
}

// An axis maximum at or above value: 1, 2 or 5 times a power of ten.
std::uint64_t niceMax(std::uint64_t value) {
    // Tries 1, 2, 5, 10, 20, 50 and so on, so 37 gives 50. A value of 0 gives 1, never 0.
    std::uint64_t step = 1;
    for (;;) {
        for (std::uint64_t m : {1, 2, 5}) {
            if (m * step >= value)
                return m * step;
        }
        step *= 10;
    }
}

// The class name goes in unescaped, so it must be plain attribute text.
std::string rect(const char* cssClass, long long x, long long y, long long w, long long h) {
    return std::string("<rect class=\"") + cssClass + "\" x=\"" + px(x) + "\" y=\"" + px(y) +
           "\" width=\"" + px(w) + "\" height=\"" + px(h) + "\"/>";
}

// Here y is the text's baseline, not its top, and content is escaped here, so callers pass it raw.
std::string text(const char* cssClass, long long x, long long y, const char* anchor,
                 const std::string& content) {
    return std::string("<text class=\"") + cssClass + "\" x=\"" + px(x) + "\" y=\"" + px(y) +
           "\" text-anchor=\"" + anchor + "\">" + html(content) + "</text>";
}

// Height is in whole pixels, so callers divide their hundredths first.
std::string svgOpen(long long height, const std::string& title) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 " +
           std::to_string(kWidth) + " " + std::to_string(height) + "\" role=\"img\"><title>" +
           html(title) + "</title>";
}

}  // namespace

std::string stackedColumns(const std::vector<Column>& columns, const std::string& title) {
    // The left margin holds the axis numbers, the bottom one the column labels and the legend.
    const long long left = 6000, right = 1000, top = 1500, plot = 20000, bottom = 4500;
    const long long height = top + plot + bottom;
    std::uint64_t most = 1;
    for (const Column& c : columns) most = std::max(most, c.passed + c.failed);
    const std::uint64_t axis = niceMax(most);
    std::string svg = svgOpen(height / 100, title);
    // The value axis: five steps.
    for (int step = 0; step <= 5; ++step) {
        // SVG's y grows downwards, so step 0 lies at the bottom of the plot and step 5 at its top.
        const long long y = top + plot - plot * step / 5;
        svg += "<line class=\"grid\" x1=\"" + px(left) + "\" x2=\"" + px(kWidth * 100 - right) +
               "\" y1=\"" + px(y) + "\" y2=\"" + px(y) + "\"/>";
        svg += text("axis", left - 600, y + 400, "end", std::to_string(axis * step / 5));
    }
    const long long n = static_cast<long long>(columns.size());
    // Must return before the slot width is worked out, which divides by n.
    if (n == 0) {
        svg += text("empty", kWidth * 50, top + plot / 2, "middle", "no write in this period");
        return svg + "</svg>";
    }
    // A few columns stay narrow rather than filling the width.
    const long long slot = std::min<long long>((kWidth * 100 - left - right) / n, 6000);
    // Under 6 pixels a slot has no gap, leaving all of its width to the column.
    const long long gap = slot >= 600 ? slot / 5 : 0;
    // Labels for about twelve of the columns at most.
    const long long labelEvery = std::max<long long>(1, (n + 11) / 12);
    for (long long i = 0; i < n; ++i) {
        const Column& c = columns[static_cast<std::size_t>(i)];
        const long long x = left + slot * i + gap / 2;
        const long long w = slot - gap;
        // The axis is at least the largest passed plus failed, so the stack stays inside the plot.
        // On an axis of 50, 30 passed and 7 failed give heights of 12000 and 2800.
        const long long passedH = static_cast<long long>(c.passed) * plot / static_cast<long long>(axis);
        const long long failedH = static_cast<long long>(c.failed) * plot / static_cast<long long>(axis);
        // The exact counts travel as attributes and tooltip, since the drawn heights are rounded
        // down.
        svg += "<g class=\"bar\" data-bucket=\"" + html(c.label) + "\" data-passed=\"" +
               std::to_string(c.passed) + "\" data-failed=\"" + std::to_string(c.failed) +
               "\"><title>" + html(c.label) + ": " + std::to_string(c.passed) + " passed, " +
               std::to_string(c.failed) + " failed</title>";
        svg += rect("passed", x, top + plot - passedH, w, passedH);
        // Starts where the passed part ends, so the two together show the total.
        svg += rect("failed", x, top + plot - passedH - failedH, w, failedH);
        svg += "</g>";
        if (i % labelEvery == 0) {
            // An hour shows as 08h, a day as its date.
            const std::string label =
                c.label.size() == 13 ? c.label.substr(11, 2) + "h" : c.label.substr(5);
            svg += text("axis", x + w / 2, top + plot + 1600, "middle", label);
        }
    }
    const long long legendY = height - 1000;
    svg += rect("passed", left, legendY - 900, 1000, 1000) +
           text("legend", left + 1400, legendY, "start", "passed");
    svg += rect("failed", left + 9000, legendY - 900, 1000, 1000) +
           text("legend", left + 10400, legendY, "start", "failed");
    return svg + "</svg>";
}

std::string horizontalBars(const std::vector<BarRow>& rows, const std::string& title,
                           const std::string& cssClass, const std::string& markerName) {
    // The wide margins hold text: row labels end in the left one, and values may run on into the
    // right one.
    const long long left = 24000, right = 34000, rowHeight = 2600, top = 600;
    const long long legend = markerName.empty() ? 0 : 2600;
    // Counts at least one row, so the message for an empty list has room.
    const long long height =
        top + rowHeight * std::max<long long>(1, static_cast<long long>(rows.size())) + legend + 600;
    std::string svg = svgOpen((height + 99) / 100, title);
    if (rows.empty()) {
        svg += text("empty", kWidth * 50, top + 1800, "middle", "none in this period");
        return svg + "</svg>";
    }
    std::uint64_t most = 1;
    // Markers share the scale with the bars, so a marker beyond its bar still falls inside the
    // plot.
    for (const BarRow& r : rows) most = std::max({most, r.value, r.marker});
    const long long plot = kWidth * 100 - left - right;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BarRow& r = rows[i];
        const long long y = top + rowHeight * static_cast<long long>(i);
        // Multiplies before dividing to keep precision: 30 of 120 on the 32000 plot gives 8000, or
        // 80 pixels.
        const long long w = static_cast<long long>(r.value * static_cast<std::uint64_t>(plot) / most);
        // Long labels are cut on the chart; the tooltip and the tables hold them whole.
        std::string label = r.label;
        // The limit counts bytes, not characters, so labels outside ASCII are cut after fewer
        // characters.
        if (label.size() > 34) {
            std::size_t cut = 33;  // at a character's start, not inside its UTF-8
            while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
            label = label.substr(0, cut) + "\xE2\x80\xA6";
        }
        svg += "<g class=\"row\" data-label=\"" + html(r.label) + "\" data-value=\"" +
               std::to_string(r.value) + "\"><title>" + html(r.tooltip.empty() ? r.label : r.tooltip) +
               "</title>";
        svg += text("label", left - 800, y + 1700, "end", label);
        // At least half a pixel wide, so that a zero or tiny value still leaves a visible bar.
        svg += rect(cssClass.c_str(), left, y + 500, std::max<long long>(w, 50), 1700);
        // A marker of 0 means the row has none.
        if (r.marker != 0) {
            const long long m = left + static_cast<long long>(r.marker * static_cast<std::uint64_t>(plot) / most);
            svg += "<line class=\"marker\" x1=\"" + px(m) + "\" x2=\"" + px(m) + "\" y1=\"" +
                   px(y + 200) + "\" y2=\"" + px(y + 2400) + "\"/>";
        }
        // The value stands to the right of the bar or the marker, whichever reaches further, so
        // neither runs through it.
        svg += text("value", left + std::max(w, static_cast<long long>(
                                                    r.marker * static_cast<std::uint64_t>(plot) / most)) + 700,
                    y + 1700, "start", r.valueText);
        svg += "</g>";
    }
    // An empty name leaves out the legend and the height reserved for it above; the rows' markers
    // are drawn regardless.
    if (!markerName.empty()) {
        const long long y = height - 1200;
        svg += "<line class=\"marker\" x1=\"" + px(left) + "\" x2=\"" + px(left) + "\" y1=\"" +
               px(y - 1000) + "\" y2=\"" + px(y + 200) + "\"/>" +
               text("legend", left + 700, y, "start", markerName);
    }
    return svg + "</svg>";
}

}  // namespace flash
