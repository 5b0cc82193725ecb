// The LZ expansion interface: files in the Microsoft compress format (SZDD) are
// expanded, any other file is copied through unchanged, as the Windows LZ calls do.
//
// SZDD layout: "SZDD" 88 F0 27 33, the method byte 'A', the file name's missing last
// character, the expanded length (32-bit little-endian), then LZSS data: a flag byte
// whose bits (lowest first) say literal (1) or match (0); a match is two bytes giving a
// 12-bit window position (low byte, then high nibble of the second byte) and a length
// of 3 to 18. The 4096-byte window starts filled with spaces; writing starts at 4080.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

inline constexpr size_t kSzddHeaderSize = 14;

// Result codes, as the Windows LZ functions report them.
enum LzResult : int32_t {
  kLzOk = 0,
  kLzBadInHandle = -1,
  kLzBadOutHandle = -2,
  kLzRead = -3,
  kLzWrite = -4,
  kLzUnknownAlgorithm = -8,
};

struct SzddHeader {
  bool valid = false;
  char method = 0;
  char missingChar = 0;
  uint32_t length = 0;
};

SzddHeader ReadSzddHeader(const uint8_t* data, size_t size);

// Expands SZDD data (header included) and hands the output to `put` in chunks; `put`
// returns false to stop. Stops at the end of the input or after the header's length.
// Returns kLzOk or an error code.
int32_t SzddExpand(const uint8_t* data, size_t size,
                   const std::function<bool(const uint8_t*, size_t)>& put);

// Compresses into SZDD (greedy matching over the 4096-byte window).
std::vector<uint8_t> SzddCompress(const uint8_t* data, size_t size, char missingChar = 0);

// LZOpenFile + LZCopy + LZClose: expands or copies `source` into `target` (created or
// truncated). Returns the bytes written (>= 0) or a negative LzResult.
int64_t LzCopyFile(const std::string& source, const std::string& target);
// The same, showing every byte written to `seen` as well, in order.
int64_t LzCopyFile(const std::string& source, const std::string& target,
                   const std::function<void(const uint8_t*, size_t)>& seen);
// The same bytes to `put` alone, with no file written; `put` returns false to stop (a
// negative result, kLzWrite). Returns the bytes put or a negative LzResult.
int64_t LzExpandFile(const std::string& source, const std::function<bool(const uint8_t*, size_t)>& put);

}  // namespace platform
