// Text for the report's page: every value from the ledger made safe for
// HTML (and for SVG inside it), and numbers written the same way on every
// platform (integer arithmetic, no locale, no printf of floating point).
#pragma once

#include <cstdint>
#include <string>

namespace flash {

// text as HTML character data or a quoted attribute value: & < > " ' as
// references, bytes that are not UTF-8 and control characters other than
// tab and line feed as U+FFFD, so that any ledger text shows as text.
std::string html(const std::string& text);

// text as a JSON string, quotes included, valid UTF-8 whatever it held.
std::string jsonText(const std::string& text);

// part of whole as a percentage with one decimal ("95.5"); "-" when whole is 0.
std::string percent(std::uint64_t part, std::uint64_t whole);
// Milliseconds as seconds with one decimal ("9.2").
std::string seconds(std::uint64_t ms);
// value / divisor with one decimal.
std::string tenths(std::uint64_t value, std::uint64_t divisor);
// A count with thin spaces between thousands ("1 000 000").
std::string grouped(std::uint64_t value);

}  // namespace flash
