// Test-only encoder for uuencoded and xxencoded blocks.
#pragma once

#include <string>

namespace textblocks_test {

inline const char kUuAlphabet[] = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
inline const char kXxAlphabet[] = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Data lines of 45 bytes each, then the zero-count line; `eol` ends every line.
inline std::string EncodeLines(const std::string& data, const char* alphabet, const char* eol = "\n") {
  std::string out;
  for (size_t pos = 0; pos < data.size(); pos += 45) {
    size_t n = std::min<size_t>(45, data.size() - pos);
    out += alphabet[n];
    for (size_t i = 0; i < n; i += 3) {
      unsigned char b[3] = {0, 0, 0};
      for (size_t k = 0; k < 3 && i + k < n; ++k) b[k] = (unsigned char)data[pos + i + k];
      out += alphabet[b[0] >> 2];
      out += alphabet[((b[0] & 3) << 4) | (b[1] >> 4)];
      out += alphabet[((b[1] & 15) << 2) | (b[2] >> 6)];
      out += alphabet[b[2] & 63];
    }
    out += eol;
  }
  out += alphabet[0];
  out += eol;
  return out;
}

inline std::string Block(const std::string& header, const std::string& data, const char* alphabet,
                         const char* eol = "\n") {
  return header + eol + EncodeLines(data, alphabet, eol) + "end" + eol;
}

}  // namespace textblocks_test
