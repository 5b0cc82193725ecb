#include "plugins/common/huffman.h"

namespace plugin {

Huffman::Build Huffman::build(const uint8_t* lengths, size_t count, bool lsbFirst,
                              unsigned fastBits) {
  lsb_ = lsbFirst;
  maxLen_ = 0;
  symbols_.clear();
  for (auto& c : count_) c = 0;
  for (size_t i = 0; i < count; ++i) {
    if (lengths[i] > kMaxBits) return Build::kBadLength;
    ++count_[lengths[i]];
    if (lengths[i] > maxLen_) maxLen_ = lengths[i];
  }
  count_[0] = 0;
  if (count > 0xFFFF) return Build::kBadLength;
  fastBits_ = fastBits < maxLen_ ? fastBits : maxLen_;
  if (fastBits_ == 0) fastBits_ = 1;
  table_.assign(size_t(1) << fastBits_, Entry{0, 0});
  if (maxLen_ == 0) return Build::kEmpty;

  // Kraft sum: left < 0 means more codes than the lengths allow.
  int64_t left = 1;
  for (unsigned len = 1; len <= maxLen_; ++len) {
    left = (left << 1) - count_[len];
    if (left < 0) return Build::kOversubscribed;
  }

  uint32_t offs[kMaxBits + 2] = {};
  for (unsigned len = 1; len <= maxLen_; ++len) offs[len + 1] = offs[len] + count_[len];
  symbols_.resize(offs[maxLen_ + 1]);
  for (size_t i = 0; i < count; ++i)
    if (lengths[i]) symbols_[offs[lengths[i]]++] = uint16_t(i);

  // Fill the fast table with every code no longer than fastBits_.
  uint32_t code = 0;
  size_t index = 0;
  for (unsigned len = 1; len <= maxLen_; ++len) {
    for (uint32_t k = 0; k < count_[len]; ++k, ++code, ++index) {
      if (len > fastBits_) continue;
      uint32_t fill = 1u << (fastBits_ - len);
      if (lsb_) {
        uint32_t rev = 0;
        for (unsigned b = 0; b < len; ++b) rev |= ((code >> b) & 1) << (len - 1 - b);
        for (uint32_t j = 0; j < fill; ++j)
          table_[rev | (j << len)] = Entry{symbols_[index], uint8_t(len)};
      } else {
        uint32_t base = code << (fastBits_ - len);
        for (uint32_t j = 0; j < fill; ++j) table_[base | j] = Entry{symbols_[index], uint8_t(len)};
      }
    }
    code <<= 1;
  }
  return left == 0 ? Build::kOk : Build::kIncomplete;
}

}  // namespace plugin
