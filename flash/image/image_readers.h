// The format readers behind readImage (image.h): each turns a file into
// chunks of data at absolute addresses, each chunk named by where it came
// from, and leaves placing, overlap and bounds to image.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace flash {

struct Chunk {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::string where;  // "line 12", "segment 2"
};

// False with "where: what" (no file name) in error.
using ChunkReader = bool (*)(const std::uint8_t* data, std::size_t size, std::vector<Chunk>* chunks,
                             std::string* error);

bool readIhexChunks(const std::uint8_t* data, std::size_t size, std::vector<Chunk>* chunks,
                    std::string* error);
bool readSrecChunks(const std::uint8_t* data, std::size_t size, std::vector<Chunk>* chunks,
                    std::string* error);
bool readElfChunks(const std::uint8_t* data, std::size_t size, std::vector<Chunk>* chunks,
                   std::string* error);

// The text formats' lines: each with its number, the line end (LF, CR LF)
// cut off; a last line without its line feed counts.
struct TextLine {
    std::size_t number;
    const char* text;
    std::size_t length;
};
std::vector<TextLine> splitLines(const std::uint8_t* data, std::size_t size);

// The text formats' records: fn sees each line that is not blank with its
// "line N" and says whether to go on, that the end record came, or that it
// failed (with error set); a record after the end is refused. ended tells
// whether fn saw the end, lastLine the file's last line number.
enum class Step { More, End, Fail };
bool walkRecords(const std::uint8_t* data, std::size_t size, const char* endRecord,
                 const std::function<Step(const TextLine&, const std::string&)>& fn, bool* ended,
                 std::size_t* lastLine, std::string* error);

// A record's bytes against the length its count byte gives them.
bool lengthMatches(const std::vector<std::uint8_t>& rec, std::size_t length,
                   const std::string& where, std::string* error);

// The hexadecimal pairs of a record's text as bytes. False when a character
// is not a hexadecimal digit or one is left over.
bool hexBytes(const char* text, std::size_t length, std::vector<std::uint8_t>* bytes);

// A number as the messages write it.
std::string hex32(std::uint64_t value);

}  // namespace flash
