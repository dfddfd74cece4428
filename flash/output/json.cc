#include "flash/output/json.h"

#include <cstdio>
#include <cstring>

namespace flash {

namespace {

void appendEscaped(std::string* out, const std::string& text) {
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
        } else if (std::size_t len = c >= 0x80 ? utf8SequenceLength(text, i) : 0) {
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

class Parser {
  public:
    explicit Parser(const std::string& in) : in_(in) {}

    bool document(JsonValue* v, std::string* error) {
        if (!value(v, 0) || (space(), pos_ != in_.size())) {
            *error = error_.empty() ? "not one JSON object" : error_;
            *error += " at column " + std::to_string(pos_ + 1);
            return false;
        }
        return true;
    }

  private:
    static constexpr int kDepth = 16;

    void space() {
        while (pos_ < in_.size() &&
               (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\r' || in_[pos_] == '\n'))
            ++pos_;
    }
    bool fail(const char* why) {
        if (error_.empty())
            error_ = why;
        return false;
    }
    bool literal(const char* word) {
        const std::string w = word;
        if (in_.compare(pos_, w.size(), w) != 0)
            return fail("unknown word");
        pos_ += w.size();
        return true;
    }

    bool value(JsonValue* v, int depth) {
        if (depth > kDepth)
            return fail("nested too deep");
        space();
        if (pos_ >= in_.size())
            return fail("the line ends early");
        const char c = in_[pos_];
        if (c == '{')
            return object(v, depth);
        if (c == '[') {
            v->kind = JsonValue::Array;
            ++pos_;
            space();
            if (pos_ < in_.size() && in_[pos_] == ']')
                return ++pos_, true;
            for (;;) {
                v->items.emplace_back();
                if (!value(&v->items.back(), depth + 1))
                    return false;
                space();
                if (pos_ < in_.size() && in_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < in_.size() && in_[pos_] == ']')
                    return ++pos_, true;
                return fail("an array without its ]");
            }
        }
        if (c == '"') {
            v->kind = JsonValue::String;
            return string(&v->text);
        }
        if (c == 'n')
            return literal("null");
        if (c == 't' || c == 'f') {
            v->kind = JsonValue::Bool;
            v->flag = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v->kind = JsonValue::Number;
            const std::size_t start = pos_;
            while (pos_ < in_.size() && std::strchr("+-0123456789.eE", in_[pos_]) != nullptr)
                ++pos_;
            v->text = in_.substr(start, pos_ - start);
            return true;
        }
        return fail("not a JSON value");
    }

    bool object(JsonValue* v, int depth) {
        v->kind = JsonValue::Object;
        ++pos_;
        space();
        if (pos_ < in_.size() && in_[pos_] == '}')
            return ++pos_, true;
        for (;;) {
            space();
            std::string name;
            if (pos_ >= in_.size() || in_[pos_] != '"' || !string(&name))
                return fail("an object key must be a string");
            space();
            if (pos_ >= in_.size() || in_[pos_] != ':')
                return fail("a key without its :");
            ++pos_;
            if (!value(&v->members[name], depth + 1))
                return false;
            space();
            if (pos_ < in_.size() && in_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < in_.size() && in_[pos_] == '}')
                return ++pos_, true;
            return fail("an object without its }");
        }
    }

    bool hex4(unsigned* code) {
        if (pos_ + 4 > in_.size())
            return fail("a short \\u escape");
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = in_[pos_++];
            *code <<= 4;
            if (c >= '0' && c <= '9')
                *code |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                *code |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                *code |= static_cast<unsigned>(c - 'A' + 10);
            else
                return fail("a bad \\u escape");
        }
        return true;
    }

    static void utf8(std::string* out, unsigned code) {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    bool string(std::string* out) {
        ++pos_;  // the opening quote
        while (pos_ < in_.size()) {
            const char c = in_[pos_++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return fail("a control character in a string");
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (pos_ >= in_.size())
                break;
            const char e = in_[pos_++];
            const char* from = "\"\\/bfnrt";
            const char* to = "\"\\/\b\f\n\r\t";
            if (const char* at = std::strchr(from, e); at != nullptr && e != '\0') {
                out->push_back(to[at - from]);
            } else if (e == 'u') {
                unsigned code = 0;
                if (!hex4(&code))
                    return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    unsigned low = 0;
                    if (in_.compare(pos_, 2, "\\u") != 0 || (pos_ += 2, !hex4(&low)) ||
                        low < 0xDC00 || low > 0xDFFF)
                        return fail("a lone surrogate");
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return fail("a lone surrogate");
                }
                utf8(out, code);
            } else {
                return fail("an unknown escape");
            }
        }
        return fail("a string without its closing quote");
    }

    const std::string& in_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// Length of the UTF-8 sequence that starts text[i], or 0 when the bytes there
// are not one: such bytes are written as escapes of their own so that every
// line stays valid JSON whatever a file name holds.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    unsigned min = 0;
    unsigned value = 0;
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
    if (i + len > text.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (c & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return len;
}

void appendJsonString(std::string* out, const std::string& text) {
    appendEscaped(out, text);
}

bool parseJson(const std::string& text, JsonValue* value, std::string* error) {
    *value = JsonValue{};
    return Parser(text).document(value, error);
}

}  // namespace flash
