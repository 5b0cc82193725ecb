// Explode: a sliding dictionary whose output is coded with two or three Shannon-Fano
// trees, stored at the start of the data as runs of bit lengths.
#include <algorithm>
#include <numeric>
#include <vector>

#include "plugins/xzip/bitsource.h"
#include "plugins/xzip/decoders.h"

namespace xzip {
namespace {

constexpr uint16_t kNoCode = 0xFFFF;
constexpr size_t kDictionary = 8192;

uint32_t Reverse(uint32_t code, unsigned len) {
  uint32_t r = 0;
  for (unsigned i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// A direct lookup over the longest code: entry = symbol | length << 8.
struct Tree {
  std::vector<uint16_t> table;
  unsigned maxLen = 0;

  int Decode(BitSource& bs) const {
    if (bs.count_ < maxLen) bs.Refill();
    uint16_t e = table[bs.Peek(maxLen)];
    if (e == kNoCode) return -1;
    bs.Drop(e >> 8);
    return e & 0xFF;
  }
};

DecodeStatus ReadTree(BitSource& bs, unsigned count, Tree& tree) {
  uint8_t lengths[256];
  unsigned bytes = bs.Bits(8) + 1;
  unsigned k = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    unsigned b = bs.Bits(8);
    unsigned n = (b >> 4) + 1;
    unsigned len = (b & 15) + 1;
    if (k + n > count) return DecodeStatus::kInvalid;
    std::fill(lengths + k, lengths + k + n, uint8_t(len));
    k += n;
  }
  if (bs.Overrun()) return DecodeStatus::kTruncated;
  if (k != count) return DecodeStatus::kInvalid;
  uint16_t codes[256];
  if (!ShannonFanoCodes(lengths, count, codes)) return DecodeStatus::kInvalid;
  tree.maxLen = *std::max_element(lengths, lengths + count);
  tree.table.assign(size_t(1) << tree.maxLen, kNoCode);
  for (unsigned sym = 0; sym < count; ++sym) {
    unsigned len = lengths[sym];
    for (size_t i = Reverse(codes[sym], len); i < tree.table.size(); i += size_t(1) << len)
      tree.table[i] = uint16_t(sym | len << 8);
  }
  return DecodeStatus::kOk;
}

DecodeStatus Decode(BitSource& bs, OutWindow& w, uint64_t size, uint16_t flags) {
  const bool bigDictionary = flags & 2;
  const bool literalTree = flags & 4;
  const unsigned lowBits = bigDictionary ? 7 : 6;
  const unsigned minMatch = literalTree ? 3 : 2;
  Tree lit, len, dist;
  DecodeStatus s;
  if (literalTree && (s = ReadTree(bs, 256, lit)) != DecodeStatus::kOk) return s;
  if ((s = ReadTree(bs, 64, len)) != DecodeStatus::kOk) return s;
  if ((s = ReadTree(bs, 64, dist)) != DecodeStatus::kOk) return s;

  // Data before the start of the output reads as zeros.
  std::memset(w.data(), 0, kDictionary);
  w.pos_ = w.flushed_ = kDictionary;
  uint8_t* out = w.data();
  uint64_t left = size;
  while (left > 0) {
    if (bs.count_ < 40) bs.Refill();
    if (bs.Bits(1)) {
      int c = literalTree ? lit.Decode(bs) : int(bs.Bits(8));
      if (c < 0) return DecodeStatus::kInvalid;
      // Nothing decoded from bits past the end of the input reaches the output.
      if (bs.Overrun()) return DecodeStatus::kTruncated;
      if (w.pos_ >= w.cap() && !w.Slide()) return DecodeStatus::kStopped;
      out[w.pos_++] = uint8_t(c);
      --left;
      continue;
    }
    size_t low = bs.Bits(lowBits);
    int high = dist.Decode(bs);
    if (high < 0) return DecodeStatus::kInvalid;
    size_t distance = (size_t(high) << lowBits | low) + 1;
    int l = len.Decode(bs);
    if (l < 0) return DecodeStatus::kInvalid;
    size_t n = size_t(l) + minMatch;
    if (l == 63) n += bs.Bits(8);
    if (bs.Overrun()) return DecodeStatus::kTruncated;
    if (n > left) n = size_t(left);
    if (w.pos_ + n > w.cap() && !w.Slide()) return DecodeStatus::kStopped;
    uint8_t* dst = out + w.pos_;
    const uint8_t* src = dst - distance;
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    w.pos_ += n;
    left -= n;
  }
  if (bs.Overrun()) return DecodeStatus::kTruncated;
  return DecodeStatus::kOk;
}

}  // namespace

bool ShannonFanoCodes(const uint8_t* lengths, size_t count, uint16_t* codes) {
  uint32_t kraft = 0;
  for (size_t i = 0; i < count; ++i) {
    if (lengths[i] < 1 || lengths[i] > 16) return false;
    kraft += uint32_t(1) << (16 - lengths[i]);
  }
  if (kraft > 0x10000) return false;
  std::vector<uint16_t> order(count);
  std::iota(order.begin(), order.end(), uint16_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](uint16_t a, uint16_t b) { return lengths[a] < lengths[b]; });
  // Codes are handed out from the longest down, each a 16-bit value whose top
  // `length` bits are the code.
  uint32_t code = 0, increment = 0;
  unsigned last = 0;
  for (size_t i = count; i-- > 0;) {
    unsigned sym = order[i];
    code += increment;
    if (lengths[sym] != last) {
      last = lengths[sym];
      increment = uint32_t(1) << (16 - last);
    }
    codes[sym] = uint16_t(code >> (16 - lengths[sym]));
  }
  return true;
}

DecodeResult Explode(ByteSource& in, plugin::ByteSink& out, uint64_t size, uint16_t flags) {
  BitSource bs(in);
  OutWindow w(out, kDictionary, 65536);
  DecodeResult r;
  r.status = Decode(bs, w, size, flags);
  if (!w.Flush() && r.status == DecodeStatus::kOk) r.status = DecodeStatus::kStopped;
  r.consumed = bs.ConsumedBytes();
  r.produced = w.produced();
  return r;
}

DecodeResult Explode(const uint8_t* data, size_t size, plugin::ByteSink& out, uint64_t outSize,
                     uint16_t flags) {
  SpanSource src(data, size);
  return Explode(src, out, outSize, flags);
}

}  // namespace xzip
