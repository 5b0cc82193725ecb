// Canonical Huffman decoding from code lengths, for either bit order.
//
// Codes up to kMaxBits long are assigned in the canonical way (shorter codes first,
// equal lengths in symbol order). A table of 2^fastBits entries resolves short codes in
// one lookup; longer codes fall back to a walk over the per-length counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugins/common/bitreader.h"

namespace plugin {

class Huffman {
 public:
  static constexpr unsigned kMaxBits = 24;

  enum class Build { kOk, kEmpty, kOversubscribed, kIncomplete, kBadLength };

  // lengths[i] is the code length of symbol i (0: unused). lsbFirst selects the bit order
  // the codes are read in: deflate-style (first code bit in the lowest input bit) or
  // MSB-first. An incomplete set is built anyway and reported; unused codes decode to -1.
  Build build(const uint8_t* lengths, size_t count, bool lsbFirst, unsigned fastBits = 10);

  // The symbol for the next code, or -1 for a code that is not in the set.
  template <class Reader>
  int decode(Reader& in) const {
    uint32_t bits = in.peek(fastBits_);
    const Entry e = table_[bits];
    if (e.length != 0) {
      in.consume(e.length);
      return e.symbol;
    }
    return decodeSlow(in);
  }

  unsigned maxLength() const { return maxLen_; }
  // For a set of exactly one symbol (a common special case): that symbol, else -1.
  int singleSymbol() const { return symbols_.size() == 1 ? symbols_[0] : -1; }

 private:
  struct Entry {
    uint16_t symbol;
    uint8_t length;  // 0: longer than fastBits, or not a code
  };

  template <class Reader>
  int decodeSlow(Reader& in) const {
    if (maxLen_ == 0) return -1;
    uint32_t window = in.peek(maxLen_);
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    for (unsigned len = 1; len <= maxLen_; ++len) {
      uint32_t bit = lsb_ ? (window >> (len - 1)) & 1 : (window >> (maxLen_ - len)) & 1;
      code |= bit;
      uint32_t n = count_[len];
      if (code - first < n) {
        in.consume(len);
        return symbols_[index + (code - first)];
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }

  std::vector<Entry> table_;
  std::vector<uint16_t> symbols_;  // symbols sorted by (length, value)
  uint32_t count_[kMaxBits + 1] = {};
  unsigned fastBits_ = 0;
  unsigned maxLen_ = 0;
  bool lsb_ = false;
};

}  // namespace plugin
