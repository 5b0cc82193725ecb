#include "plugins/x7z/bcj.h"

namespace x7z {
namespace {

inline bool IsFarByte(uint8_t b) { return b == 0x00 || b == 0xFF; }

}  // namespace

void X86Decode(uint8_t* data, size_t size) {
  // The converter remembers which of the last few positions held an E8/E9 that was left
  // alone (bits 1..3 of `mask`) and whether its fifth byte looked like the top of an
  // address (bits 5..7); these decide whether a new E8/E9 is taken as a branch.
  static const bool kAllowed[8] = {true, true, true, false, true, false, false, false};
  static const unsigned kByteIndex[8] = {0, 1, 2, 2, 3, 3, 3, 3};
  if (size < 5) return;
  uint32_t mask = 0;
  size_t lastPos = 0;
  bool seen = false;
  const size_t last = size - 5;
  size_t i = 0;
  while (i <= last) {
    uint8_t b = data[i];
    if (b != 0xE8 && b != 0xE9) {
      ++i;
      continue;
    }
    size_t gap = seen ? i - lastPos : 5 + i;
    seen = true;
    lastPos = i;
    if (gap > 5) {
      mask = 0;
    } else {
      for (size_t k = 0; k < gap; ++k) mask = (mask & 0x77) << 1;
    }
    uint8_t top = data[i + 4];
    if (IsFarByte(top) && kAllowed[(mask >> 1) & 7] && (mask >> 1) < 0x10) {
      uint32_t src = uint32_t(data[i + 1]) | (uint32_t(data[i + 2]) << 8) |
                     (uint32_t(data[i + 3]) << 16) | (uint32_t(top) << 24);
      uint32_t dest;
      for (;;) {
        dest = src - uint32_t(i + 5);
        if (mask == 0) break;
        unsigned idx = kByteIndex[mask >> 1];
        uint8_t check = uint8_t(dest >> (24 - idx * 8));
        if (!IsFarByte(check)) break;
        src = dest ^ ((1u << (32 - idx * 8)) - 1);
      }
      data[i + 4] = uint8_t(~(((dest >> 24) & 1) - 1));
      data[i + 3] = uint8_t(dest >> 16);
      data[i + 2] = uint8_t(dest >> 8);
      data[i + 1] = uint8_t(dest);
      i += 5;
      mask = 0;
    } else {
      ++i;
      mask |= 1;
      if (IsFarByte(top)) mask |= 0x10;
    }
  }
}

bool Bcj2Decode(Span main, Span call, Span jump, Span rc, size_t outSize, Buffer& out) {
  // Every output byte comes from the main, CALL or JMP stream, so the real output can
  // never exceed their sum, whatever size is declared.
  size_t most = main.size + call.size + jump.size;
  if (!out.resize(0) || !out.reserve(outSize < most ? outSize : most)) return false;
  uint8_t* o = out.data();

  uint16_t probs[256 + 2];
  for (uint16_t& p : probs) p = 1024;
  if (rc.size < 5) return false;
  uint32_t code = 0;
  for (int k = 0; k < 5; ++k) code = (code << 8) | rc.data[k];
  uint32_t range = 0xFFFFFFFFu;
  size_t rcPos = 5;

  size_t pos = 0, mi = 0, ci = 0, ji = 0;
  unsigned prev = 0;
  bool ok = true;
  while (pos < outSize) {
    if (mi == main.size) {
      ok = false;
      break;
    }
    uint8_t b = main.data[mi++];
    o[pos++] = b;
    bool branch = (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
    if (!branch) {
      prev = b;
      continue;
    }
    if (pos == outSize) break;
    uint16_t& p = probs[b == 0xE8 ? prev : (b == 0xE9 ? 256 : 257)];
    if (range < (1u << 24)) {
      if (rcPos == rc.size) {
        ok = false;
        break;
      }
      range <<= 8;
      code = (code << 8) | rc.data[rcPos++];
    }
    uint32_t bound = (range >> 11) * p;
    if (code < bound) {
      range = bound;
      p = uint16_t(p + ((2048 - p) >> 5));
      prev = b;
      continue;
    }
    range -= bound;
    code -= bound;
    p = uint16_t(p - (p >> 5));

    Span& s = b == 0xE8 ? call : jump;
    size_t& si = b == 0xE8 ? ci : ji;
    if (s.size - si < 4) {
      ok = false;
      break;
    }
    const uint8_t* v = s.data + si;
    si += 4;
    uint32_t dest = ((uint32_t(v[0]) << 24) | (uint32_t(v[1]) << 16) | (uint32_t(v[2]) << 8) | v[3]) -
                    uint32_t(pos + 4);
    for (int k = 0; k < 4 && pos < outSize; ++k) o[pos++] = uint8_t(dest >> (8 * k));
    prev = uint8_t(dest >> 24);
  }
  out.resize(pos);
  return ok && pos == outSize;
}

}  // namespace x7z
