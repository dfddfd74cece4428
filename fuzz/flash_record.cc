// 4180flash's record line: whatever the texts of a record hold (file names
// and converter texts are bytes from outside), the line is one line of valid
// JSON in valid UTF-8, an object whose strings give back exactly the texts
// that went in, escapes undone.
//
// The input is split at zero bytes into the record's texts.
#include <string>
#include <vector>

#include "flash/output/record.h"
#include "fuzz_target.h"

namespace {

// A small JSON reader for what the record writes: objects, arrays, strings,
// numbers, true, false and null. It collects every string it reads.
class Reader {
  public:
    explicit Reader(const std::string& text) : s_(text) {}

    bool document(std::vector<std::string>* strings) {
        strings_ = strings;
        return value() && at_ == s_.size();
    }

  private:
    bool value() {
        if (at_ >= s_.size())
            return false;
        const char c = s_[at_];
        if (c == '{')
            return list('{', '}', true);
        if (c == '[')
            return list('[', ']', false);
        if (c == '"') {
            std::string text;
            if (!string(&text))
                return false;
            strings_->push_back(text);
            return true;
        }
        for (const char* word : {"true", "false", "null"}) {
            const std::string w(word);
            if (s_.compare(at_, w.size(), w) == 0) {
                at_ += w.size();
                return true;
            }
        }
        const std::size_t from = at_;
        if (at_ < s_.size() && s_[at_] == '-')
            ++at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > from && s_[at_ - 1] != '-';
    }

    bool list(char open, char close, bool keyed) {
        if (s_[at_] != open)
            return false;
        ++at_;
        if (at_ < s_.size() && s_[at_] == close) {
            ++at_;
            return true;
        }
        for (;;) {
            if (keyed) {
                std::string key;
                if (!string(&key) || at_ >= s_.size() || s_[at_] != ':')
                    return false;
                ++at_;
            }
            if (!value() || at_ >= s_.size())
                return false;
            if (s_[at_] == close) {
                ++at_;
                return true;
            }
            if (s_[at_] != ',')
                return false;
            ++at_;
        }
    }

    // A string with its escapes undone. The writer makes \u escapes only for
    // single bytes that are not UTF-8 text (below 0x100), so this reads one
    // back as that byte.
    bool string(std::string* out) {
        if (at_ >= s_.size() || s_[at_] != '"')
            return false;
        ++at_;
        while (at_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                ++at_;
                continue;
            }
            if (at_ + 1 >= s_.size())
                return false;
            const char e = s_[at_ + 1];
            if (e == '"' || e == '\\' || e == '/') {
                out->push_back(e);
                at_ += 2;
            } else if (e == 'u' && at_ + 6 <= s_.size()) {
                const unsigned long v = std::stoul(s_.substr(at_ + 2, 4), nullptr, 16);
                if (v > 0xFF)
                    return false;
                out->push_back(static_cast<char>(v));
                at_ += 6;
            } else {
                return false;
            }
        }
        return false;
    }

    const std::string& s_;
    std::size_t at_ = 0;
    std::vector<std::string>* strings_ = nullptr;
};

bool validUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4 || i + len > text.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += len;
    }
    return true;
}

bool contains(const std::vector<std::string>& strings, const std::string& text) {
    for (const std::string& s : strings) {
        if (s == text)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            texts.emplace_back();
        else
            texts.back().push_back(static_cast<char>(data[i]));
    }
    flash::Record record;
    record.time = "2026-12-22T05:40:12Z";
    record.operation = "write";
    record.serial = texts[0];
    record.description = texts.size() > 1 ? texts[1] : "";
    record.error = texts.size() > 2 ? texts[2] : "";
    record.files.assign(texts.begin() + (texts.size() > 3 ? 3 : texts.size()), texts.end());
    record.product = size;
    record.bytesWritten = size * 977;

    const std::string line = flash::recordLine(record);
    FUZZ_CHECK(line.size() >= 3 && line.back() == '\n');
    const std::string object = line.substr(0, line.size() - 1);
    FUZZ_CHECK(object.find('\n') == std::string::npos);
    FUZZ_CHECK(validUtf8(object));
    std::vector<std::string> strings;
    FUZZ_CHECK(Reader(object).document(&strings));
    FUZZ_CHECK(contains(strings, record.serial));
    FUZZ_CHECK(contains(strings, record.description));
    FUZZ_CHECK(contains(strings, record.error) || record.error.empty());
    for (const std::string& file : record.files) FUZZ_CHECK(contains(strings, file));
    return 0;
}
