#include "plugins/xlha/lha_decode.h"

#include <cstring>
#include <memory>
#include <vector>

namespace xlha {

using plugin::ByteSink;
using plugin::LzCopy;
using plugin::LzWindow;
using plugin::PackedBits;

Method MethodFromName(std::string_view name) {
  static const struct {
    const char* name;
    Method method;
  } kMethods[] = {
      {"-lh0-", Method::kLh0}, {"-lh1-", Method::kLh1}, {"-lh2-", Method::kLh2},
      {"-lh3-", Method::kLh3}, {"-lh4-", Method::kLh4}, {"-lh5-", Method::kLh5},
      {"-lh6-", Method::kLh6}, {"-lh7-", Method::kLh7}, {"-lzs-", Method::kLzs},
      {"-lz5-", Method::kLz5}, {"-lz4-", Method::kLz4}, {"-lhd-", Method::kLhd},
  };
  for (const auto& m : kMethods)
    if (name == m.name) return m.method;
  return Method::kUnknown;
}

namespace {

// -lh1-: literals and match lengths under an adaptive Huffman code (the LZHUF scheme),
// the upper 6 bits of a position under a fixed code, the lower 6 bits as they are.
class AdaptiveCode {
 public:
  static constexpr int kSymbols = 314;  // 256 literals, match lengths 3 to 60
  static constexpr int kNodes = 2 * kSymbols - 1;
  static constexpr int kRoot = kNodes - 1;
  static constexpr unsigned kMaxFreq = 0x8000;

  AdaptiveCode() {
    for (int i = 0; i < kSymbols; ++i) {
      freq_[i] = 1;
      son_[i] = int16_t(i + kNodes);
      parent_[i + kNodes] = int16_t(i);
    }
    for (int i = 0, j = kSymbols; j <= kRoot; i += 2, ++j) {
      freq_[j] = uint16_t(freq_[i] + freq_[i + 1]);
      son_[j] = int16_t(i);
      parent_[i] = parent_[i + 1] = int16_t(j);
    }
    freq_[kNodes] = 0xFFFF;  // sentinel for the upward search in Update
    parent_[kRoot] = 0;
  }

  int Decode(PackedBits& in) {
    int node = son_[kRoot];
    uint32_t w = in.peek(32);
    unsigned used = 0;
    while (node < kNodes) {
      if (used == 32) {
        in.consume(32);
        w = in.peek(32);
        used = 0;
      }
      node = son_[node + int((w >> (31 - used)) & 1)];
      ++used;
    }
    in.consume(used);
    int symbol = node - kNodes;
    Update(symbol);
    return symbol;
  }

 private:
  // Halves every leaf count and rebuilds the tree, keeping the counts in order.
  void Rebuild() {
    int j = 0;
    for (int i = 0; i < kNodes; ++i) {
      if (son_[i] >= kNodes) {
        freq_[j] = uint16_t((freq_[i] + 1) / 2);
        son_[j] = son_[i];
        ++j;
      }
    }
    for (int i = 0, n = kSymbols; n < kNodes; i += 2, ++n) {
      uint16_t f = uint16_t(freq_[i] + freq_[i + 1]);
      int k = n - 1;
      while (f < freq_[k]) --k;
      ++k;
      std::memmove(&freq_[k + 1], &freq_[k], size_t(n - k) * sizeof(freq_[0]));
      freq_[k] = f;
      std::memmove(&son_[k + 1], &son_[k], size_t(n - k) * sizeof(son_[0]));
      son_[k] = int16_t(i);
    }
    for (int i = 0; i < kNodes; ++i) {
      int k = son_[i];
      parent_[k] = int16_t(i);
      if (k < kNodes) parent_[k + 1] = int16_t(i);
    }
  }

  void Update(int symbol) {
    if (freq_[kRoot] == kMaxFreq) Rebuild();
    int c = parent_[symbol + kNodes];
    do {
      unsigned k = ++freq_[c];
      int l = c + 1;
      if (k > freq_[l]) {
        while (k > freq_[++l]) {
        }
        --l;
        freq_[c] = freq_[l];
        freq_[l] = uint16_t(k);
        int i = son_[c];
        parent_[i] = int16_t(l);
        if (i < kNodes) parent_[i + 1] = int16_t(l);
        int j = son_[l];
        son_[l] = int16_t(i);
        parent_[j] = int16_t(c);
        if (j < kNodes) parent_[j + 1] = int16_t(c);
        son_[c] = int16_t(j);
        c = l;
      }
    } while ((c = parent_[c]) != 0);
  }

  uint16_t freq_[kNodes + 1];
  int16_t parent_[kNodes + kSymbols];
  int16_t son_[kNodes];
};

// The fixed code of a position's upper 6 bits: 1 code of 3 bits, 3 of 4, 8 of 5, 12 of 6,
// 24 of 7 and 16 of 8, assigned in order. Indexed by the next 8 bits.
struct PositionTable {
  uint8_t symbol[256];
  uint8_t length[256];
  PositionTable() {
    static const struct {
      int count, length;
    } kGroups[] = {{1, 3}, {3, 4}, {8, 5}, {12, 6}, {24, 7}, {16, 8}};
    unsigned code = 0, symbolIndex = 0, prevLength = 3;
    for (const auto& g : kGroups) {
      code <<= g.length - prevLength;
      prevLength = g.length;
      for (int k = 0; k < g.count; ++k, ++code, ++symbolIndex) {
        unsigned first = code << (8 - g.length);
        for (unsigned j = 0; j < (1u << (8 - g.length)); ++j) {
          symbol[first + j] = uint8_t(symbolIndex);
          length[first + j] = uint8_t(g.length);
        }
      }
    }
  }
};

DecodeStatus DecodeLh1(PackedBits& in, uint64_t size, ByteSink& out) {
  static const PositionTable kPositions;
  auto code = std::make_unique<AdaptiveCode>();
  LzWindow window(4096, nullptr, ' ', out, size);
  uint8_t* buf = window.data();
  size_t pos = window.pos();
  size_t stop = window.stop();
  for (;;) {
    if (pos >= stop) {
      if (!window.Flush(pos)) break;
      pos = window.pos();
      stop = window.stop();
    }
    int c = code->Decode(in);
    if (c < 256) {
      buf[pos++] = uint8_t(c);
      continue;
    }
    uint32_t top = in.peek(8);
    in.consume(kPositions.length[top]);
    size_t distance = ((size_t(kPositions.symbol[top]) << 6) | in.bits(6)) + 1;
    size_t length = size_t(c) - 253;
    LzCopy(buf, pos, distance, length);
    pos += length;
  }
  return window.sinkFailed() ? DecodeStatus::kStopped : DecodeStatus::kDone;
}

// LArc's methods address their ring buffer absolutely; writing starts `ringSize - maxMatch`
// into the ring. A position becomes a distance back from the next byte.
struct RingLz {
  size_t ringSize;
  size_t next;

  size_t Distance(size_t ringPos) const {
    size_t d = (next - ringPos) & (ringSize - 1);
    return d == 0 ? ringSize : d;
  }
};

// -lzs-: a flag bit per item; 1: an 8-bit literal; 0: an 11-bit ring position and a 4-bit
// length (2 to 17).
DecodeStatus DecodeLzs(PackedBits& in, uint64_t size, ByteSink& out) {
  LzWindow window(2048, nullptr, ' ', out, size);
  RingLz ring{2048, 2048 - 17};
  uint8_t* buf = window.data();
  size_t pos = window.pos();
  size_t stop = window.stop();
  for (;;) {
    if (pos >= stop) {
      if (!window.Flush(pos)) break;
      pos = window.pos();
      stop = window.stop();
    }
    if (in.bits(1)) {
      buf[pos++] = uint8_t(in.bits(8));
      ring.next = (ring.next + 1) & 2047;
      continue;
    }
    uint32_t v = in.bits(15);
    size_t length = (v & 15) + 2;
    LzCopy(buf, pos, ring.Distance(v >> 4), length);
    pos += length;
    ring.next = (ring.next + length) & 2047;
  }
  return window.sinkFailed() ? DecodeStatus::kStopped : DecodeStatus::kDone;
}

// What LArc's 4 KiB ring holds before -lz5- data: thirteen copies of each byte value, the
// values ascending, then descending, 128 zeros, blanks. As history before the first
// output byte (which lands at ring position 4078), it starts at ring position 4078.
std::vector<uint8_t> Lz5History() {
  uint8_t ring[4096];
  size_t i = 0;
  for (int v = 0; v < 256; ++v)
    for (int k = 0; k < 13; ++k) ring[i++] = uint8_t(v);
  for (int v = 0; v < 256; ++v) ring[i++] = uint8_t(v);
  for (int v = 255; v >= 0; --v) ring[i++] = uint8_t(v);
  for (int k = 0; k < 128; ++k) ring[i++] = 0;
  while (i < 4096) ring[i++] = ' ';
  std::vector<uint8_t> history(4096);
  for (size_t k = 0; k < 4096; ++k) history[k] = ring[(4078 + k) & 4095];
  return history;
}

// -lz5-: a flag byte per eight items, lowest bit first; 1: a literal byte; 0: two bytes
// holding a 12-bit ring position and a 4-bit length (3 to 18).
DecodeStatus DecodeLz5(PackedBits& in, uint64_t size, ByteSink& out) {
  static const std::vector<uint8_t> kHistory = Lz5History();
  LzWindow window(4096, kHistory.data(), 0, out, size);
  RingLz ring{4096, 4096 - 18};
  uint8_t* buf = window.data();
  size_t pos = window.pos();
  size_t stop = window.stop();
  unsigned flags = 0;
  for (;;) {
    if (pos >= stop) {
      if (!window.Flush(pos)) break;
      pos = window.pos();
      stop = window.stop();
    }
    if ((flags & 0x100) == 0) flags = in.bits(8) | 0xFF00;
    bool literal = flags & 1;
    flags >>= 1;
    if (literal) {
      buf[pos++] = uint8_t(in.bits(8));
      ring.next = (ring.next + 1) & 4095;
      continue;
    }
    uint32_t lo = in.bits(8);
    uint32_t hi = in.bits(8);
    size_t ringPos = lo | ((hi & 0xF0) << 4);
    size_t length = (hi & 15) + 3;
    LzCopy(buf, pos, ring.Distance(ringPos), length);
    pos += length;
    ring.next = (ring.next + length) & 4095;
  }
  return window.sinkFailed() ? DecodeStatus::kStopped : DecodeStatus::kDone;
}

DecodeStatus FromLzHuf(plugin::LzHufStatus s) {
  switch (s) {
    case plugin::LzHufStatus::kDone: return DecodeStatus::kDone;
    case plugin::LzHufStatus::kBadTable: return DecodeStatus::kBadTable;
    case plugin::LzHufStatus::kStopped: break;
  }
  return DecodeStatus::kStopped;
}

}  // namespace

DecodeStatus Decode(Method method, PackedBits& in, uint64_t size, ByteSink& out) {
  switch (method) {
    case Method::kLh1: return DecodeLh1(in, size, out);
    case Method::kLh4:
    case Method::kLh5:
      return FromLzHuf(plugin::DecodeLzHuf({14, 4, ' '}, in, size, out));
    case Method::kLh6: return FromLzHuf(plugin::DecodeLzHuf({16, 5, ' '}, in, size, out));
    case Method::kLh7: return FromLzHuf(plugin::DecodeLzHuf({17, 5, ' '}, in, size, out));
    case Method::kLzs: return DecodeLzs(in, size, out);
    case Method::kLz5: return DecodeLz5(in, size, out);
    default: break;
  }
  return DecodeStatus::kUnsupported;
}

}  // namespace xlha
