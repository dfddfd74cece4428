#include "flash/output/run_record.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/output/json.h"

namespace flash {

namespace {

// How a field's value is written and read.
enum class Kind {
    Text,        // a string
    Product,     // "0x420", null while 0 (not learned)
    Bootloader,  // "0x22", null while -1 (not learned)
    Size,        // a number, null while 0 (record line only)
    Count,       // a number (0 to 2^63 - 1: the ledger's BIGINT)
    List,        // strings, one per file
    Stamp,       // record: the stamped text or null; ledger: the text, "" for none
    Result,      // record: ok, failed or skipped; ledger: ok, failed, pending or interrupted
};

struct RunField {
    const char* recordKey;  // in the record line; nullptr: not there
    const char* ledgerKey;  // in the export line and the CSV header; nullptr: not kept
    const char* sqlColumn;  // runs' column, or run_files' for a list; nullptr: not kept
    Kind kind;
    bool required;  // a line without it is refused
    std::string RunRecord::*text;
    std::vector<std::string> RunRecord::*list;
    std::uint64_t RunRecord::*count;
    std::uint32_t RunRecord::*size;
};

constexpr RunField field(const char* record, const char* ledger, const char* sql, Kind kind,
                         std::string RunRecord::*text, bool required = false) {
    return {record, ledger, sql, kind, required, text, nullptr, nullptr, nullptr};
}
constexpr RunField list(const char* record, const char* ledger, const char* sql,
                        std::vector<std::string> RunRecord::*member) {
    return {record, ledger, sql, Kind::List, false, nullptr, member, nullptr, nullptr};
}
constexpr RunField count(const char* key, std::uint64_t RunRecord::*member) {
    return {key, key, key, Kind::Count, false, nullptr, nullptr, member, nullptr};
}
constexpr RunField size(const char* key, std::uint32_t RunRecord::*member) {
    return {key, nullptr, nullptr, Kind::Size, false, nullptr, nullptr, nullptr, member};
}

// Every field of a run, in the record line's order.
const RunField kRunFields[] = {
    field("time", "time", "time", Kind::Text, &RunRecord::time, true),
    field("operation", "operation", "operation", Kind::Text, &RunRecord::operation, true),
    field("version", "tool_version", "tool_version", Kind::Text, &RunRecord::toolVersion),
    field("serial", "serial", "serial", Kind::Text, &RunRecord::serial),
    field("description", "description", "description", Kind::Text, &RunRecord::description),
    field("uid", "uid", "uid", Kind::Text, &RunRecord::uid),
    field("operator", "operator", "operator", Kind::Text, &RunRecord::operatorName),
    field("product", "product", "product", Kind::Product, nullptr),
    field("bootloader", "bootloader", "bootloader", Kind::Bootloader, nullptr),
    size("flash_size", &RunRecord::flashSize),
    size("page_size", &RunRecord::pageSize),
    list("files", "files", "path", &RunRecord::files),
    list("input_sha256", "input_sha256", "input_sha256", &RunRecord::inputSha256),
    list("format", nullptr, nullptr, &RunRecord::formats),
    list("sha256", "sha256", "stamped_sha256", &RunRecord::sha256),
    field("stamped", "text_stamped", "text_stamped", Kind::Stamp, &RunRecord::stampedText),
    count("bytes_written", &RunRecord::bytesWritten),
    field("erase", "erase", "erase", Kind::Text, &RunRecord::erase),
    field("verify", "verify", "verify", Kind::Text, &RunRecord::verify),
    count("duration_ms", &RunRecord::durationMs),
    field("result", "result", "result", Kind::Result, nullptr, true),
    field("error", "error", "error", Kind::Text, &RunRecord::error),
    field(nullptr, "host", "host", Kind::Text, &RunRecord::host),
    field(nullptr, nullptr, "writer", Kind::Text, &RunRecord::writer),
};

// The export's and the CSV's order, as they have always been written; a
// field the ledger keeps that is not named here follows in table order.
const char* const kExportOrder[] = {
    "time",       "operation", "serial", "description", "product",      "bootloader",
    "files",      "bytes_written", "sha256", "erase",   "verify",       "duration_ms",
    "result",     "error",     "host",   "operator",    "tool_version", "uid",
    "input_sha256", "text_stamped"};
const char* const kCsvOrder[] = {
    "time",   "host",          "operator", "tool_version", "operation", "serial",      "description",
    "uid",    "product",       "bootloader", "files",      "input_sha256", "sha256",   "text_stamped",
    "bytes_written", "erase",  "verify",   "duration_ms",  "result",    "error"};

template <std::size_t N>
std::vector<const RunField*> inOrder(const char* const (&order)[N]) {
    std::vector<const RunField*> fields;
    for (const char* key : order) {
        for (const RunField& f : kRunFields) {
            if (f.ledgerKey != nullptr && std::strcmp(f.ledgerKey, key) == 0)
                fields.push_back(&f);
        }
    }
    for (const RunField& f : kRunFields) {
        bool named = false;
        for (const char* key : order) named = named || (f.ledgerKey && !std::strcmp(f.ledgerKey, key));
        if (f.ledgerKey != nullptr && !named)
            fields.push_back(&f);
    }
    return fields;
}

// The most bytes a text of the field may hold in the ledger: room for any
// real one, a bound for what an imported line may carry.
std::size_t maxBytes(const RunField& f) {
    const char* key = f.sqlColumn != nullptr ? f.sqlColumn : f.recordKey;
    if (key == nullptr)
        return 4096;
    const std::string k = key;
    if (k == "error")
        return 16384;
    if (k == "path")
        return 4096;
    if (k == "time" || k == "operation" || k == "erase" || k == "verify" || k == "uid" ||
        k == "input_sha256" || k == "stamped_sha256" || k == "format" || k == "tool_version")
        return 64;
    return 512;
}

// Why text cannot go into the ledger as it is; empty when it can.
std::string textFault(const std::string& text, std::size_t most) {
    if (text.size() > most)
        return "is longer than " + std::to_string(most) + " bytes";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0)
            return "holds a zero byte at " + std::to_string(i + 1);
        const std::size_t len = c < 0x80 ? 1 : utf8SequenceLength(text, i);
        if (len == 0) {
            char where[64];
            std::snprintf(where, sizeof where, "is not UTF-8 text (byte 0x%02x at %zu)", c, i + 1);
            return where;
        }
        i += len;
    }
    return "";
}

std::string hexText(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// The result as the record line (ok, failed, skipped) or the ledger (ok,
// failed, pending, interrupted; a skipped unit did not succeed) says it.
const char* resultWord(const RunRecord& run, bool ledger) {
    if (ledger && run.interrupted)
        return "interrupted";
    if (ledger && run.pending)
        return "pending";
    if (run.ok)
        return "ok";
    return ledger || !run.skipped ? "failed" : "skipped";
}

// A list as the ledger keeps it: one entry per file.
std::vector<std::string> ledgerList(const RunRecord& run, const RunField& f) {
    std::vector<std::string> values = run.*f.list;
    values.resize(run.files.size());
    return values;
}

// A field's value as one text: the SQL column's and the CSV cell's (a list
// joined with ;).
std::string plainText(const RunRecord& run, const RunField& f) {
    switch (f.kind) {
        case Kind::Text:
        case Kind::Stamp:
            return run.*f.text;
        case Kind::Product:
            return run.product != 0 ? hexText(run.product) : "";
        case Kind::Bootloader:
            return run.bootloaderVersion >= 0 ? hexText(static_cast<unsigned>(run.bootloaderVersion))
                                              : "";
        case Kind::Size:
            return std::to_string(run.*f.size);
        case Kind::Count:
            return std::to_string(run.*f.count);
        case Kind::List: {
            std::string joined;
            const std::vector<std::string> values = ledgerList(run, f);
            for (std::size_t i = 0; i < values.size(); ++i) joined += (i != 0 ? ";" : "") + values[i];
            return joined;
        }
        case Kind::Result:
            return resultWord(run, true);
    }
    return "";
}

void appendStrings(std::string* out, const std::vector<std::string>& values) {
    out->push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0)
            out->push_back(',');
        appendJsonString(out, values[i]);
    }
    out->push_back(']');
}

// A field's JSON value: the record line's form, or the ledger's.
void appendValue(std::string* out, const RunRecord& run, const RunField& f, bool ledger) {
    switch (f.kind) {
        case Kind::Text:
            appendJsonString(out, run.*f.text);
            return;
        case Kind::Product:
        case Kind::Bootloader: {
            const std::string text = plainText(run, f);
            if (text.empty())
                *out += "null";
            else
                appendJsonString(out, text);
            return;
        }
        case Kind::Size:
            *out += run.*f.size != 0 ? std::to_string(run.*f.size) : "null";
            return;
        case Kind::Count:
            *out += std::to_string(run.*f.count);
            return;
        case Kind::List:
            appendStrings(out, ledger ? ledgerList(run, f) : run.*f.list);
            return;
        case Kind::Stamp:
            if (ledger || run.stamped)
                appendJsonString(out, run.stampedText);
            else
                *out += "null";
            return;
        case Kind::Result:
            appendJsonString(out, resultWord(run, ledger));
            return;
    }
}

void appendMember(std::string* out, const char* key, const RunRecord& run, const RunField& f,
                  bool ledger) {
    if (out->size() > 1)
        out->push_back(',');
    appendJsonString(out, key);
    out->push_back(':');
    appendValue(out, run, f, ledger);
}

std::string quoted(const char* key) {
    return std::string("\"") + key + "\"";
}

// A count as the ledger can hold it; false when the text is none.
bool readCount(const std::string& text, std::uint64_t* out) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || n > static_cast<unsigned long long>(LLONG_MAX))
        return false;
    *out = n;
    return true;
}

bool readHex(const std::string& text, unsigned long* out) {
    if (text.rfind("0x", 0) != 0 || text.size() == 2)
        return false;
    errno = 0;
    char* end = nullptr;
    *out = std::strtoul(text.c_str() + 2, &end, 16);
    return errno != ERANGE && *end == '\0' && *out <= 0xFFFFFFFFul &&
           text.find_first_of("+- ") == std::string::npos;
}

// One field from the parsed line, under its ledger name or its record
// name. False with why.
bool readField(const JsonValue& line, const RunField& f, RunRecord* run, std::string* error) {
    const JsonValue* v = nullptr;
    const char* name = f.ledgerKey != nullptr ? f.ledgerKey : f.recordKey;
    for (const char* key : {f.ledgerKey, f.recordKey}) {
        if (key == nullptr || v != nullptr)
            continue;
        const auto it = line.members.find(key);
        if (it != line.members.end() && it->second.kind != JsonValue::Null) {
            v = &it->second;
            name = key;
        }
    }
    if (v == nullptr) {
        if (f.required)
            *error = "no " + quoted(name);
        return !f.required;
    }
    const bool wantsNumber = f.kind == Kind::Size || f.kind == Kind::Count;
    const JsonValue::Kind want = f.kind == Kind::List ? JsonValue::Array
                                 : wantsNumber        ? JsonValue::Number
                                                      : JsonValue::String;
    if (v->kind != want) {
        *error = quoted(name) + " has the wrong type";
        return false;
    }
    unsigned long hex = 0;
    std::uint64_t n = 0;
    switch (f.kind) {
        case Kind::Text:
            run->*f.text = v->text;
            return true;
        case Kind::Stamp:
            run->stamped = true;
            run->stampedText = v->text;
            return true;
        case Kind::Product:
        case Kind::Bootloader:
            if (!readHex(v->text, &hex) || (f.kind == Kind::Bootloader && hex > INT_MAX)) {
                *error = quoted(name) + " is not a 0x number";
                return false;
            }
            if (f.kind == Kind::Product)
                run->product = static_cast<unsigned>(hex);
            else
                run->bootloaderVersion = static_cast<int>(hex);
            return true;
        case Kind::Size:
        case Kind::Count:
            if (!readCount(v->text, &n) || (f.kind == Kind::Size && n > 0xFFFFFFFFu)) {
                *error = quoted(name) + " is not a count";
                return false;
            }
            if (f.kind == Kind::Size)
                run->*f.size = static_cast<std::uint32_t>(n);
            else
                run->*f.count = n;
            return true;
        case Kind::List:
            for (const JsonValue& item : v->items) {
                if (item.kind != JsonValue::String) {
                    *error = quoted(name) + " must hold strings";
                    return false;
                }
                (run->*f.list).push_back(item.text);
            }
            return true;
        case Kind::Result:
            // An exported row whose result never came is interrupted here:
            // its process is not this ledger's to wait for.
            if (v->text != "ok" && v->text != "failed" && v->text != "skipped" &&
                v->text != "pending" && v->text != "interrupted") {
                *error = quoted(name) +
                         " is neither ok, failed nor skipped (nor an export's pending or interrupted)";
                return false;
            }
            run->ok = v->text == "ok";
            run->skipped = v->text == "skipped";
            run->interrupted = v->text == "pending" || v->text == "interrupted";
            run->pending = run->interrupted;
            return true;
    }
    return true;
}

void cell(std::string* out, const std::string& value) {
    if (!out->empty() && out->back() != '\n')
        out->push_back(',');
    out->push_back('"');
    // A leading = + - @ or control would make a spreadsheet run a formula.
    if (!value.empty() && std::strchr("=+-@\t\r", value[0]) != nullptr)
        out->push_back('\'');
    for (char c : value) {
        if (c == '"')
            out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

}  // namespace

bool checkRunText(const RunRecord& run, std::string* error) {
    for (const RunField& f : kRunFields) {
        const char* name = f.ledgerKey != nullptr ? f.ledgerKey : f.recordKey;
        std::vector<std::string> texts;
        if (f.kind == Kind::List)
            texts = run.*f.list;
        else if (f.text != nullptr)
            texts = {run.*f.text};
        for (const std::string& text : texts) {
            const std::string fault = textFault(text, maxBytes(f));
            if (!fault.empty()) {
                *error = quoted(name) + " " + fault;
                return false;
            }
        }
    }
    if (run.bytesWritten > static_cast<std::uint64_t>(LLONG_MAX) ||
        run.durationMs > static_cast<std::uint64_t>(LLONG_MAX)) {
        *error = "a count beyond what the ledger holds (2^63 - 1)";
        return false;
    }
    return true;
}

bool checkTextOption(const std::string& text, std::string* error) {
    const std::string fault = textFault(text, 512);
    if (!fault.empty())
        *error = fault;
    return fault.empty();
}

// A time as the record writes it, read back: false when it is none.
bool parseUtcTime(const std::string& text, std::time_t* when) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char z = 0;
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
        z != 'Z' || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 60)
        return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0))
        return false;
    // Days from the civil date (the inverse of utcTime's).
    const long long yy = y - (mo <= 2 ? 1 : 0);
    const long long era = (yy >= 0 ? yy : yy - 399) / 400;
    const long long yoe = yy - era * 400;
    const long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097 + doe - 719468;
    *when = static_cast<std::time_t>(days * 86400 + h * 3600 + mi * 60 + s);
    return true;
}

const char* ledgerResult(const RunRecord& run) {
    return resultWord(run, true);
}

std::string recordLine(const RunRecord& run) {
    std::string out = "{";
    for (const RunField& f : kRunFields) {
        if (f.recordKey != nullptr)
            appendMember(&out, f.recordKey, run, f, false);
    }
    out += "}\n";
    return out;
}

std::string exportLine(const RunRecord& run) {
    static const std::vector<const RunField*> fields = inOrder(kExportOrder);
    std::string out = "{";
    for (const RunField* f : fields) appendMember(&out, f->ledgerKey, run, *f, true);
    out += "}\n";
    return out;
}

bool parseRunLine(const std::string& line, RunRecord* run, std::string* error) {
    error->clear();
    *run = RunRecord{};
    JsonValue root;
    if (!parseJson(line, &root, error))
        return false;
    if (root.kind != JsonValue::Object) {
        *error = "not a JSON object";
        return false;
    }
    for (const RunField& f : kRunFields) {
        if (!readField(root, f, run, error)) {
            *run = RunRecord{};  // a refused line gives no run, not the fields before the fault
            return false;
        }
    }
    if (run->time.empty()) {
        *run = RunRecord{};
        *error = "\"time\" is empty";
        return false;
    }
    return true;
}

std::string csvHeader() {
    static const std::vector<const RunField*> fields = inOrder(kCsvOrder);
    // Quoted as every cell is.
    std::string out;
    for (const RunField* f : fields) cell(&out, f->ledgerKey);
    return out + "\n";
}

std::string csvLine(const RunRecord& run) {
    static const std::vector<const RunField*> fields = inOrder(kCsvOrder);
    std::string out;
    for (const RunField* f : fields) cell(&out, plainText(run, *f));
    out += "\n";
    return out;
}

const std::vector<std::string>& runColumns() {
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> names;
        for (const RunField& f : kRunFields) {
            if (f.sqlColumn != nullptr && f.kind != Kind::List)
                names.push_back(f.sqlColumn);
        }
        return names;
    }();
    return columns;
}

std::vector<std::string> runColumnValues(const RunRecord& run) {
    std::vector<std::string> values;
    for (const RunField& f : kRunFields) {
        if (f.sqlColumn != nullptr && f.kind != Kind::List)
            values.push_back(plainText(run, f));
    }
    return values;
}

std::size_t resultColumn() {
    std::size_t i = 0;
    for (const RunField& f : kRunFields) {
        if (f.sqlColumn != nullptr && f.kind != Kind::List) {
            if (f.kind == Kind::Result)
                return i;
            ++i;
        }
    }
    return i;
}

bool runFromColumns(const std::vector<std::string>& values, RunRecord* run, std::string* error) {
    std::size_t i = 0;
    for (const RunField& f : kRunFields) {
        if (f.sqlColumn == nullptr || f.kind == Kind::List)
            continue;
        if (i == values.size()) {
            *error = "a run row without its " + std::string(f.sqlColumn);
            return false;
        }
        const std::string& v = values[i++];
        switch (f.kind) {
            case Kind::Text:
                run->*f.text = v;
                break;
            case Kind::Stamp:
                run->stampedText = v;
                run->stamped = !v.empty();
                break;
            case Kind::Product:
                run->product = v.empty() ? 0 : static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 0));
                break;
            case Kind::Bootloader:
                run->bootloaderVersion =
                    v.empty() ? -1 : static_cast<int>(std::strtol(v.c_str(), nullptr, 0));
                break;
            case Kind::Count:
                run->*f.count = std::strtoull(v.c_str(), nullptr, 10);
                break;
            case Kind::Result:
                run->ok = v == "ok";
                run->pending = v == "pending" || v == "interrupted";
                run->interrupted = v == "interrupted";
                break;
            case Kind::Size:
            case Kind::List:
                break;
        }
    }
    return true;
}

const std::vector<std::string>& fileColumns() {
    static const std::vector<std::string> columns = [] {
        std::vector<std::string> names;
        for (const RunField& f : kRunFields) {
            if (f.sqlColumn != nullptr && f.kind == Kind::List)
                names.push_back(f.sqlColumn);
        }
        return names;
    }();
    return columns;
}

std::vector<std::string> fileColumnValues(const RunRecord& run, std::size_t file) {
    std::vector<std::string> values;
    for (const RunField& f : kRunFields) {
        if (f.sqlColumn != nullptr && f.kind == Kind::List) {
            const std::vector<std::string>& list = run.*f.list;
            values.push_back(file < list.size() ? list[file] : "");
        }
    }
    return values;
}

void addFileFromColumns(const std::vector<std::string>& values, RunRecord* run) {
    std::size_t i = 0;
    for (const RunField& f : kRunFields) {
        if (f.sqlColumn != nullptr && f.kind == Kind::List)
            (run->*f.list).push_back(i < values.size() ? values[i++] : "");
    }
}

std::string utcTime(std::time_t when) {
    // Days since 1970 to a civil date (the proleptic Gregorian calendar), so
    // that no thread-unsafe or platform-specific calendar call is needed.
    const long long seconds = static_cast<long long>(when);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[112];  // room for any long long, which the compiler checks
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", year, month, day,
                  rest / 3600, rest / 60 % 60, rest % 60);
    return text;
}

}  // namespace flash
