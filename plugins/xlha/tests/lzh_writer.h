// Test-only LHA archive writer: headers of levels 0, 1 and 2 and the compression methods
// -lh0-, -lh1-, -lh4- to -lh7-, -lzs- and -lz5-. Its output is checked against lhasa.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lzhtest {

using Bytes = std::vector<uint8_t>;

enum class Method { kLh0, kLh1, kLh4, kLh5, kLh6, kLh7, kLzs, kLz5 };

const char* MethodName(Method m);

// Packed data of `data`. With useInitialWindow the encoder may refer to what the
// decoder's window holds before the first byte (blanks, or LArc's pattern for -lz5-).
// blockSize limits the symbols per block of the static Huffman methods.
Bytes Compress(Method method, const Bytes& data, bool useInitialWindow = false,
               size_t blockSize = 16384);

// The LZSS and static Huffman block format alone (LHA -lh4- to -lh7-, ARJ methods 1-3):
// matches reach back at most `window` bytes.
Bytes CompressLzHuf(const Bytes& data, size_t window, unsigned positionCodes,
                    unsigned positionBits, size_t blockSize = 16384);

// Greedy LZ77 parse: a literal (length 0) or a match of `length` bytes `distance` back.
struct Token {
  uint16_t length;
  uint32_t distance;
  uint8_t literal;
};
std::vector<Token> LzTokens(const Bytes& data, size_t window, size_t minMatch, size_t maxMatch);

struct Member {
  std::string name;          // level 0: the whole stored name; levels 1/2: the file name
  std::string folder;        // levels 1/2: folder extended header (stored with 0xFF separators)
  Bytes data;
  Method method = Method::kLh5;
  std::string methodName;    // overrides the method's name (e.g. "-lhd-"); data stored as given
  Bytes packed;              // with methodName: the packed data to store
  int level = 2;
  uint8_t os = 'U';
  uint32_t unixTime = 1700000000;
  std::optional<uint16_t> unixMode;  // 0x50 extended header (levels 1/2) or level-0 UNIX part
  uint8_t attribute = 0x20;
  bool withCrc = true;       // level 0: false leaves out CRC and OS (a generic header)
  std::optional<uint16_t> crcOverride;
  bool wrongChecksum = false;  // levels 0/1
};

// One header and its data.
Bytes Entry(const Member& m);
// Entries followed by the end mark.
Bytes Archive(const std::vector<Member>& members);

uint16_t Crc16(const Bytes& data);

}  // namespace lzhtest
