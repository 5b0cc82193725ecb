// LZSS with static Huffman codes, the block format LHA (-lh4- to -lh7-) and ARJ (methods
// 1 to 3) share, plus the input and window pieces every LZ decoder of those two formats
// uses.
//
// A block starts with its symbol count (16 bits) and three code-length tables: the
// lengths of the code-length code (5-bit count), the literal/length code (9-bit count)
// and the position code (count width per format). A table with a count of 0 holds one
// symbol whose code is empty. Symbols 0-255 are literals, 256 and up a match of
// (symbol - 253) bytes; a position symbol p > 1 is followed by p - 1 extra bits. All bits
// are read most significant first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "plugins/common/output.h"

namespace plugin {

// Where packed data comes from when it is not all in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes into `data`; fewer only at the end of the input or on an error.
  virtual size_t Read(uint8_t* data, size_t size) = 0;
};

// An archive file read in order, with seeks to the positions its headers name. Only
// regular files open (errno is 0 for anything else).
class FileSource : public ByteSource {
 public:
  FileSource() = default;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override { Close(); }
  bool Open(const std::string& path);
  void Close();
  size_t Read(uint8_t* data, size_t size) override;
  bool ReadAll(void* data, size_t size) { return Read(static_cast<uint8_t*>(data), size) == size; }
  bool Seek(uint64_t pos);
  uint64_t pos() const { return pos_; }
  uint64_t size() const { return size_; }

 private:
  FILE* f_ = nullptr;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

// Bit input, most significant bit first. After the packed bytes come `padCount` copies of
// `padByte`, then zero bytes for ever, so a decoder never runs out of bits and stops on
// its output count alone.
class PackedBits {
 public:
  PackedBits(const uint8_t* data, size_t size, uint64_t padCount = 0, uint8_t padByte = 0)
      : p_(data), end_(data + size), padLeft_(padCount), padByte_(padByte) {}
  // Reads at most `limit` bytes from `source`, a piece at a time; what the source cannot
  // deliver of `limit` counts as padding.
  PackedBits(ByteSource& source, uint64_t limit, uint64_t padCount = 0, uint8_t padByte = 0);

  // Up to 32 bits without consuming them (n >= 1).
  uint32_t peek(unsigned n) {
    if (cnt_ < n) refill();
    return uint32_t(buf_ >> (64 - n));
  }
  void consume(unsigned n) {
    if (cnt_ < n) refill();
    buf_ <<= n;
    cnt_ -= n;
  }
  uint32_t bits(unsigned n) {
    if (n == 0) return 0;
    uint32_t v = peek(n);
    buf_ <<= n;
    cnt_ -= n;
    return v;
  }
  // True once bits beyond the packed bytes and their padding were consumed.
  bool pastEnd() const { return zeroBytes_ * 8 > cnt_; }

 private:
  void refill();
  bool more();

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  uint64_t buf_ = 0;
  unsigned cnt_ = 0;
  uint64_t padLeft_ = 0;
  uint8_t padByte_ = 0;
  uint64_t zeroBytes_ = 0;
  ByteSource* source_ = nullptr;
  uint64_t sourceLeft_ = 0;
  std::vector<uint8_t> chunk_;
};

// The output side of an LZ decoder: a linear buffer that keeps `history` bytes before the
// write position (a copy never reaches further back) and hands finished output to a sink
// in large pieces. Decoders write through raw pointers between calls to Flush.
class LzWindow {
 public:
  // Longest run a decoder may write after pos() reached stop(), with slack for 8-byte copies.
  static constexpr size_t kMaxRun = 288;

  // `initial` (history bytes, or null for `fill` everywhere) is what a copy sees before
  // the first output byte. `size` output bytes are wanted; more decoded bytes are dropped.
  LzWindow(size_t history, const uint8_t* initial, uint8_t fill, ByteSink& out, uint64_t size);

  uint8_t* data() { return buf_.data(); }
  size_t pos() const { return pos_; }
  // Decoders call Flush once pos reaches this.
  size_t stop() const { return stop_; }
  // Hands [start, pos) to the sink and slides the window. False when the wanted size is
  // complete or the sink refused more; the decoder then ends.
  bool Flush(size_t pos);
  // Flushes what is left at the end of decoding; false when the sink refused it.
  bool Finish(size_t pos);
  bool sinkFailed() const { return sinkFailed_; }
  uint64_t remaining() const { return remaining_; }

 private:
  void SetStop();

  std::vector<uint8_t> buf_;
  size_t history_;
  size_t start_;
  size_t pos_;
  size_t stop_ = 0;
  ByteSink& out_;
  uint64_t remaining_;
  bool sinkFailed_ = false;
};

// Copies `length` bytes from `distance` (>= 1) back, byte by byte where they overlap.
inline void LzCopy(uint8_t* buf, size_t pos, size_t distance, size_t length) {
  uint8_t* dst = buf + pos;
  const uint8_t* src = dst - distance;
  if (distance >= 8) {
    for (size_t i = 0; i < length; i += 8) {
      uint64_t v;
      __builtin_memcpy(&v, src + i, 8);
      __builtin_memcpy(dst + i, &v, 8);
    }
  } else {
    for (size_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

struct LzHufParams {
  unsigned positionCodes;  // number of position symbols (LHA: dictionary bits + 1)
  unsigned positionBits;   // width of the position table's count
  uint8_t fill;            // what the history holds before the first byte
};

enum class LzHufStatus {
  kDone,       // all wanted bytes decoded
  kBadTable,   // inconsistent code lengths; nothing after them can be decoded
  kStopped,    // the sink refused more output
};

// Decodes `size` bytes into `out`.
LzHufStatus DecodeLzHuf(const LzHufParams& params, PackedBits& in, uint64_t size, ByteSink& out);

}  // namespace plugin
