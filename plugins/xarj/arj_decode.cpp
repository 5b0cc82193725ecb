#include "plugins/xarj/arj_decode.h"

namespace xarj {

namespace {

// Count of leading 1 bits in the next `max` bits; the 0 that ends a shorter run is taken
// with them.
unsigned LeadingOnes(plugin::PackedBits& in, unsigned max) {
  uint32_t v = in.peek(max + 1);
  unsigned ones = unsigned(__builtin_clz(~(v << (31 - max))));
  if (ones > max) ones = max;
  in.consume(ones < max ? ones + 1 : ones);
  return ones;
}

// Method 4: a match length as a run of up to 7 one bits and as many value bits (0 means a
// literal byte follows), a position as 9 to 13 bits chosen by a run of up to 4 one bits.
DecodeStatus DecodeFast(plugin::PackedBits& in, uint64_t size, plugin::ByteSink& out) {
  plugin::LzWindow window(1 << 14, nullptr, 0, out, size);
  uint8_t* buf = window.data();
  size_t pos = window.pos();
  size_t stop = window.stop();
  for (;;) {
    if (pos >= stop) {
      if (!window.Flush(pos)) break;
      pos = window.pos();
      stop = window.stop();
    }
    unsigned ones = LeadingOnes(in, 7);
    unsigned c = ((1u << ones) - 1) + in.bits(ones);
    if (c == 0) {
      buf[pos++] = uint8_t(in.bits(8));
      continue;
    }
    size_t length = c + 2;
    unsigned more = LeadingOnes(in, 4);
    size_t distance = ((1u << more) - 1) * 512 + in.bits(9 + more) + 1;
    plugin::LzCopy(buf, pos, distance, length);
    pos += length;
  }
  return window.sinkFailed() ? DecodeStatus::kStopped : DecodeStatus::kDone;
}

}  // namespace

DecodeStatus Decode(int method, plugin::PackedBits& in, uint64_t size, plugin::ByteSink& out) {
  if (method == 4) return DecodeFast(in, size, out);
  // 26,624-byte dictionary; position codes as LHA's -lh7- (17 symbols, 5-bit count).
  switch (plugin::DecodeLzHuf({17, 5, 0}, in, size, out)) {
    case plugin::LzHufStatus::kDone: return DecodeStatus::kDone;
    case plugin::LzHufStatus::kBadTable: return DecodeStatus::kBadTable;
    case plugin::LzHufStatus::kStopped: break;
  }
  return DecodeStatus::kStopped;
}

}  // namespace xarj
