// compress (.Z) decoding: LZW with codes of 9 up to 16 bits, least-significant bit
// first, written in groups of eight codes.
#include <memory>

#include "plugins/xunz/unz.h"

namespace unz {
namespace {

constexpr unsigned kClear = 256;
constexpr size_t kOutBuffer = 1 << 17;
constexpr size_t kLongestString = 1 << 16;

}  // namespace

const char* DecodeLzw(Input& in, plugin::ByteSink& sink) {
  int flags = in.Byte();
  if (flags < 0) return kUnexpectedEnd;
  if (flags & 0x60) return "unknown lzw flags set";
  unsigned maxBits = unsigned(flags & 0x1F);
  if (maxBits < 9 || maxBits > 16) return "lzw bits out of range";
  // Nine-bit streams are decoded as ten-bit ones.
  if (maxBits == 9) maxBits = 10;
  const bool blockMode = (flags & 0x80) != 0;
  const unsigned tableSize = 1u << maxBits;

  // Each entry is a string: its last byte, the entry of the rest and its length. Only
  // entries below `next` are ever read, so the tables need no clearing.
  std::unique_ptr<uint16_t[]> prefix(new uint16_t[tableSize]);
  std::unique_ptr<uint8_t[]> suffix(new uint8_t[tableSize]);
  std::unique_ptr<uint16_t[]> length(new uint16_t[tableSize]);
  for (unsigned c = 0; c < 256; ++c) length[c] = 1;

  // Strings are written backwards straight into the buffer, which keeps room for the
  // longest one.
  std::unique_ptr<uint8_t[]> out(new uint8_t[kOutBuffer + kLongestString]);
  size_t outPos = 0;

  uint64_t bitBuf = 0;
  unsigned bitCount = 0;
  unsigned bits = 9;
  unsigned mask = (1u << bits) - 1;
  unsigned next = blockMode ? 257 : 256;  // next free entry
  unsigned groupCodes = 0;                // codes read since the group started
  bool havePrev = false;                  // false before the first code and after a clear
  bool started = false;
  unsigned prev = 0;
  const char* result = nullptr;

  // Drops the unread rest of the current group of eight codes.
  auto skipGroup = [&]() -> bool {
    unsigned rest = (8 - groupCodes % 8) % 8;
    groupCodes = 0;
    size_t skipBits = size_t(rest) * bits;
    unsigned fromBuf = skipBits < bitCount ? unsigned(skipBits) : bitCount;
    bitBuf = fromBuf < 64 ? bitBuf >> fromBuf : 0;
    bitCount -= fromBuf;
    skipBits -= fromBuf;
    for (; skipBits >= 8; skipBits -= 8)
      if (in.Byte() < 0) return false;
    return true;
  };

  for (;;) {
    if (havePrev && next > mask && bits < maxBits) {
      if (!skipGroup()) break;
      ++bits;
      mask = (1u << bits) - 1;
    }
    while (bitCount < bits) {
      int c = in.Byte();
      if (c < 0) {
        // Running out before a whole first code is only normal with no bits at all.
        if (!started && bitCount > 0) result = kUnexpectedEnd;
        goto done;
      }
      bitBuf |= uint64_t(c) << bitCount;
      bitCount += 8;
    }
    unsigned code = unsigned(bitBuf) & mask;
    bitBuf >>= bits;
    bitCount -= bits;
    ++groupCodes;

    if (!started || !havePrev) {
      if (blockMode && code == kClear && started) {
        if (!skipGroup()) break;
        bits = 9;
        mask = (1u << bits) - 1;
        continue;
      }
      if (code >= 256) {
        result = "invalid lzw code";
        break;
      }
      started = havePrev = true;
      prev = code;
      if (outPos >= kOutBuffer) {
        if (!sink.Put(out.get(), outPos)) { result = kOutputStopped; goto stopped; }
        outPos = 0;
      }
      out[outPos++] = uint8_t(code);
      continue;
    }
    if (blockMode && code == kClear) {
      if (!skipGroup()) break;
      bits = 9;
      mask = (1u << bits) - 1;
      next = 257;
      havePrev = false;
      continue;
    }

    // A code one past the table stands for the previous string plus its first byte.
    bool pending = code >= next;
    if (pending && code != next) {
      result = "invalid lzw code";
      break;
    }
    unsigned walk = pending ? prev : code;
    size_t len = size_t(length[walk]) + (pending ? 1 : 0);
    if (outPos + len > kOutBuffer) {
      if (!sink.Put(out.get(), outPos)) { result = kOutputStopped; goto stopped; }
      outPos = 0;
    }
    uint8_t* p = out.get() + outPos + length[walk];
    while (walk >= 256) {
      *--p = suffix[walk];
      walk = prefix[walk];
    }
    *--p = uint8_t(walk);
    if (pending) out[outPos + len - 1] = uint8_t(walk);
    outPos += len;

    if (next < tableSize) {
      prefix[next] = uint16_t(prev);
      suffix[next] = uint8_t(walk);
      length[next] = uint16_t(length[prev] + 1);
      ++next;
    }
    prev = code;
  }
done:
  if (outPos && !sink.Put(out.get(), outPos) && !result) result = kOutputStopped;
stopped:
  return result;
}

}  // namespace unz
