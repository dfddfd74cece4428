// What the JSON-lines targets share about text: whether bytes are UTF-8,
// and a text as the record line's writer and the ledger's reader give it
// back (record.h: a byte that is not part of a UTF-8 sequence is written as
// the escape of its own value, which reads back as that code point).
#pragma once

#include <cstddef>
#include <string>

// The length of the UTF-8 sequence at text[i] (1 for ASCII), 0 for none.
inline std::size_t utf8SequenceAt(const std::string& text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80)
        return 1;
    const std::size_t len = lead >= 0xC2 && lead <= 0xDF   ? 2
                            : lead >= 0xE0 && lead <= 0xEF ? 3
                            : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                           : 0;
    if (len == 0 || i + len > text.size())
        return 0;
    unsigned value = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        value = value << 6 | (c & 0x3F);
    }
    const unsigned least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return len;
}

inline bool validUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8SequenceAt(text, i);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// The text as it reads back from a line the record writer made.
inline std::string asReadBack(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8SequenceAt(text, i);
        if (len != 0) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i++]);
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}
