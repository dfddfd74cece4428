/*
 * Turns ledger text into valid UTF-8 for markup or JSON, and counts into decimal text by integer
 * arithmetic. Both text writers step through their input with one decoder, which reports a length
 * of 0 for a broken byte, so neither copies an invalid sequence through. The percentage and the
 * seconds are scaled calls of one rounding function.
 */
#include "flash/line_report/page_text.h"

#include <cstdio>

namespace flash {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
std::size_t utf8Length(const std::string& s, std::size_t i) {
    // Plain char may be signed, and then bytes from 0x80 up would compare as negative.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    // The smallest code point that needs this length; anything lower is an overlong form and is
    // refused below.
    unsigned least = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    // The shift keeps just the lead byte's payload bits: E2 82 AC gives 2, then 130, then 8364,
    // which is U+20AC.
    unsigned code = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

// Calls put(piece) for each character of text as valid UTF-8, a control
// character (other than tab and line feed) or a broken byte as U+FFFD.
template <typename Put>
void eachCharacter(const std::string& text, Put put) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8Length(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (n == 0 || (n == 1 && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F))) {
            put(std::string(kReplacement));
            // A broken byte moves on by one only, so a good character right after it survives: E2
            // 82 41 gives two replacements and then "A".
            i += n == 0 ? 1 : n;
            continue;
        }
        put(text.substr(i, n));
        i += n;
    }
}

}  // namespace

std::string html(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    eachCharacter(text, [&](const std::string& ch) {
        if (ch == "&")
            out += "&amp;";
        else if (ch == "<")
            out += "&lt;";
        else if (ch == ">")
            out += "&gt;";
        else if (ch == "\"")
            out += "&quot;";
        else if (ch == "'")
            out += "&#39;";
        else
            out += ch;
    });
    return out;
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    // Walks the text itself because JSON can keep control characters as escapes, where the HTML
    // side replaces them.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8Length(text, i);
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c == '<') {
            out += "\\u003c";  // safe even inside a script element
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out + "\"";
}

std::string tenths(std::uint64_t value, std::uint64_t divisor) {
    if (divisor == 0)
        return "-";
    // Adding half the divisor rounds to the nearest tenth: 21 of 22 arrives as 2100 / 22, gives
    // 21011 / 22 = 955, and prints "95.5".
    const std::uint64_t t = (value * 10 + divisor / 2) / divisor;
    return std::to_string(t / 10) + "." + std::to_string(t % 10);
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
    return tenths(part * 100, whole);
}

std::string seconds(std::uint64_t ms) {
    return tenths(ms, 1000);
}

std::string grouped(std::uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // True where a multiple of three digits remains: 1234567 is split before its second and
        // fifth digits.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += "\xE2\x80\x89";  // U+2009 thin space
        out += digits[i];
    }
    return out;
}

}  // namespace flash
