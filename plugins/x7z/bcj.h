// The x86 branch filters of 7z: BCJ (03 03 01 03) and BCJ2 (03 03 01 1B), decoding side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugins/x7z/buffer.h"

namespace x7z {

// Undoes the BCJ conversion of relative CALL/JMP targets in place, over a whole stream
// that starts at stream offset 0.
void X86Decode(uint8_t* data, size_t size);

struct Span {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Rebuilds outSize bytes from the four BCJ2 streams: the main stream, the CALL and JMP
// targets (big-endian absolute addresses) and the range-coded selector stream. False
// when a stream ends early; `out` then holds what was produced.
bool Bcj2Decode(Span main, Span call, Span jump, Span rc, size_t outSize, Buffer& out);

}  // namespace x7z
