// LZMA decoder (the 7z method 03 01 01), written from the LZMA specification.
//
// The decoder works over the whole packed stream held in memory and produces exactly the
// number of bytes the archive declares; an end marker after them is never needed. Its
// dictionary is min(dictionary size, output size) bytes at most and grows only as output
// is really produced, so a declared size can never reserve memory by itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/common/output.h"
#include "plugins/x7z/buffer.h"

namespace x7z {

struct LzmaProps {
  unsigned lc = 3;  // literal context bits, 0..8
  unsigned lp = 0;  // literal position bits, 0..4
  unsigned pb = 2;  // position bits, 0..4
  uint32_t dictSize = 1u << 20;
};

// Reads the five property bytes of an LZMA coder: (pb * 5 + lp) * 9 + lc, then the
// dictionary size (little-endian). False for another size or a first byte of 225 or more.
bool ParseLzmaProps(const uint8_t* p, size_t size, LzmaProps& props);

enum class LzmaStatus {
  kOk,         // all requested bytes were produced
  kDataError,  // the stream is corrupt (bad distance, early end marker, bad first byte)
  kTruncated,  // the packed stream ended before the output was complete
  kStopped,    // the sink refused more output
  kNoMemory,
};

// Decodes outSize bytes into the sink, handing it pieces of at most 1 MiB. With `prefix`
// the stream may go on after them (a match may run past outSize); otherwise outSize is
// the stream's end and a match running past it is corrupt data.
LzmaStatus LzmaDecode(const LzmaProps& props, const uint8_t* in, size_t inSize, uint64_t outSize,
                      plugin::ByteSink& sink, bool prefix = false);

// Decodes outSize bytes into `out` (replacing its content), using it as the dictionary.
// On failure `out` holds what was produced before the error.
LzmaStatus LzmaDecodeToBuffer(const LzmaProps& props, const uint8_t* in, size_t inSize,
                              size_t outSize, Buffer& out, bool prefix = false);

}  // namespace x7z
