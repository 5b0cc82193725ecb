// Base64 in arbitrary text: runs of lines that only hold base64 and look like an
// encoder's output, and data URIs ("...;base64,...") within a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace b64 {

// A run of lines is taken when all its lines but the last have the same length, a
// multiple of 4 of at least kMinLine characters, and only its last line is shorter or
// padded with "=". A single line is taken from kMinSingleLine characters, and any run
// that follows a "begin-base64 <mode> <name>" line (uuencode -m) is taken.
inline constexpr size_t kMinLine = 16;
inline constexpr size_t kMinSingleLine = 64;
// A data URI's text is taken from this many characters.
inline constexpr size_t kMinDataUri = 16;

struct Run {
  size_t begin = 0, end = 0;  // the base64 text, line ends included
  std::string name;           // from a "begin-base64" line; "" otherwise
};

// The runs of the text in order, at most maxRuns of them.
std::vector<Run> FindRuns(const uint8_t* data, size_t size, size_t maxRuns);

}  // namespace b64
