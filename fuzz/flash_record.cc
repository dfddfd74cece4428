// 4180flash's record line and its one reader: whatever the texts of a
// record hold (file names and converter texts are bytes from outside), the
// line is one line of valid JSON in valid UTF-8 that the run reader (the
// one that ledger import and the identity book use) takes back, its texts
// exactly those that went in where they were UTF-8 text; and the reader
// takes the raw input itself as a line without failing unsafely.
//
// The input is split at zero bytes into the record's texts.
#include <string>
#include <vector>

#include "flash/output/run_record.h"
#include "fuzz_target.h"

namespace {

// Text in UTF-8 as the writer takes it: no overlong forms, no surrogates,
// nothing past U+10FFFF.
bool validUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4 || i + len > text.size())
            return false;
        unsigned value = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3F);
        }
        const unsigned least = len == 4 ? 0x10000 : len == 3 ? 0x800 : len == 2 ? 0x80 : 0;
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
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
    flash::RunRecord record;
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
    flash::RunRecord back;
    std::string error;
    FUZZ_CHECK(flash::parseRunLine(object, &back, &error));
    const std::string again = flash::recordLine(back);
    FUZZ_CHECK(again.find('\n') == again.size() - 1);
    const auto same = [](const std::string& in, const std::string& out) {
        return !validUtf8(in) || in == out;
    };
    FUZZ_CHECK(same(record.serial, back.serial));
    FUZZ_CHECK(same(record.description, back.description));
    FUZZ_CHECK(same(record.error, back.error));
    FUZZ_CHECK(back.files.size() == record.files.size());
    for (std::size_t i = 0; i < record.files.size(); ++i)
        FUZZ_CHECK(same(record.files[i], back.files[i]));
    FUZZ_CHECK(back.product == record.product && back.bytesWritten == record.bytesWritten);

    // The raw bytes as a line from a file to import: taken or refused.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    flash::RunRecord any;
    if (!flash::parseRunLine(raw, &any, &error))
        FUZZ_CHECK(!error.empty());
    return 0;
}
