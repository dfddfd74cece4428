/*
 * Builds two reports as text, one on a whole line's figures and one on a single unit's runs, each
 * as an HTML page and as JSON. The figures come in already computed; this code formats them and
 * derives little more than shares, hourly capacity and a unit's calibration state. An HTML page
 * starts with pageOpen, gathers fragments from the table and chart helpers, and is closed by the
 * function that opened it. Both JSON texts start with jsonAbout, and both unit reports take their
 * calibration column from calibrationStates, which depends on the order of the runs. Nothing is
 * kept between calls.
 */
#include "flash/line_report/line_page.h"

#include "flash/line_report/page_text.h"
#include "flash/line_report/svg_charts.h"
#include "flash/image/sha256.h"

namespace flash {

namespace {

// Both the content of the style element and the input of the policy's hash, so an edit here needs
// no second change. Class names tie it to the code below, such as n for number cells, text for
// long strings that may break anywhere, and bars and kinds for charts.
const char* const kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:24px auto;max-width:960px;color:#222}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #ccc}"
    "p.about{color:#555;margin:0}"
    "dl.totals{display:grid;grid-template-columns:repeat(4,1fr);gap:8px;margin:16px 0}"
    "dl.totals div{border:1px solid #ddd;border-radius:4px;padding:8px}"
    "dt{color:#555;font-size:12px}dd{margin:0;font-size:20px;font-weight:600}"
    "dd small{font-size:12px;font-weight:400;color:#555}"
    "table{border-collapse:collapse;width:100%;margin:8px 0}"
    "th,td{text-align:left;padding:3px 6px;border-bottom:1px solid #eee;vertical-align:top}"
    "td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}"
    "td.text{word-break:break-all}tr.failed td{color:#9b1c1c}"
    "p.more{color:#555;font-size:12px}"
    "svg.chart{width:100%;height:auto;display:block}"
    ".passed{fill:#3b8a4a}.failed{fill:#c8412f}.bars{fill:#4f7ab8}.kinds{fill:#c8412f}"
    ".grid{stroke:#e4e4e4}.marker{stroke:#222;stroke-width:2}"
    ".axis,.legend,.label,.value{font-size:11px;fill:#444}.empty{font-size:13px;fill:#777}";

// Takes three bytes as one 24-bit number and cuts it into four 6-bit digits. A short last group is
// filled with zero bits, and digits that hold only filling become equals signs: the single byte
// 0x4D gives v = 0x4D0000, digits 19 and 16, so TQ==.
std::string base64(const std::string& bytes) {
    static const char* const digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        unsigned v = 0;
        // Without the cast, a byte from 0x80 up would be negative where char is signed, and its
        // sign bits would spoil the bytes already shifted in.
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// The style sheet's hash, for the policy: no other style and no script runs.
std::string styleHash() {
    // The policy wants the base64 of the raw digest, so the hexadecimal text is turned back into
    // bytes first: 64 digits give 32 bytes and 44 characters of base64.
    const std::string hex = sha256Hex(reinterpret_cast<const std::uint8_t*>(kStyle),
                                      std::char_traits<char>::length(kStyle));
    std::string raw;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return "sha256-" + base64(raw);
}

// Only words the bounds for the heading; it selects no runs. An empty bound means open on that
// side.
std::string periodText(const ReportContext& c) {
    if (c.since.empty() && c.until.empty())
        return "every run";
    if (c.until.empty())
        return "runs from " + c.since + " on";
    if (c.since.empty())
        return "runs up to " + c.until;
    return "runs from " + c.since + " to " + c.until;
}

// Leaves body open for the caller to close. The style element must hold kStyle and nothing else,
// not even a newline, or the browser's hash of it would differ from styleHash() and the page would
// lose its style. The same policy blocks style attributes, so markup added later has to be styled
// by class.
std::string pageOpen(const std::string& title, const ReportContext& c) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src "
           "'none'; style-src '" +
           styleHash() +
           "'; img-src 'none'; base-uri 'none'; form-action 'none'\">\n"
           "<meta name=\"viewport\" content=\"width=device-width\">\n<title>" +
           html(title) + "</title>\n<style>" + kStyle +
           "</style></head>\n<body>\n<h1>" + html(title) + "</h1>\n<p class=\"about\">" +
           html(periodText(c)) + ", ledger <span class=\"ledger\">" + html(c.ledger) +
           "</span>; made " + html(c.made) + " by 4180flash " + html(c.version) + "</p>\n";
}

// A load file's name without its folders (either separator: Windows benches
// record theirs with backslashes).
std::string baseName(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Name, value and note are escaped, but key goes into the attribute as it is, so pass a plain
// literal. The same holds for the class given to cell.
std::string figure(const char* key, const std::string& name, const std::string& value,
                   const std::string& note = "") {
    return std::string("<div data-figure=\"") + key + "\"><dt>" + html(name) +
           "</dt><dd><span class=\"value\">" + html(value) + "</span>" +
           (note.empty() ? "" : " <small>" + html(note) + "</small>") + "</dd></div>\n";
}

std::string cell(const std::string& text, const char* cls = "") {
    return std::string("<td") + (*cls != '\0' ? std::string(" class=\"") + cls + "\"" : "") + ">" +
           html(text) + "</td>";
}

std::string numberCell(std::uint64_t n) {
    return cell(std::to_string(n), "n");
}

// Columns from index numbersFrom on are right-aligned to match numberCell. An index equal to the
// number of names makes none of them numeric, as the last failures table does with 6 of 6.
std::string headRow(const std::vector<std::string>& names, std::size_t numbersFrom) {
    std::string row = "<tr>";
    for (std::size_t i = 0; i < names.size(); ++i)
        row += std::string(i >= numbersFrom ? "<th class=\"n\">" : "<th>") + html(names[i]) + "</th>";
    return row + "</tr>\n";
}

// The early return also protects the subtraction, which is unsigned: 20 rows shown of 134 give 114
// more, but a total below the rows shown would wrap to a huge number.
std::string more(std::uint64_t shown, std::uint64_t total, const char* what) {
    if (total <= shown)
        return "";
    return "<p class=\"more\">and " + std::to_string(total - shown) + " more " + what +
           " not listed</p>\n";
}

// For groups other than images, heading is also the first column's name. Images are keyed by hash
// and have two leading text columns, file name and hash, so their numbers start at index 2.
// withP95 has to switch the head and the cells together, or the columns would shift.
std::string groupTable(const char* id, const char* heading, const GroupList& list, bool image,
                       bool withP95 = true) {
    std::string out = std::string("<h2>") + heading + "</h2>\n<table id=\"" + id + "\">\n";
    std::vector<std::string> names = {image ? "image" : heading};
    if (image)
        names.push_back("SHA-256 of the file as read");
    for (const char* n : {"runs", "passed", "failed", "yield %", "mean s"}) names.push_back(n);
    if (withP95)
        names.push_back("95th s");
    out += headRow(names, image ? 2 : 1);
    for (const GroupFigures& g : list.rows) {
        out += "<tr data-key=\"" + html(g.key) + "\">";
        if (image) {
            out += cell(baseName(g.label), "text") + cell(g.key, "text");
        } else {
            out += cell(g.key, "text");
        }
        // The mean is over passed runs, so a group with none shows a dash instead of a time of 0;
        // a p95Ms of 0 is shown the same way.
        out += numberCell(g.counts.runs) + numberCell(g.counts.passed) +
               numberCell(g.counts.failed) + cell(percent(g.counts.passed, g.counts.runs), "n") +
               cell(g.counts.passed != 0 ? seconds(g.meanMs) : "-", "n") +
               (withP95 ? cell(g.p95Ms != 0 ? seconds(g.p95Ms) : "-", "n") : "") + "</tr>\n";
    }
    out += "</table>\n";
    return out + more(list.rows.size(), list.total, image ? "images" : "rows");
}

// Mean bars, with the 95th percentile as a tick where the ledger gave one
// (benches; images have their mean alone).
std::string timeChart(const GroupList& list, bool image, const std::string& title) {
    std::vector<BarRow> rows;
    for (const GroupFigures& g : list.rows) {
        // With no passed run there is no mean to draw. groupTable still lists the group.
        if (g.counts.passed == 0)
            continue;
        BarRow r;
        // Different images may share a file name, so the first eight digits of the hash tell their
        // bars apart; the tooltip has the label and hash in full.
        r.label = image ? baseName(g.label) + " " + g.key.substr(0, 8) : g.key;
        r.value = g.meanMs;
        r.marker = image ? 0 : g.p95Ms;
        r.valueText = seconds(g.meanMs) + " s" + (image ? "" : " (95th " + seconds(g.p95Ms) + " s)");
        r.tooltip = (image ? g.label + " " + g.key : g.key) + ": mean " + seconds(g.meanMs) + " s" +
                    (image ? "" : ", 95th percentile " + seconds(g.p95Ms) + " s") + " over " +
                    std::to_string(g.counts.passed) + " passed runs";
        rows.push_back(r);
    }
    return horizontalBars(rows, title, "bars", image ? "" : "95th percentile");
}

// Writes bare members, with no braces and no comma at either end, so that callers can put other
// members before and after.
void jsonCounts(std::string* out, const RunCounts& c) {
    *out += "\"runs\":" + std::to_string(c.runs) + ",\"passed\":" + std::to_string(c.passed) +
            ",\"failed\":" + std::to_string(c.failed);
}

// Groups as JSON; the 95th percentile where the ledger gave one (benches).
std::string jsonGroups(const GroupList& list, bool image, bool withP95) {
    // The total stands beside the rows so that a reader can tell a shortened list. mean_ms is
    // written as it is even with no passed run, where the HTML shows a dash, so a reader should
    // look at passed first.
    std::string out = "{\"total\":" + std::to_string(list.total) + ",\"rows\":[";
    for (std::size_t i = 0; i < list.rows.size(); ++i) {
        const GroupFigures& g = list.rows[i];
        out += i == 0 ? "{" : ",{";
        out += image ? "\"sha256\":" + jsonText(g.key) + ",\"file\":" + jsonText(g.label) + ","
                     : "\"name\":" + jsonText(g.key) + ",";
        jsonCounts(&out, g.counts);
        out += ",\"mean_ms\":" + std::to_string(g.meanMs) +
               (withP95 ? ",\"p95_ms\":" + std::to_string(g.p95Ms) : std::string()) + "}";
    }
    return out + "]}";
}

std::string jsonAbout(const ReportContext& c) {
    return "\"ledger\":" + jsonText(c.ledger) + ",\"since\":" + jsonText(c.since) +
           ",\"until\":" + jsonText(c.until) + ",\"made\":" + jsonText(c.made) +
           ",\"version\":" + jsonText(c.version);
}

}  // namespace

std::string linePageHtml(const LineFigures& f, const ReportContext& c) {
    std::string out = pageOpen("Line report", c);

    out += "<h2>Totals</h2>\n<dl class=\"totals\">\n";
    out += figure("programmed", "Units programmed", std::to_string(f.totals.runs), "write runs");
    out += figure("passed", "Passed", std::to_string(f.totals.passed));
    out += figure("failed", "Failed", std::to_string(f.totals.failed));
    out += figure("units", "Distinct units", std::to_string(f.units), "serials written");
    out += figure("first-pass-yield", "First-pass yield",
                  f.firstWrites == 0 ? "-" : percent(f.firstPassed, f.firstWrites) + " %",
                  std::to_string(f.firstPassed) + " of " + std::to_string(f.firstWrites) +
                      " first written");
    out += figure("reworked", "Reworked units", std::to_string(f.reworked), "failed, written again");
    out += figure("mean-time", "Mean time a unit",
                  f.totals.passed == 0 ? "-" : seconds(f.meanMs) + " s");
    out += figure("p95-time", "95th percentile time a unit",
                  f.totals.passed == 0 ? "-" : seconds(f.p95Ms) + " s");
    out += "</dl>\n";
    if (!f.firstRun.empty())
        out += "<p class=\"about\">first write " + html(f.firstRun) + ", last write " +
               html(f.lastRun) + "</p>\n";

    out += std::string("<h2>Units ") + (f.hourly ? "an hour" : "a day") + "</h2>\n<div id=\"units-chart\">";
    std::vector<Column> columns;
    for (const BucketFigures& b : f.buckets) columns.push_back({b.bucket, b.passed, b.failed});
    out += stackedColumns(columns, std::string("Write runs ") + (f.hourly ? "an hour" : "a day") +
                                       ", passed and failed");
    // The note speaks of earlier hours or days, so when the list is shortened the buckets handed
    // in must be the latest ones.
    out += "</div>\n" + more(f.buckets.size(), f.bucketsTotal, f.hourly ? "earlier hours" : "earlier days");

    out += "<h2>Throughput</h2>\n<div id=\"throughput-chart\">";
    std::vector<BarRow> through;
    for (const ThroughputFigures& t : f.throughput) {
        // What the slots could pass in an hour, kept full at the bench's mean time a unit.
        const std::uint64_t capacity = t.meanMs == 0 ? 0 : c.slots * 3600000ull / t.meanMs;
        // The capacity is slots times the milliseconds of an hour over the mean: 4 slots at 90000
        // ms give 14400000 / 90000 = 160 an hour, rounded down. A mean of 0 gives 0 instead of a
        // division by zero.
        BarRow r;
        r.label = t.host;
        // Units an hour in tenths, so that the bars keep their decimal.
        r.value = t.hours == 0 ? 0 : (t.passed * 10 + t.hours / 2) / t.hours;
        // The best hour is in whole units and has to be scaled to the tenths of r.value, or its
        // tick would sit at a tenth of its place. Adding half the hours before dividing rounds
        // r.value to the nearest tenth: 47 units in 8 hours give (470 + 4) / 8 = 59, that is 5.9.
        r.marker = t.bestHour * 10;
        // The share sets the units passed against the capacity over the same working hours: with
        // 160 an hour, 47 in 8 hours are measured against 1280.
        r.valueText = tenths(t.passed, t.hours) + " an hour, best " + std::to_string(t.bestHour) +
                      "; " + std::to_string(c.slots) + " slots: " + std::to_string(capacity) + " (" +
                      percent(t.passed, t.hours * capacity) + " %)";
        r.tooltip = t.host + ": " + std::to_string(t.passed) + " units passed in " +
                    std::to_string(t.hours) + " working hours, at best " +
                    std::to_string(t.bestHour) + " in one; " + std::to_string(c.slots) +
                    " slots kept full at its mean " + seconds(t.meanMs) + " s a unit would pass " +
                    std::to_string(capacity) + " an hour";
        through.push_back(r);
    }
    out += horizontalBars(through,
                          "Units passed per working hour by bench, the best hour ticked, against "
                          "what the slots could pass",
                          "bars", "the best hour");
    out += "</div>\n" + more(f.throughput.size(), f.benchesTotal, "benches");

    out += "<h2>Failures by kind</h2>\n<div id=\"failures-chart\">";
    std::vector<BarRow> kinds;
    // The braces fill BarRow by position, so the order of its members matters here, unlike in the
    // loops that name them. Each share is of the failed total, not of the runs.
    for (const FailureKindFigures& k : f.kinds)
        kinds.push_back({k.kind, k.runs, 0, std::to_string(k.runs) + " (" +
                                                 percent(k.runs, f.totals.failed) + " %)", ""});
    out += horizontalBars(kinds, "Failed write runs by kind", "kinds", "");
    out += "</div>\n";
    if (!f.reasons.empty()) {
        out += "<table id=\"reasons\">\n" + headRow({"kind", "error", "runs"}, 2);
        for (const FailureReason& r : f.reasons)
            out += "<tr>" + cell(r.kind) + cell(r.error, "text") + numberCell(r.runs) + "</tr>\n";
        out += "</table>\n" + more(f.reasons.size(), f.reasonsTotal, "distinct errors");
    }

    out += "<h2>Time a unit</h2>\n<div id=\"time-by-image\">" +
           timeChart(f.images, true, "Mean time a unit by image") +
           "</div>\n<div id=\"time-by-bench\">" +
           timeChart(f.benches, false, "Mean time a unit by bench, 95th percentile ticked") +
           "</div>\n";

    out += groupTable("benches", "bench", f.benches, false);
    out += groupTable("operators", "operator", f.operators, false);
    out += groupTable("images", "image", f.images, true, false);

    out += "<h2>Last failures</h2>\n<table id=\"last-failures\">\n" +
           headRow({"time", "serial", "unique ID", "bench", "operator", "error"}, 6);
    for (const FailureRow& r : f.lastFailures)
        out += "<tr class=\"failed\">" + cell(r.time) + cell(r.serial, "text") + cell(r.uid, "text") +
               cell(r.host, "text") + cell(r.operatorName, "text") + cell(r.error, "text") +
               "</tr>\n";
    // The full count is the failed total, as the list has a row for each failure: 20 rows of 35
    // failures leave 15 more.
    out += "</table>\n" + more(f.lastFailures.size(), f.totals.failed, "failures");

    if (!f.otherOperations.empty()) {
        out += "<h2>Other operations</h2>\n<table id=\"other-operations\">\n" +
               headRow({"operation", "runs", "passed", "failed"}, 1);
        for (const auto& op : f.otherOperations)
            out += "<tr>" + cell(op.first, "text") + numberCell(op.second.runs) +
                   numberCell(op.second.passed) + numberCell(op.second.failed) + "</tr>\n";
        out += "</table>\n";
    }
    return out + "</body></html>\n";
}

// Writes the figures raw, times in milliseconds and counts instead of percentages. The hourly
// capacity is left to the reader, which is what slots is included for. Brackets and commas are
// placed by hand, and each section's opening string also closes the section before it, so moving a
// section means moving its brackets too.
std::string linePageJson(const LineFigures& f, const ReportContext& c) {
    std::string out = "{" + jsonAbout(c) + ",\"slots\":" + std::to_string(c.slots) + ",\"totals\":{";
    jsonCounts(&out, f.totals);
    out += ",\"units\":" + std::to_string(f.units) + ",\"first_writes\":" +
           std::to_string(f.firstWrites) + ",\"first_passed\":" + std::to_string(f.firstPassed) +
           ",\"reworked\":" + std::to_string(f.reworked) + ",\"mean_ms\":" +
           std::to_string(f.meanMs) + ",\"p95_ms\":" + std::to_string(f.p95Ms) +
           ",\"first_run\":" + jsonText(f.firstRun) + ",\"last_run\":" + jsonText(f.lastRun) + "}";
    out += std::string(",\"bucket\":\"") + (f.hourly ? "hour" : "day") + "\",\"buckets_total\":" +
           std::to_string(f.bucketsTotal) + ",\"buckets\":[";
    // The separator is wrapped in std::string because two string literals joined by a plus are two
    // pointers, which does not compile.
    for (std::size_t i = 0; i < f.buckets.size(); ++i)
        out += std::string(i == 0 ? "" : ",") + "{\"bucket\":" + jsonText(f.buckets[i].bucket) +
               ",\"passed\":" + std::to_string(f.buckets[i].passed) + ",\"failed\":" +
               std::to_string(f.buckets[i].failed) + "}";
    out += "],\"throughput\":[";
    for (std::size_t i = 0; i < f.throughput.size(); ++i) {
        const ThroughputFigures& t = f.throughput[i];
        out += std::string(i == 0 ? "" : ",") + "{\"bench\":" + jsonText(t.host) + ",\"hours\":" +
               std::to_string(t.hours) + ",\"passed\":" + std::to_string(t.passed) +
               ",\"best_hour\":" + std::to_string(t.bestHour) + ",\"mean_ms\":" +
               std::to_string(t.meanMs) + "}";
    }
    out += "],\"failure_kinds\":[";
    for (std::size_t i = 0; i < f.kinds.size(); ++i)
        out += std::string(i == 0 ? "" : ",") + "{\"kind\":" + jsonText(f.kinds[i].kind) +
               ",\"runs\":" + std::to_string(f.kinds[i].runs) + "}";
    out += "],\"failure_reasons_total\":" + std::to_string(f.reasonsTotal) + ",\"failure_reasons\":[";
    for (std::size_t i = 0; i < f.reasons.size(); ++i)
        out += std::string(i == 0 ? "" : ",") + "{\"kind\":" + jsonText(f.reasons[i].kind) +
               ",\"error\":" + jsonText(f.reasons[i].error) + ",\"runs\":" +
               std::to_string(f.reasons[i].runs) + "}";
    out += "],\"last_failures\":[";
    for (std::size_t i = 0; i < f.lastFailures.size(); ++i) {
        const FailureRow& r = f.lastFailures[i];
        out += std::string(i == 0 ? "" : ",") + "{\"time\":" + jsonText(r.time) + ",\"serial\":" +
               jsonText(r.serial) + ",\"uid\":" + jsonText(r.uid) + ",\"bench\":" +
               jsonText(r.host) + ",\"operator\":" + jsonText(r.operatorName) + ",\"error\":" +
               jsonText(r.error) + "}";
    }
    // The flags match the HTML tables: images are keyed by hash and have no 95th percentile.
    out += "],\"benches\":" + jsonGroups(f.benches, false, true) + ",\"operators\":" +
           jsonGroups(f.operators, false, true) + ",\"images\":" + jsonGroups(f.images, true, false) +
           ",\"other_operations\":[";
    for (std::size_t i = 0; i < f.otherOperations.size(); ++i) {
        out += std::string(i == 0 ? "" : ",") + "{\"operation\":" +
               jsonText(f.otherOperations[i].first) + ",";
        jsonCounts(&out, f.otherOperations[i].second);
        out += "}";
    }
    return out + "]}\n";
}

// Replays the runs and notes the state after each one, so states[i] belongs to runs[i]; the runs
// must come oldest first. A successful backup to cal.bin gives "backed up (cal.bin)", which later
// runs keep until a successful one with a mass erase. A failed run leaves the state as it was.
std::vector<std::string> calibrationStates(const std::vector<RunRecord>& runs) {
    std::vector<std::string> states;
    std::string state = "no backup recorded";
    for (const RunRecord& r : runs) {
        if (r.ok && r.operation == "backup-calibration")
            state = "backed up" + (r.files.empty() ? std::string() : " (" + r.files[0] + ")");
        else if (r.ok && r.erase == "mass")
            state = "erased (mass erase)";
        states.push_back(state);
    }
    return states;
}

std::string unitPageHtml(const UnitHistory& unit, const ReportContext& c) {
    std::string out = pageOpen("Unit history: " + unit.asked, c);
    std::uint64_t passed = 0;
    std::vector<std::string> serials, uids;
    // Collects distinct values in the order first seen. Empty ones are skipped, so a run without a
    // serial or an ID adds no blank entry.
    const auto note = [](std::vector<std::string>* list, const std::string& v) {
        if (v.empty())
            return;
        for (const std::string& s : *list) {
            if (s == v)
                return;
        }
        list->push_back(v);
    };
    for (const RunRecord& r : unit.runs) {
        passed += r.ok ? 1 : 0;
        note(&serials, r.serial);
        note(&uids, r.uid);
    }
    const auto joined = [](const std::vector<std::string>& list) {
        std::string s;
        for (const std::string& v : list) s += (s.empty() ? "" : ", ") + v;
        return s.empty() ? std::string("-") : s;
    };
    out += "<h2>Summary</h2>\n<dl class=\"totals\">\n";
    out += figure("runs", "Runs", std::to_string(unit.runs.size()));
    out += figure("passed", "Passed", std::to_string(passed));
    out += figure("failed", "Failed", std::to_string(unit.runs.size() - passed));
    out += figure("serials", "Serials", joined(serials));
    out += figure("uids", "Unique IDs", joined(uids));
    // front() and back() on an empty vector are undefined, so the dates need at least one run.
    // They are the first and last in time only if the runs come in that order.
    if (!unit.runs.empty()) {
        out += figure("first-seen", "First run", unit.runs.front().time);
        out += figure("last-seen", "Last run", unit.runs.back().time);
    }
    out += "</dl>\n<h2>Runs</h2>\n<table id=\"unit-runs\">\n" +
           headRow({"time", "operation", "result", "serial", "unique ID", "image", "operator",
                    "bench", "calibration", "error"},
                   10);
    const std::vector<std::string> states = calibrationStates(unit.runs);
    for (std::size_t i = 0; i < unit.runs.size(); ++i) {
        const RunRecord& r = unit.runs[i];
        std::string image;
        // The hashes run parallel to the files but may be fewer, so the index is checked before
        // use. A file with a hash shows its path and twelve digits of it, one without shows the
        // path alone.
        for (std::size_t k = 0; k < r.files.size(); ++k)
            image += (image.empty() ? "" : ", ") + r.files[k] +
                     (k < r.inputSha256.size() && !r.inputSha256[k].empty()
                          ? " " + r.inputSha256[k].substr(0, 12)
                          : "");
        out += std::string(r.ok ? "<tr>" : "<tr class=\"failed\">") + cell(r.time) +
               cell(r.operation) + cell(r.ok ? "passed" : "failed") + cell(r.serial, "text") +
               cell(r.uid, "text") + cell(image, "text") + cell(r.operatorName, "text") +
               cell(r.host, "text") + cell(states[i], "text") + cell(r.error, "text") + "</tr>\n";
    }
    out += "</table>\n";
    // The table keeps its head even without rows, so this line explains why it is empty.
    if (unit.runs.empty())
        out += "<p class=\"more\">no run of this unit in the ledger</p>\n";
    return out + "</body></html>\n";
}

// Gives the runs in the same order as the page, but with hashes in full, the duration in
// milliseconds, and "ok" where the page says "passed".
std::string unitPageJson(const UnitHistory& unit, const ReportContext& c) {
    std::string out = "{" + jsonAbout(c) + ",\"unit\":" + jsonText(unit.asked) + ",\"runs\":[";
    const std::vector<std::string> states = calibrationStates(unit.runs);
    for (std::size_t i = 0; i < unit.runs.size(); ++i) {
        const RunRecord& r = unit.runs[i];
        out += std::string(i == 0 ? "" : ",") + "{\"time\":" + jsonText(r.time) +
               ",\"operation\":" + jsonText(r.operation) + ",\"result\":\"" +
               (r.ok ? "ok" : "failed") + "\",\"serial\":" + jsonText(r.serial) +
               ",\"uid\":" + jsonText(r.uid) + ",\"operator\":" + jsonText(r.operatorName) +
               ",\"bench\":" + jsonText(r.host) + ",\"calibration\":" + jsonText(states[i]) +
               ",\"duration_ms\":" + std::to_string(r.durationMs) + ",\"error\":" +
               jsonText(r.error) + ",\"files\":[";
        // Each file gets both keys; a hash that is not there becomes an empty string, so a reader
        // need not test for the key.
        for (std::size_t k = 0; k < r.files.size(); ++k)
            out += std::string(k == 0 ? "" : ",") + "{\"path\":" + jsonText(r.files[k]) +
                   ",\"input_sha256\":" +
                   jsonText(k < r.inputSha256.size() ? r.inputSha256[k] : "") + "}";
        out += "]}";
    }
    return out + "]}\n";
}

}  // namespace flash
