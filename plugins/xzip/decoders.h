// The zip decoders: inflate (deflate and Deflate64), unshrink and explode.
//
// Each decoder reads its input from a ByteSource (a span, or a file range read in
// pieces, so memory never grows with the member) and writes to a plugin::ByteSink. Past
// the end of the input they see zero bits; reading any of them is reported, so a
// truncated member never runs on forever. Output stops as soon as the sink refuses more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugins/common/output.h"

namespace xzip {

// Where compressed data comes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to `cap` bytes into `buf`; 0 at the end.
  virtual size_t Fill(uint8_t* buf, size_t cap) = 0;
};

class SpanSource : public ByteSource {
 public:
  SpanSource(const uint8_t* data, size_t size) : data_(data), left_(size) {}
  size_t Fill(uint8_t* buf, size_t cap) override;

 private:
  const uint8_t* data_;
  size_t left_;
};

enum class DecodeStatus {
  kOk,         // the data ended where the format says it ends
  kInvalid,    // the data breaks the format
  kTruncated,  // the input ended first
  kStopped,    // the sink refused more output
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kOk;
  uint64_t consumed = 0;  // input bytes used (bits rounded up), past-the-end zeros included
  uint64_t produced = 0;  // bytes given to the sink
};

// Deflate (RFC 1951) or, with deflate64 set, its 64 KiB-window variant: length code 285
// takes 16 extra bits from base 3, distance codes 30 and 31 reach 64 KiB.
DecodeResult Inflate(ByteSource& in, plugin::ByteSink& out, bool deflate64);
DecodeResult Inflate(const uint8_t* data, size_t size, plugin::ByteSink& out, bool deflate64);
// The same into `size` bytes at `out`, the data's history read from the output itself;
// `out` must have kInflateSlack writable bytes after them. kStopped when the data holds
// more than `size` bytes.
inline constexpr size_t kInflateSlack = 16;
DecodeResult InflateInPlace(ByteSource& in, uint8_t* out, size_t size, bool deflate64);

// Deflate through zlib's public interface (method 8 only).
DecodeResult InflateZlib(ByteSource& in, plugin::ByteSink& out);

// Shrink: LZW with 9- to 13-bit codes, code size steps and partial clearing, decoded
// until `size` bytes are out (the format has no end mark).
DecodeResult Unshrink(ByteSource& in, plugin::ByteSink& out, uint64_t size);
DecodeResult Unshrink(const uint8_t* data, size_t size, plugin::ByteSink& out, uint64_t outSize);

// Implode: a 4 or 8 KiB sliding dictionary (general-purpose flag bit 1) and two or three
// Shannon-Fano trees (flag bit 2), decoded until `size` bytes are out.
DecodeResult Explode(ByteSource& in, plugin::ByteSink& out, uint64_t size, uint16_t flags);
DecodeResult Explode(const uint8_t* data, size_t size, plugin::ByteSink& out, uint64_t outSize,
                     uint16_t flags);

// The Shannon-Fano codes of a tree from its bit lengths, as implode assigns them:
// codes[i] holds the code of symbol i in its low lengths[i] bits, first bit highest.
// False when the lengths over-subscribe the code space.
bool ShannonFanoCodes(const uint8_t* lengths, size_t count, uint16_t* codes);

}  // namespace xzip
