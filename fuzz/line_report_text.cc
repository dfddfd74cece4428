// Any bytes as a ledger value (serial, operator, bench, file name, error) on
// the report's page and in its JSON: the page holds no element the value
// brought (no script, no img, no attribute broken out of), is valid UTF-8
// with no control character but tab and line feed, and the value's text
// reads back from the escaped form; the JSON string is valid UTF-8 with
// every control character escaped.
#include <string>

#include "flash/line_report/line_page.h"
#include "flash/line_report/page_text.h"
#include "fuzz_target.h"

namespace {

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF)
// with no control character but tab and line feed.
bool validUtf8WithoutControls(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        if (n == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F))
            return false;
        unsigned code = n == 1 ? c : c & (0xFFu >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// The text an HTML reader sees in escaped text.
std::string unescaped(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out += s[i];
            continue;
        }
        const std::size_t end = s.find(';', i);
        const std::string ref = s.substr(i, end - i + 1);
        out += ref == "&amp;" ? "&" : ref == "&lt;" ? "<" : ref == "&gt;" ? ">"
             : ref == "&quot;" ? "\"" : ref == "&#39;" ? "'" : "?";
        i = end;
    }
    return out;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);
    const std::string escaped = flash::html(value);
    FUZZ_CHECK(escaped.find_first_of("<>\"'") == std::string::npos);
    FUZZ_CHECK(validUtf8WithoutControls(escaped));
    if (validUtf8WithoutControls(value))
        FUZZ_CHECK(unescaped(escaped) == value);
    const std::string json = flash::jsonText(value);
    FUZZ_CHECK(json.size() >= 2 && json.front() == '"' && json.back() == '"');
    FUZZ_CHECK(validUtf8WithoutControls(json) && json.find('\n') == std::string::npos &&
               json.find('\t') == std::string::npos && json.find('<') == std::string::npos);

    // The value in every field of the line's page and of a unit's page: as
    // many tags, quotes and elements as with a plain value.
    flash::LineFigures f;
    f.totals = {2, 1, 1};
    f.firstRun = f.lastRun = "2026-01-01T00:00:00Z";
    f.buckets = {{"2026-01-01", 1, 1}};
    f.throughput = {{value, 1, 1, 1, 1000}};
    f.kinds = {{value, 1}};
    f.reasons = {{"link", value, 1}};
    f.lastFailures = {{value, value, value, value, value, value}};
    flash::GroupFigures g;
    g.key = g.label = value;
    g.counts = {2, 1, 1};
    g.meanMs = g.p95Ms = 1000;
    f.benches.rows = f.operators.rows = f.images.rows = {g};
    f.otherOperations = {{value, {1, 1, 0}}};
    flash::ReportContext context;
    context.ledger = context.since = context.until = value;
    flash::RunRecord run;
    run.serial = run.uid = run.operatorName = run.host = run.error = run.operation = value;
    run.files = {value};
    run.inputSha256 = {value};
    flash::UnitHistory unit{value, {run, run}};
    for (const bool line : {true, false}) {
        const std::string page = line ? flash::linePageHtml(f, context) : flash::unitPageHtml(unit, context);
        const std::string plain =
            line ? [&] {
                flash::LineFigures p = f;
                const std::string x = "x";
                p.throughput[0].host = p.kinds[0].kind = p.reasons[0].error = x;
                p.lastFailures[0] = {x, x, x, x, x, x};
                p.benches.rows[0].key = p.benches.rows[0].label = x;
                p.operators.rows = p.images.rows = p.benches.rows;
                p.otherOperations[0].first = x;
                flash::ReportContext c;
                c.ledger = c.since = c.until = x;
                return flash::linePageHtml(p, c);
            }()
                 : [&] {
                       flash::RunRecord r;
                       r.serial = r.uid = r.operatorName = r.host = r.error = r.operation = "x";
                       r.files = {"x"};
                       r.inputSha256 = {"x"};
                       flash::ReportContext c;
                       c.ledger = c.since = c.until = "x";
                       return flash::unitPageHtml({"x", {r, r}}, c);
                   }();
        FUZZ_CHECK(validUtf8WithoutControls(page));
        for (const char* mark : {"<", ">", "\"", "'"}) FUZZ_CHECK(count(page, mark) == count(plain, mark));
    }
    return 0;
}
