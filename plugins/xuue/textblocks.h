// Encoded blocks in text: the "begin" line, the data lines and their decoding, shared by
// the uuencode and xxencode plug-ins, which differ only in the value of a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "plugins/common/output.h"

namespace textblocks {

enum class Encoding { kUu, kXx };

// Reads lines from a text held in memory the way a text-mode stream gives them to
// fgets: at most cap - 1 characters, up to and including a line feed; a CR LF pair
// reads as one line feed. A longer line comes out in pieces.
class TextLines {
 public:
  TextLines(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Fills buf with the next piece and a terminating NUL; false at the end of the text.
  bool Read(char* buf, size_t cap);

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Header lines are read in pieces of at most 255 characters, data lines of 79.
inline constexpr size_t kHeaderRead = 256;
inline constexpr size_t kDataRead = 80;
// The data buffer is cleared past the read so that a count larger than the line reads
// zero bytes, never memory outside it (the last group of a 63-byte line ends at 84).
inline constexpr size_t kDataBuffer = 96;

// Value 0..63 of one encoding character.
uint8_t CharValue(Encoding enc, uint8_t c);

// Decodes one data line held in a kDataBuffer-byte buffer cleared past its text. Returns
// the number of bytes written to out (at most 63), or -1 when the line ends the block.
int DecodeLine(Encoding enc, char* line, uint8_t* out);

// The output name a header line asks for (the line already cut at CR or LF): the text
// after its last space, without anything up to the last "\\", "/" or ":". "" when the
// line is no header or the name is empty, "." or "..".
std::string HeaderName(const char* line);

// Decodes the data lines of one block into out. False when the text ended before the
// block's end line (the caller then reports a short file).
bool DecodeBlock(Encoding enc, TextLines& lines, plugin::ByteSink& out);

// The whole entry: argv[1] the text, argv[2] the output folder. 1 when the file of the
// last block that could be written is non-empty, else 0.
int32_t Extract(Encoding enc, int32_t argc, char** argv);

}  // namespace textblocks
