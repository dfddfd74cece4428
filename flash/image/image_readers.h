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

// False with "where: what" (no file name) in error. flashLen bounds what a
// reader copies, so that no file makes it hold more than a flash of data
// (takeChunk): ELF program headers can point at the same bytes any number
// of times, so the ELF reader also checks each segment's place and size
// before it copies the segment.
using ChunkReader = bool (*)(const std::uint8_t* data, std::size_t size, std::uint32_t flashLen,
                             std::vector<Chunk>* chunks, std::string* error);

bool readIhexChunks(const std::uint8_t* data, std::size_t size, std::uint32_t flashLen,
                    std::vector<Chunk>* chunks, std::string* error);
bool readSrecChunks(const std::uint8_t* data, std::size_t size, std::uint32_t flashLen,
                    std::vector<Chunk>* chunks, std::string* error);
bool readElfChunks(const std::uint8_t* data, std::size_t size, std::uint32_t flashLen,
                   std::vector<Chunk>* chunks, std::string* error);

// Adds the n bytes at address to the chunks (none when n is 0); false with
// "where: ..." when they would make the chunks hold more than flashLen
// bytes in all. *taken counts what the chunks hold.
bool takeChunk(std::vector<Chunk>* chunks, std::uint64_t address, const std::uint8_t* bytes,
               std::size_t n, const std::string& where, std::uint32_t flashLen,
               std::uint64_t* taken, std::string* error);

// "data at FIRST..LAST lies outside the part's flash (...)": a chunk of
// length bytes at address that flashOffsetOf cannot place whole.
bool insideFlash(std::uint64_t address, std::uint64_t length, std::uint32_t flashLen,
                 std::uint32_t* offset);
std::string outsideFlash(std::uint64_t address, std::uint64_t length, std::uint32_t flashLen);

// The text formats' lines: each with its number, the line end (LF, CR LF)
// cut off; a last line without its line feed counts.
struct TextLine {
    std::size_t number;
    const char* text;
    std::size_t length;
};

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
// A byte as two hexadecimal digits, as the records write it.
std::string twoDigits(unsigned value);

}  // namespace flash
