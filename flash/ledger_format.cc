// The ledger's runs as JSON lines (the record line's keys and the ledger's
// own, so that a record file imports and an export reads like one) and as
// CSV for a spreadsheet.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "flash/ledger.h"
#include "flash/record.h"

namespace flash {

namespace {

// ---- writing

void key(std::string* out, const char* name) {
    // The buffer's length alone tells the first key: runJsonLine starts it with a single brace, so
    // a size of 1 means no comma yet.
    if (out->size() > 1)
        out->push_back(',');
    appendJsonString(out, name);
    out->push_back(':');
}

void text(std::string* out, const char* name, const std::string& value) {
    key(out, name);
    appendJsonString(out, value);
}

void integer(std::string* out, const char* name, std::uint64_t value) {
    key(out, name);
    *out += std::to_string(value);
}

// A value not known goes out as null, which Fields::get treats like a missing key, so a parsed
// line leaves that member at its default. A known one is a quoted string, since JSON has no
// hexadecimal numbers; Fields::hex reads that form back.
void hexOrNull(std::string* out, const char* name, bool known, unsigned value) {
    key(out, name);
    if (!known) {
        *out += "null";
        return;
    }
    // A 32-bit value needs at most 13 bytes: two quotes, 0x, eight digits and the final zero.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\"0x%x\"", value);
    *out += buffer;
}

// The member pointer picks which string of each file goes into the array. The three calls in
// runJsonLine give arrays of equal length and order, and parseRunJsonLine pairs them again by
// index, so an empty hash must still be written as an entry.
template <typename Field>
void list(std::string* out, const char* name, const std::vector<LedgerFile>& files, Field field) {
    key(out, name);
    out->push_back('[');
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i != 0)
            out->push_back(',');
        appendJsonString(out, files[i].*field);
    }
    out->push_back(']');
}

// ---- reading: just the JSON that record lines and exports hold

struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    std::string text;  // String; Number as written
    bool flag = false;
    std::vector<Value> items;
    std::map<std::string, Value> members;
};

// Recursive descent over one line: a method takes up at pos_ and, on success, leaves it just past
// what it read. A false return goes straight up through the callers and pos_ stays where the parse
// stopped, which gives the column in the message.
class Parser {
  public:
    explicit Parser(const std::string& in) : in_(in) {}

    // Succeeds only if one value fills the whole line, apart from spaces around it. Text left
    // over, as in {} {}, sets no error_, so the general message is used, here at column 4. A root
    // that is not an object passes; the caller checks its kind.
    bool document(Value* v, std::string* error) {
        if (!value(v, 0) || (space(), pos_ != in_.size())) {
            *error = error_.empty() ? "not one JSON object" : error_;
            *error += " at column " + std::to_string(pos_ + 1);
            return false;
        }
        return true;
    }

  private:
    // Bounds the recursion, so that a line of open brackets cannot exhaust the stack. The root is
    // depth 0, so 17 nested arrays parse and the 18th bracket is refused.
    static constexpr int kDepth = 16;

    void space() {
        while (pos_ < in_.size() &&
               (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\r' || in_[pos_] == '\n'))
            ++pos_;
    }
    // The first reason wins: object reports a bad key after string may already have said why, and
    // the more exact message must stay.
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

    bool value(Value* v, int depth) {
        if (depth > kDepth)
            return fail("nested too deep");
        space();
        if (pos_ >= in_.size())
            return fail("the line ends early");
        const char c = in_[pos_];
        if (c == '{')
            return object(v, depth);
        if (c == '[') {
            v->kind = Value::Array;
            ++pos_;
            space();
            if (pos_ < in_.size() && in_[pos_] == ']')
                return ++pos_, true;
            for (;;) {
                // The element is parsed in place. Its pointer stays good because the nested call
                // grows only the element's own items. After a comma the loop wants another value,
                // so [1,] is refused.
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
            v->kind = Value::String;
            return string(&v->text);
        }
        if (c == 'n')
            return literal("null");
        if (c == 't' || c == 'f') {
            v->kind = Value::Bool;
            v->flag = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v->kind = Value::Number;
            const std::size_t start = pos_;
            // Takes a run of number characters without checking the grammar and keeps the text, so
            // that large integers lose nothing to a double. Fields::count refuses what is not
            // whole: 1.5 and 1e3 both stop strtoull early.
            while (pos_ < in_.size() && std::strchr("+-0123456789.eE", in_[pos_]) != nullptr)
                ++pos_;
            v->text = in_.substr(start, pos_ - start);
            return true;
        }
        return fail("not a JSON value");
    }

    bool object(Value* v, int depth) {
        v->kind = Value::Object;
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

    // Expects pos_ just past the u and shifts four digits in, so 00e9 gives 0xE9. The length test
    // comes first, so the loop can index without a check of its own.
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

    // Encodes a code point as one to four bytes, six bits in each byte after the first: 0xE9
    // becomes C3 A9 and 0x1F600 becomes F0 9F 98 80. Surrogates must not get here; string joins or
    // refuses them first.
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
            // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed
            // and pass for control characters.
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
            // The two lists match by position: n at index 5 gives the newline at index 5. strchr
            // also finds the terminating zero, so a zero byte after the backslash has to be ruled
            // out separately.
            if (const char* at = std::strchr(from, e); at != nullptr && e != '\0') {
                out->push_back(to[at - from]);
            } else if (e == 'u') {
                unsigned code = 0;
                if (!hex4(&code))
                    return false;
                // A code point above 0xFFFF comes as two escapes with ten bits each: D83D then
                // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The comma operator steps
                // over the second backslash and u before hex4 reads its digits.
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

    // A reference, so the line must outlive the parser.
    const std::string& in_;
    std::size_t pos_ = 0;
    std::string error_;
};

// Fields of a parsed object, each with the type it must have.
class Fields {
  public:
    Fields(const Value& object, std::string* error) : object_(object), error_(error) {}

    // Null and missing are the same here: nullptr, with an error only if the key is required. A
    // wrong type gives nullptr and an error. Callers just skip the field, and good() decides at
    // the end.
    const Value* get(const char* name, Value::Kind kind, bool required) {
        const auto it = object_.members.find(name);
        if (it == object_.members.end() || it->second.kind == Value::Null) {
            if (required)
                bad(std::string("no \"") + name + "\"");
            return nullptr;
        }
        if (it->second.kind != kind) {
            bad(std::string("\"") + name + "\" has the wrong type");
            return nullptr;
        }
        return &it->second;
    }
    void string(const char* name, std::string* out, bool required = false) {
        if (const Value* v = get(name, Value::String, required))
            *out = v->text;
    }
    void count(const char* name, std::uint64_t* out) {
        const Value* v = get(name, Value::Number, false);
        if (v == nullptr)
            return;
        char* end = nullptr;
        // strtoull accepts a minus sign and wraps the value round, so the sign is refused by hand.
        // *out is set even after bad(), because parseRunJsonLine resets a refused run.
        const unsigned long long n = std::strtoull(v->text.c_str(), &end, 10);
        if (v->text.empty() || v->text[0] == '-' || *end != '\0')
            bad(std::string("\"") + name + "\" is not a count");
        *out = n;
    }
    // Returns true whenever the key held a string, even one that bad() refused; the caller needs
    // this to leave bootloaderVersion at its default otherwise. strtoul in base 16 takes digits
    // with or without a prefix, so the 0x is checked by itself.
    bool hex(const char* name, unsigned* out) {
        const Value* v = get(name, Value::String, false);
        if (v == nullptr)
            return false;
        char* end = nullptr;
        const unsigned long n = std::strtoul(v->text.c_str(), &end, 16);
        if (v->text.rfind("0x", 0) != 0 || *end != '\0' || n > 0xFFFFFFFFul)
            bad(std::string("\"") + name + "\" is not a 0x number");
        *out = static_cast<unsigned>(n);
        return true;
    }
    std::vector<std::string> strings(const char* name) {
        std::vector<std::string> out;
        if (const Value* v = get(name, Value::Array, false)) {
            for (const Value& item : v->items) {
                if (item.kind != Value::String)
                    bad(std::string("\"") + name + "\" must hold strings");
                out.push_back(item.text);
            }
        }
        return out;
    }
    bool good() const { return error_->empty(); }
    void bad(const std::string& why) {
        if (error_->empty())
            *error_ = why;
    }

  private:
    const Value& object_;
    std::string* error_;
};

// ---- CSV

void cell(std::string* out, const std::string& value) {
    // The buffer's end tells the start of a row. A newline inside a value cannot confuse this,
    // because a closing quote follows each value.
    if (!out->empty() && out->back() != '\n')
        out->push_back(',');
    out->push_back('"');
    // A leading = + - @ or control would make a spreadsheet run a formula.
    if (!value.empty() && std::strchr("=+-@\t\r", value[0]) != nullptr)
        out->push_back('\'');
    // A quote within the value is doubled, as CSV asks. Commas and line breaks need nothing more,
    // since each cell is quoted.
    for (char c : value) {
        if (c == '"')
            out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

std::string joined(const std::vector<LedgerFile>& files, std::string LedgerFile::*field) {
    std::string out;
    for (std::size_t i = 0; i < files.size(); ++i) out += (i != 0 ? ";" : "") + files[i].*field;
    return out;
}

std::string hexCell(bool known, unsigned value) {
    if (!known)
        return "";
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", value);
    return buffer;
}

}  // namespace

// A product of 0 and a negative bootloader version count as not known. A skipped run that was
// imported goes out as failed, since the run keeps only whether it was ok.
std::string runJsonLine(const LedgerRun& r) {
    std::string out = "{";
    text(&out, "time", r.time);
    text(&out, "operation", r.operation);
    text(&out, "serial", r.serial);
    text(&out, "description", r.description);
    hexOrNull(&out, "product", r.product != 0, r.product);
    hexOrNull(&out, "bootloader", r.bootloaderVersion >= 0,
              static_cast<unsigned>(r.bootloaderVersion));
    list(&out, "files", r.files, &LedgerFile::path);
    integer(&out, "bytes_written", r.bytesWritten);
    list(&out, "sha256", r.files, &LedgerFile::stampedSha256);
    text(&out, "erase", r.erase);
    text(&out, "verify", r.verify);
    integer(&out, "duration_ms", r.durationMs);
    text(&out, "result", r.ok ? "ok" : "failed");
    text(&out, "error", r.error);
    text(&out, "host", r.host);
    text(&out, "operator", r.operatorName);
    text(&out, "tool_version", r.toolVersion);
    text(&out, "uid", r.uid);
    list(&out, "input_sha256", r.files, &LedgerFile::inputSha256);
    text(&out, "text_stamped", r.textStamped);
    out += "}\n";
    return out;
}

bool parseRunJsonLine(const std::string& line, LedgerRun* run, std::string* error) {
    // Fields takes a non-empty error as a fault already found, so text from an earlier call would
    // make a good line fail.
    error->clear();
    *run = LedgerRun{};
    Value root;
    if (!Parser(line).document(&root, error))
        return false;
    if (root.kind != Value::Object) {
        *error = "not a JSON object";
        return false;
    }
    Fields f(root, error);
    f.string("time", &run->time, true);
    f.string("operation", &run->operation, true);
    f.string("serial", &run->serial);
    f.string("description", &run->description);
    f.hex("product", &run->product);
    unsigned bootloader = 0;
    if (f.hex("bootloader", &bootloader))
        run->bootloaderVersion = static_cast<int>(bootloader);
    const std::vector<std::string> paths = f.strings("files");
    const std::vector<std::string> stamped = f.strings("sha256");
    const std::vector<std::string> input = f.strings("input_sha256");
    // The paths set the length: a hash beyond them is dropped, and a path without a hash gets an
    // empty one. The braces fill LedgerFile by position: path, input hash, stamped hash.
    for (std::size_t i = 0; i < paths.size(); ++i)
        run->files.push_back({paths[i], i < input.size() ? input[i] : "",
                              i < stamped.size() ? stamped[i] : ""});
    f.count("bytes_written", &run->bytesWritten);
    f.string("erase", &run->erase);
    f.string("verify", &run->verify);
    f.count("duration_ms", &run->durationMs);
    std::string result;
    f.string("result", &result, true);
    // A skipped unit (busy, no access) is a run that did not succeed.
    if (f.good() && result != "ok" && result != "failed" && result != "skipped")
        f.bad("\"result\" is neither ok, failed nor skipped");
    run->ok = result == "ok";
    f.string("error", &run->error);
    f.string("host", &run->host);
    f.string("operator", &run->operatorName);
    f.string("tool_version", &run->toolVersion);
    f.string("uid", &run->uid);
    f.string("text_stamped", &run->textStamped);
    // A record line names these its own way.
    if (run->toolVersion.empty())
        f.string("version", &run->toolVersion);
    if (run->textStamped.empty())
        f.string("stamped", &run->textStamped);
    if (f.good() && run->time.empty())
        f.bad("\"time\" is empty");
    // A refused line gives no run: not the fields read before the fault.
    if (!f.good())
        *run = LedgerRun{};
    return f.good();
}

// The columns are tied to runCsvLine's list by position alone, so one added here needs the same
// place there.
std::string runCsvHeader() {
    return "time,host,operator,tool_version,operation,serial,description,uid,product,bootloader,"
           "files,input_sha256,sha256,text_stamped,bytes_written,erase,verify,duration_ms,"
           "result,error\n";
}

std::string runCsvLine(const LedgerRun& r) {
    std::string out;
    // The loop can deduce its list type only if each entry is a std::string, which is why the
    // result is wrapped in one. Joined columns keep an entry for each file, so two files without
    // hashes give a lone semicolon.
    for (const std::string& value :
         {r.time, r.host, r.operatorName, r.toolVersion, r.operation, r.serial, r.description,
          r.uid, hexCell(r.product != 0, r.product),
          hexCell(r.bootloaderVersion >= 0, static_cast<unsigned>(r.bootloaderVersion)),
          joined(r.files, &LedgerFile::path), joined(r.files, &LedgerFile::inputSha256),
          joined(r.files, &LedgerFile::stampedSha256), r.textStamped,
          std::to_string(r.bytesWritten), r.erase, r.verify, std::to_string(r.durationMs),
          std::string(r.ok ? "ok" : "failed"), r.error})
        cell(&out, value);
    out += "\n";
    return out;
}

}  // namespace flash
