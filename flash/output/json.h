// The JSON of record lines and ledger exports: one writer of strings and
// one reader of a line, shared by the record file, the ledger's import,
// the identity book's reading of the record file and the fuzz targets.
//
// Written here rather than taken from a JSON library: the writer's bytes
// are the record file's format (bytes that are not UTF-8 text, such as a
// Latin-1 file name, each become an escape of their own, so that every
// line stays valid JSON and older lines stay byte for byte as they were),
// and the reader's refusals name the column and the fault in words a bench
// operator can act on, with a nesting limit for lines from outside.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace flash {

// The length of the UTF-8 sequence that starts text[i] (2 to 4 bytes, no
// overlong form, no surrogate), or 0 where the bytes there are none.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i);

// text as a JSON string, quotes included.
void appendJsonString(std::string* out, const std::string& text);

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    std::string text;  // String; Number as written
    bool flag = false;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;  // a key given twice: the last
};

// One JSON value and nothing but blanks after it. False with why and the
// column ("a lone surrogate at column 12").
bool parseJson(const std::string& text, JsonValue* value, std::string* error);

}  // namespace flash
