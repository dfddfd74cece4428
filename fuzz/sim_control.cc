// The simulated bench's control file (control=PATH), as a writer appends to
// it in pieces of any size: the lines read are the text's whole lines, a
// carriage return before the line feed dropped, however the text was cut,
// and a line still being written is held back; a line is taken exactly
// when it is plug, unplug or replug, a space and a unit from 1 to the
// bench's count (as strtol reads a number: leading blanks and a sign).
//
// Input: byte 0 the bench's count of units (low nibble, plus 1) and how the
// text is cut (high nibble: pieces of 1 to 16 bytes, varying); the rest is
// the text.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "bench.h"
#include "fuzz_target.h"

namespace {

const char* verbWord(sim::ControlVerb verb) {
    switch (verb) {
        case sim::ControlVerb::Plug:
            return "plug";
        case sim::ControlVerb::Unplug:
            return "unplug";
        case sim::ControlVerb::Replug:
            return "replug";
    }
    return "";
}

// The unit a line names after its first space, read the plain way (blanks,
// a sign, decimal digits to the end); 0 for none of 1 to units.
int unitNamed(const std::string& line, int units) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
        return 0;
    std::size_t i = space + 1;
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '+' || line[i] == '-'))
        negative = line[i++] == '-';
    if (i == line.size())
        return 0;
    long long n = 0;
    for (; i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        n = std::min<long long>(n * 10 + (line[i] - '0'), 1000);  // 1000: beyond any bench
    }
    return negative || n > units ? 0 : static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const int units = (data[0] & 0x0F) + 1;
    const unsigned cut = data[0] >> 4;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    sim::ControlLines reader;
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0, piece = 0; at < text.size(); ++piece) {
        const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + (cut + piece * 7) % 16);
        reader.append(text.data() + at, n);
        at += n;
        while (reader.next(&line)) lines.push_back(line);
    }

    std::vector<std::string> whole;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        std::string l = text.substr(from, end - from);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        whole.push_back(l);
    }
    FUZZ_CHECK(lines == whole);
    FUZZ_CHECK(!reader.next(&line));

    for (const std::string& l : lines) {
        sim::ControlVerb verb = sim::ControlVerb::Plug;
        int k = 0;
        const bool taken = sim::parseControlLine(l, units, &verb, &k);
        const std::string word = l.substr(0, l.find(' '));
        const bool known = word == "plug" || word == "unplug" || word == "replug";
        const int unit = unitNamed(l, units);
        FUZZ_CHECK(taken == (known && unit != 0));
        if (taken)
            FUZZ_CHECK(word == verbWord(verb) && k == unit);
    }
    return 0;
}
