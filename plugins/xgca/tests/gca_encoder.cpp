#include "plugins/xgca/tests/gca_encoder.h"

#include <algorithm>
#include <cstring>

#include "plugins/common/bytes.h"

namespace gcatest {

using gca::kProbabilityOne;
using gca::kProbabilityStart;

void RangeEncoder::Normalise() {
  while (range_ <= 0x800000) {
    if (low_ >= 0x80000000u) {
      // Carry out of the window: add one to what was already written.
      for (size_t i = out_.size() - 1; ++out_[i] == 0; --i) {
      }
      low_ -= 0x80000000u;
    }
    out_.push_back(uint8_t(low_ >> 23));
    low_ = (low_ << 8) & 0x7FFFFFFFu;
    range_ <<= 8;
  }
}

void RangeEncoder::Encode(uint32_t& p, unsigned shift, int bit) {
  Normalise();
  uint32_t bound = (range_ >> 12) * p;
  if (!bit) {
    range_ = bound;
    p += (kProbabilityOne - p) >> shift;
  } else {
    low_ += bound;
    range_ -= bound;
    p -= p >> shift;
  }
}

void RangeEncoder::EncodeMixed(uint32_t& p, unsigned sp, uint32_t& q, unsigned sq, uint32_t w,
                               int bit) {
  Normalise();
  uint32_t bound = (range_ >> 12) * ((p * (4 - w) + q * w) >> 2);
  if (!bit) {
    range_ = bound;
    p += (kProbabilityOne - p) >> sp;
    q += (kProbabilityOne - q) >> sq;
  } else {
    low_ += bound;
    range_ -= bound;
    p -= p >> sp;
    q -= q >> sq;
  }
}

void RangeEncoder::EncodeDirect(int bit) {
  Normalise();
  uint32_t half = range_ >> 1;
  if (!bit) {
    range_ = half;
  } else {
    low_ += half;
    range_ -= half;
  }
}

namespace {

// Number of step decisions of 0 before the terminating 1 (32: no terminating 1).
uint32_t NumberSteps(uint32_t value) {
  uint32_t k = 0;
  while (k < 32 && (value >> k) > 1) ++k;
  return value < 2 ? value : k + 1;
}

}  // namespace

void RangeEncoder::EncodeNumber(uint32_t* steps, unsigned shift, uint32_t value) {
  uint32_t k = NumberSteps(value);
  for (uint32_t i = 0; i < k; ++i) Encode(steps[i], shift, 0);
  if (k < 32) Encode(steps[k], shift, 1);
  for (int i = int(k) - 2; i >= 0; --i) EncodeDirect((value >> i) & 1);
}

void RangeEncoder::EncodeNumberMixed(uint32_t* steps, unsigned shift, uint32_t* context,
                                     unsigned contextShift, uint32_t w, uint32_t value) {
  uint32_t k = NumberSteps(value);
  for (uint32_t i = 0; i < k; ++i) EncodeMixed(steps[i], shift, context[i], contextShift, w, 0);
  if (k < 32) EncodeMixed(steps[k], shift, context[k], contextShift, w, 1);
  for (int i = int(k) - 2; i >= 0; --i) EncodeDirect((value >> i) & 1);
}

std::vector<uint8_t> RangeEncoder::Finish() {
  if (low_ >= 0x80000000u) {
    for (size_t i = out_.size() - 1; ++out_[i] == 0; --i) {
    }
    low_ -= 0x80000000u;
  }
  // The code value is low itself followed by zeros.
  out_.push_back(uint8_t(low_ >> 23));
  out_.push_back(uint8_t(low_ >> 15));
  out_.push_back(uint8_t(low_ >> 7));
  out_.push_back(uint8_t(low_ << 1));
  while (!out_.empty() && out_.back() == 0) out_.pop_back();
  return std::move(out_);
}

uint32_t ModelWord(bool stride, bool mtf, bool runs, unsigned ws, unsigned wr, unsigned s0,
                   unsigned r0, unsigned s1, unsigned r1) {
  return (stride ? gca::kModelStride : 0) | (mtf ? gca::kModelMtf : 0) |
         (runs ? gca::kModelRuns : 0) | (ws & 15) << 20 | (wr & 15) << 16 | (s0 & 15) << 12 |
         (r0 & 15) << 8 | (s1 & 15) << 4 | (r1 & 15);
}

std::vector<uint8_t> EncodeSymbols(const uint8_t* data, size_t n, uint32_t model) {
  const bool mtf = model & gca::kModelMtf, runs = model & gca::kModelRuns;
  const uint32_t ws = (model >> 20) & 15, wr = (model >> 16) & 15;
  const unsigned s0 = (model >> 12) & 15, r0 = (model >> 8) & 15;
  const unsigned s1 = (model >> 4) & 15, r1 = model & 15;
  std::vector<uint32_t> sym0(256, kProbabilityStart), run0(32, kProbabilityStart);
  std::vector<uint32_t> sym1(256 * 256, kProbabilityStart), run1(256 * 32, kProbabilityStart);
  uint8_t list[256];
  for (int i = 0; i < 256; ++i) list[i] = uint8_t(i);
  RangeEncoder rc;
  uint32_t x = 0;
  for (size_t i = 0; i < n;) {
    uint8_t e = data[i];
    size_t run = 1;
    if (runs)
      while (i + run < n && data[i + run] == e) ++run;
    uint32_t v = e;
    uint32_t index = 0;
    if (mtf) {
      while (list[index] != e) ++index;
      v = runs ? (index + 255) & 255 : index;
    }
    uint32_t node = 1;
    for (int b = 7; b >= 0; --b) {
      int bit = (v >> b) & 1;
      if (ws) rc.EncodeMixed(sym0[node], s0, sym1[x * 256 + node], s1, ws, bit);
      else rc.Encode(sym0[node], s0, bit);
      node = 2 * node + bit;
    }
    if (runs) {
      if (wr) rc.EncodeNumberMixed(run0.data(), r0, run1.data() + x * 32, r1, wr, uint32_t(run - 1));
      else rc.EncodeNumber(run0.data(), r0, uint32_t(run - 1));
    }
    if (mtf) {
      std::memmove(list + 1, list, index);
      list[0] = e;
    }
    x = e;
    i += run;
  }
  return rc.Finish();
}

std::vector<uint8_t> ForwardBwt(const uint8_t* s, uint32_t n, uint32_t& primary) {
  std::vector<uint8_t> out(n);
  primary = 0;
  if (n == 0) return out;
  // Prefix doubling over cyclic rotations, each round a stable counting sort.
  std::vector<uint32_t> sa(n), rank(n), next(n), tmp(n);
  std::vector<uint32_t> count(std::max<uint32_t>(n, 256) + 1);
  for (uint32_t i = 0; i < n; ++i) ++count[s[i] + 1];
  for (size_t c = 1; c < count.size(); ++c) count[c] += count[c - 1];
  for (uint32_t i = 0; i < n; ++i) sa[count[s[i]]++] = i;
  for (uint32_t i = 0; i < n; ++i) rank[i] = s[i];
  uint32_t classes = 256;
  for (uint32_t k = 1; k < n; k <<= 1) {
    for (uint32_t j = 0; j < n; ++j) tmp[j] = (sa[j] + n - (k % n)) % n;
    std::fill(count.begin(), count.begin() + classes + 1, 0);
    for (uint32_t j = 0; j < n; ++j) ++count[rank[tmp[j]] + 1];
    for (uint32_t c = 1; c <= classes; ++c) count[c] += count[c - 1];
    for (uint32_t j = 0; j < n; ++j) sa[count[rank[tmp[j]]]++] = tmp[j];
    next[sa[0]] = 0;
    for (uint32_t j = 1; j < n; ++j) {
      uint32_t a = sa[j - 1], b = sa[j];
      bool differ = rank[a] != rank[b] || rank[(a + k) % n] != rank[(b + k) % n];
      next[b] = next[a] + (differ ? 1 : 0);
    }
    rank.swap(next);
    classes = rank[sa[n - 1]] + 1;
    if (classes == n) break;
  }
  for (uint32_t j = 0; j < n; ++j) {
    out[j] = s[(sa[j] + n - 1) % n];
    if (sa[j] == 0) primary = j;
  }
  return out;
}

LzpEncoder::LzpEncoder(bool carry) : table_(gca::kLzpTableSize, -1), carry_(carry) {}

void LzpEncoder::Encode(const uint8_t* d, uint32_t m, std::vector<uint8_t>& text,
                        std::vector<uint8_t>& stream) {
  if (!carry_) std::fill(table_.begin(), table_.end(), -1);
  std::vector<uint8_t> fromThisBlock(gca::kLzpTableSize, 0);
  uint32_t literals[32], lengths[32];
  std::fill(literals, literals + 32, kProbabilityStart);
  std::fill(lengths, lengths + 32, kProbabilityStart);
  RangeEncoder rc;
  text.clear();
  uint32_t ctx = 0, k = 0, literalStart = 0;
  auto advance = [&](uint8_t b) {
    table_[ctx] = int32_t(k);
    fromThisBlock[ctx] = 1;
    ctx = ((ctx << 8) | b) & 0xFFFFu;
    ++k;
  };
  while (k < m) {
    int32_t q = table_[ctx];
    if (q >= 0 && uint32_t(q) < k) {
      uint32_t len = 0;
      while (k + len < m && d[q + len] == d[k + len]) ++len;
      if (len >= 64) {
        if (!fromThisBlock[ctx]) ++crossBlockMatches;
        rc.EncodeNumber(literals, 6, k - literalStart);
        rc.EncodeNumber(lengths, 6, len - 64);
        for (uint32_t j = 0; j < len; ++j) advance(d[k]);
        literalStart = k;
        continue;
      }
    }
    text.push_back(d[k]);
    advance(d[k]);
  }
  rc.EncodeNumber(literals, 6, k - literalStart);
  stream = rc.Finish();
}

namespace {

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  uint8_t b[4];
  plugin::Store32le(b, x);
  v.insert(v.end(), b, b + 4);
}

std::vector<uint8_t> StoredBlock(const uint8_t* data, uint32_t m) {
  std::vector<uint8_t> out = {'G', 'C', 'F', '0'};
  Put32(out, m);
  out.insert(out.end(), data, data + m);
  return out;
}

}  // namespace

std::vector<uint8_t> EncodeBlock(const uint8_t* data, uint32_t m, const BlockOptions& options,
                                 LzpEncoder& lzp) {
  if (options.kind == BlockKind::kStored) return StoredBlock(data, m);
  const bool second = options.kind == BlockKind::kGcf2;
  const uint32_t model = second ? options.model : gca::kGcf1Model;
  std::vector<int32_t> saved;
  if (lzp.carry()) saved = lzp.table();
  std::vector<uint8_t> text, stream2;
  lzp.Encode(data, m, text, stream2);
  if (second && (model & gca::kModelStride)) gca::GcaStrideStep(text.data(), uint32_t(text.size()));
  uint32_t primary = 0;
  std::vector<uint8_t> last = ForwardBwt(text.data(), uint32_t(text.size()), primary);
  std::vector<uint8_t> stream1 = EncodeSymbols(last.data(), last.size(), model);
  const size_t header = second ? 28 : 24;
  const size_t total = header + stream1.size() + stream2.size();
  const bool fits = text.size() <= gca::kTextBufferSize && total <= gca::kBlockBufferSize;
  if (!fits || (options.storeIfLarger && total >= size_t(m) + 8)) {
    // A stored block leaves the decoder's position table alone.
    if (lzp.carry()) lzp.table() = saved;
    return StoredBlock(data, m);
  }
  std::vector<uint8_t> out = {'G', 'C', 'F', uint8_t(second ? '2' : '1')};
  Put32(out, m);
  Put32(out, uint32_t(text.size()));
  Put32(out, primary);
  Put32(out, uint32_t(stream1.size()));
  Put32(out, uint32_t(stream2.size()));
  if (second) Put32(out, model);
  out.insert(out.end(), stream1.begin(), stream1.end());
  out.insert(out.end(), stream2.begin(), stream2.end());
  return out;
}

std::vector<uint8_t> EncodeBlocks(const uint8_t* data, size_t size, const BlockOptions& options,
                                  LzpEncoder& lzp, size_t blockSize) {
  std::vector<uint8_t> out;
  size_t pos = 0;
  do {
    size_t m = std::min(blockSize, size - pos);
    std::vector<uint8_t> block = EncodeBlock(data + pos, uint32_t(m), options, lzp);
    out.insert(out.end(), block.begin(), block.end());
    pos += m;
  } while (pos < size);
  return out;
}

}  // namespace gcatest
