/*
 * Turns a record into one line of JSON by appending to a single string, with no I/O and no shared
 * state, so threads can build lines side by side. recordLine writes the keys in a fixed order
 * through appendKey, and all text passes through appendString, which escapes what JSON or UTF-8
 * would not allow. Values not learned become null, so each line has the same keys. utcTime makes
 * the time text by integer arithmetic alone.
 */
#include "flash/record.h"

#include <cstdio>

namespace flash {

namespace {

// Length of the UTF-8 sequence that starts text[i], or 0 when the bytes there
// are not one: such bytes are written as escapes of their own so that every
// line stays valid JSON whatever a file name holds.
std::size_t utf8Length(const std::string& text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    unsigned min = 0;
    unsigned value = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; above 0xF4
    // the value would pass 0x10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        min = 0x80;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        min = 0x800;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        min = 0x10000;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (c & 0x3F);
    }
    // Well-formed bytes can still be invalid: E0 80 80 is an overlong 0, ED A0 80 a surrogate
    // (0xD800), and F4 90 80 80 is 0x110000.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return len;
}

// Each branch must move i forward, by one byte or by a whole sequence, or the loop would not end.
void appendString(std::string* out, const std::string& text) {
    out->push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(c));
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out->push_back(static_cast<char>(c));
            ++i;
        } else if (std::size_t len = c >= 0x80 ? utf8Length(text, i) : 0) {
            out->append(text, i, len);
            i += len;
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out->append(escape);
            ++i;
        }
    }
    out->push_back('"');
}

// Expects out to hold the opening brace: a size of 1 means no key yet, hence no comma.
void appendKey(std::string* out, const char* key) {
    if (out->size() > 1)
        out->push_back(',');
    appendString(out, key);
    out->push_back(':');
}

void appendStrings(std::string* out, const std::vector<std::string>& list) {
    out->push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0)
            out->push_back(',');
        appendString(out, list[i]);
    }
    out->push_back(']');
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

void appendJsonString(std::string* out, const std::string& text) {
    appendString(out, text);
}

// Numbers are written bare, but product and bootloader as hex strings, since JSON has no hex
// numbers.
std::string recordLine(const Record& r) {
    std::string out = "{";
    appendKey(&out, "time");
    appendString(&out, r.time);
    appendKey(&out, "operation");
    appendString(&out, r.operation);
    appendKey(&out, "version");
    appendString(&out, r.version);
    appendKey(&out, "serial");
    appendString(&out, r.serial);
    appendKey(&out, "description");
    appendString(&out, r.description);
    appendKey(&out, "location");
    if (!r.location.empty())
        appendString(&out, r.location);
    else
        out += "null";
    appendKey(&out, "uid");
    appendString(&out, r.uid);
    appendKey(&out, "operator");
    appendString(&out, r.operatorName);
    appendKey(&out, "product");
    if (r.product != 0)
        appendString(&out, hex(r.product));
    else
        out += "null";
    appendKey(&out, "bootloader");
    if (r.bootloaderVersion >= 0)
        appendString(&out, hex(static_cast<unsigned>(r.bootloaderVersion)));
    else
        out += "null";
    appendKey(&out, "flash_size");
    out += r.flashSize != 0 ? std::to_string(r.flashSize) : "null";
    appendKey(&out, "page_size");
    out += r.pageSize != 0 ? std::to_string(r.pageSize) : "null";
    appendKey(&out, "files");
    appendStrings(&out, r.files);
    appendKey(&out, "input_sha256");
    appendStrings(&out, r.inputSha256);
    appendKey(&out, "format");
    appendStrings(&out, r.formats);
    appendKey(&out, "sha256");
    appendStrings(&out, r.sha256);
    appendKey(&out, "stamped");
    if (r.stamped)
        appendString(&out, r.stampedText);
    else
        out += "null";
    appendKey(&out, "bytes_written");
    out += std::to_string(r.bytesWritten);
    appendKey(&out, "erase");
    appendString(&out, r.erase);
    appendKey(&out, "verify");
    appendString(&out, r.verify);
    appendKey(&out, "duration_ms");
    out += std::to_string(r.durationMs);
    appendKey(&out, "result");
    // ok wins over skipped; a record with neither set counts as failed.
    appendString(&out, r.ok ? "ok" : r.skipped ? "skipped" : "failed");
    appendKey(&out, "error");
    appendString(&out, r.error);
    out += "}\n";
    return out;
}

std::string utcTime(std::time_t when) {
    // Days since 1970 to a civil date (the proleptic Gregorian calendar), so
    // that no thread-unsafe or platform-specific calendar call is needed.
    const long long seconds = static_cast<long long>(when);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 are moved to the day below: -1 becomes
    // day -1 with 86399 seconds left, 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Counts from 0000-03-01 instead. With years starting in March the leap day comes last and
    // shifts no other month.
    days += 719468;
    // An era is 400 years, always 146097 days; the subtraction makes negative days round down.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    // Takes the leap days out before dividing by 365. Day 0 of 1970 is 719468: era 4, dayOfEra
    // 135080, yearOfEra 369, dayOfYear 306.
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Month 0 is March. Day 306 gives monthIndex 10, so January, day 1; January and February
    // belong to the next calendar year, hence 1600 + 369 + 1 = 1970.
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
