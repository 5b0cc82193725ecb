/*
 * Builds the compressed streams that the decoder tests read back. Deflate and Implode turn the
 * input into literals and back references with Tokens, derive code lengths with HuffmanLengths and
 * codes with CanonicalCodes, then write the result through a BitWriter. Shrink takes another path:
 * a Shrinker keeps a dictionary of strings and writes their codes with the same BitWriter.
 * SampleData supplies repeatable input that mixes words, noise, far repeats and runs.
 */
#include "plugins/xzip/tests/encoders.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <unordered_map>

namespace testenc {
namespace {

// Fills each byte from its lowest bit up. Huffman codes go through PutCode, plain numbers through
// Put; mixing them up reverses the bits.
class BitWriter {
 public:
  void Put(uint32_t value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      if (count_ == 0) out_.push_back(0);
      out_.back() |= uint8_t(((value >> i) & 1) << count_);
      count_ = (count_ + 1) & 7;
    }
  }
  // A code whose first bit is its highest.
  void PutCode(uint32_t code, unsigned len) {
    for (unsigned i = len; i-- > 0;) Put((code >> i) & 1, 1);
  }
  // The unused high bits of the last byte stay zero. On a byte boundary this changes nothing, so
  // no padding byte is added.
  void Align() { count_ = 0; }
  void Byte(uint8_t b) {
    Align();
    out_.push_back(b);
  }
  Bytes& bytes() { return out_; }

 private:
  Bytes out_;
  // Bits already used in the last byte, 0 to 7; 0 means that the next bit opens a new byte.
  unsigned count_ = 0;
};

// Huffman code lengths no longer than maxLen for every symbol with a nonzero frequency.
std::vector<uint8_t> HuffmanLengths(std::vector<uint32_t> freq, unsigned maxLen) {
  const size_t n = freq.size();
  for (;;) {
    std::vector<uint8_t> lens(n, 0);
    using Item = std::pair<uint64_t, int>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
    std::vector<int> parent;
    for (size_t i = 0; i < n; ++i) {
      if (freq[i]) q.push({freq[i], int(parent.size())});
      // Pushed for unused symbols too, so that a leaf's node number equals its symbol and inner
      // nodes start at n.
      parent.push_back(-1);
    }
    // A lone symbol has no parent and would get depth 0, which means "unused", so it is given one
    // bit.
    if (q.size() == 1) {
      lens[q.top().second] = 1;
      return lens;
    }
    while (q.size() > 1) {
      Item a = q.top();
      q.pop();
      Item b = q.top();
      q.pop();
      int node = int(parent.size());
      parent.push_back(-1);
      parent[a.second] = node;
      parent[b.second] = node;
      q.push({a.first + b.first, node});
    }
    bool fits = true;
    for (size_t i = 0; i < n; ++i) {
      if (!freq[i]) continue;
      unsigned depth = 0;
      // A code's length is the number of steps from its leaf to the root, the one node whose
      // parent is still -1.
      for (int p = int(i); parent[p] >= 0; p = parent[p]) ++depth;
      lens[i] = uint8_t(depth);
      if (depth > maxLen) fits = false;
    }
    if (fits) return lens;
    // Too deep: flatten the frequencies and build again. Nonzero values never reach 0, so no
    // symbol loses its code, and repeated halving brings them all down to 1 or 2, which gives a
    // nearly balanced tree.
    for (auto& f : freq)
      if (f) f = (f >> 1) + 1;
  }
}

// Canonical codes (deflate order), first bit highest.
std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lens) {
  unsigned count[17] = {};
  for (uint8_t l : lens) ++count[l];
  // Unused symbols must not shift the first code of length 1.
  count[0] = 0;
  uint32_t next[17] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    // The first code of a length follows the last one of the length before, with a zero bit added.
    // Lengths {2, 1, 3, 3} give first codes 0, 10 and 110, so the symbols get 10, 0, 110 and 111.
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(lens.size(), 0);
  for (size_t i = 0; i < lens.size(); ++i)
    if (lens[i]) codes[i] = next[lens[i]]++;
  return codes;
}

// One step of the output: a literal byte, or a copy of `length` bytes from `distance` bytes back,
// where 1 is the byte just before.
struct Token {
  uint32_t length;  // 0: literal
  uint32_t distance;
  uint8_t literal;
};

// Greedy matching: at each position the longest candidate found wins, and the nearest one among
// equals. minMatch must be at most 4 so that the key holds all its bytes; equal keys then mean
// equal bytes, and a candidate inside the window matches at least minMatch bytes.
std::vector<Token> Tokens(const Bytes& data, size_t window, size_t minMatch, size_t maxMatch) {
  std::vector<Token> out;
  const size_t n = data.size();
  std::unordered_map<uint32_t, std::vector<size_t>> heads;
  auto key = [&](size_t i) {
    uint32_t k = 0;
    for (size_t j = 0; j < minMatch; ++j) k = k << 8 | data[i + j];
    return k;
  };
  size_t i = 0;
  while (i < n) {
    size_t bestLen = 0, bestDist = 0;
    if (i + minMatch <= n) {
      auto& chain = heads[key(i)];
      int tries = 0;
      // Positions were added in rising order, so this goes from the nearest back, and the first
      // one outside the window ends the search. The limit of 48 tries bounds the work on
      // repetitive data. A match may run past i into its own output, which is how a run becomes a
      // copy at distance 1.
      for (size_t k = chain.size(); k-- > 0 && tries < 48; ++tries) {
        size_t j = chain[k];
        if (i - j > window) break;
        size_t len = 0;
        while (i + len < n && len < maxMatch && data[j + len] == data[i + len]) ++len;
        if (len > bestLen) {
          bestLen = len;
          bestDist = i - j;
        }
      }
    }
    size_t step = 1;
    if (bestLen >= minMatch) {
      out.push_back(Token{uint32_t(bestLen), uint32_t(bestDist), 0});
      step = bestLen;
    } else {
      out.push_back(Token{0, 0, data[i]});
    }
    // Positions inside a match are indexed too, so later matches can start there.
    for (size_t s = 0; s < step; ++s, ++i)
      if (i + minMatch <= n) heads[key(i)].push_back(i);
  }
  return out;
}

// ---- deflate -----------------------------------------------------------------------

const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The last two entries come into use only for distances above 32768, which need the 65536-byte
// window.
const uint32_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
const uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

struct Coded {
  unsigned symbol, extraBits;
  uint32_t extra;
};

// For length 20 the loop stops at base 19, giving symbol 269 and extra value 1 in 2 bits. Length
// 258 must be handled before the loop, which would otherwise code it as symbol 284 with extra 31.
// With d64, symbol 285 carries len - 3 in 16 bits, so 65538 is the longest length that fits.
Coded LengthCode(uint32_t len, bool d64) {
  if (d64 && len >= 258) return {285, 16, len - 3};
  if (!d64 && len == 258) return {285, 0, 0};
  for (int s = 27; s >= 0; --s)
    if (len >= kLengthBase[s]) return {unsigned(257 + s), kLengthExtra[s], len - kLengthBase[s]};
  return {0, 0, 0};
}

// Distance 40000 gives symbol 30 with 40000 - 32769 = 7231 in 14 extra bits.
Coded DistCode(uint32_t dist) {
  for (int s = 31; s >= 0; --s)
    if (dist >= kDistBase[s]) return {unsigned(s), kDistExtra[s], dist - kDistBase[s]};
  return {0, 0, 0};
}

// Writes one complete block: header, code lengths if dynamic, tokens, end symbol. The tokens must
// have been made with limits that suit d64.
void HuffmanBlock(BitWriter& w, const std::vector<Token>& toks, bool last, bool dynamic, bool d64) {
  // The fixed code needs all 288 lengths although the last two symbols are never sent: without
  // them the 9-bit codes would no longer start at 400.
  std::vector<uint8_t> llens(288), dlens(32);
  if (!dynamic) {
    std::fill(llens.begin(), llens.begin() + 144, 8);
    std::fill(llens.begin() + 144, llens.begin() + 256, 9);
    std::fill(llens.begin() + 256, llens.begin() + 280, 7);
    std::fill(llens.begin() + 280, llens.end(), 8);
    std::fill(dlens.begin(), dlens.end(), 5);
    w.Put(last, 1);
    w.Put(1, 2);
  } else {
    std::vector<uint32_t> lf(286, 0), df(32, 0);
    for (const Token& t : toks) {
      if (!t.length) {
        ++lf[t.literal];
        continue;
      }
      ++lf[LengthCode(t.length, d64).symbol];
      ++df[DistCode(t.distance).symbol];
    }
    // The end-of-block symbol is written once per block and appears in no token, so it has to be
    // counted here.
    lf[256] = 1;
    // Two distance codes at least, so the set is a proper code.
    if (df[0] == 0) df[0] = 1;
    if (df[1] == 0) df[1] = 1;
    llens = HuffmanLengths(lf, 15);
    unsigned ndist = d64 ? 32 : 30;
    // Plain deflate drops the last two distance symbols; its 32768-byte window never produces
    // them.
    df.resize(ndist);
    dlens = HuffmanLengths(df, 15);
    std::vector<uint8_t> all(llens);
    all.insert(all.end(), dlens.begin(), dlens.end());
    std::vector<uint32_t> cf(19, 0);
    // Each length is sent as itself, without the repeat symbols 16 to 18, whose counts therefore
    // stay zero.
    for (uint8_t l : all) ++cf[l];
    // These lengths are written in 3-bit fields, hence the limit of 7.
    std::vector<uint8_t> clens = HuffmanLengths(cf, 7);
    std::vector<uint32_t> ccodes = CanonicalCodes(clens);
    static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    w.Put(last, 1);
    w.Put(2, 2);
    // The counts are sent less their minimum, and always for the full tables, so trailing zero
    // lengths are written out as well.
    w.Put(286 - 257, 5);
    w.Put(ndist - 1, 5);
    w.Put(19 - 4, 4);
    for (unsigned i = 0; i < 19; ++i) w.Put(clens[kOrder[i]], 3);
    for (uint8_t l : all) w.PutCode(ccodes[l], clens[l]);
    llens.resize(288, 0);
    dlens.resize(32, 0);
  }
  std::vector<uint32_t> lcodes = CanonicalCodes(llens), dcodes = CanonicalCodes(dlens);
  for (const Token& t : toks) {
    if (!t.length) {
      w.PutCode(lcodes[t.literal], llens[t.literal]);
      continue;
    }
    Coded l = LengthCode(t.length, d64);
    w.PutCode(lcodes[l.symbol], llens[l.symbol]);
    w.Put(l.extra, l.extraBits);
    Coded d = DistCode(t.distance);
    w.PutCode(dcodes[d.symbol], dlens[d.symbol]);
    w.Put(d.extra, d.extraBits);
  }
  w.PutCode(lcodes[256], llens[256]);
}

// ---- shrink ------------------------------------------------------------------------

class Shrinker {
 public:
  // Runs once per object: bits_, size_ and dict_ are not reset. `w` is the code of the longest
  // known string that ends at the current byte. When w plus the next byte is unknown, w is sent,
  // the longer string gets the lowest free code, and matching restarts from that byte.
  Bytes Run(const Bytes& data, unsigned clearEvery) {
    for (int i = 0; i < 8192; ++i) {
      parent_[i] = -1;
      // Codes 0 to 255 stand for the single bytes. 256 introduces a control code and is never
      // given to a string, which is why free codes are sought from 257.
      used_[i] = i < 256;
    }
    if (data.empty()) return {};
    int w = data[0];
    unsigned sinceClear = 0;
    for (size_t i = 1; i < data.size(); ++i) {
      uint8_t c = data[i];
      auto it = dict_.find(Key(w, c));
      if (it != dict_.end()) {
        w = it->second;
        continue;
      }
      Emit(w);
      ++sinceClear;
      bool full = NextFree(257) >= 8192;
      // If clearing is not possible now, it is tried again after the next code; a string that
      // finds the table full in the meantime is not added.
      if ((full || (clearEvery && sinceClear >= clearEvery)) && ClearIsSafe(w)) {
        Put(256);
        Put(2);
        Clear();
        sinceClear = 0;
      }
      int code = NextFree(257);
      if (code < 8192) {
        parent_[code] = w;
        used_[code] = true;
        dict_[Key(w, c)] = code;
      }
      w = c;
    }
    Emit(w);
    return bits_.bytes();
  }

 private:
  static uint32_t Key(int parent, uint8_t c) { return uint32_t(parent) << 8 | c; }
  void Put(unsigned v) { bits_.Put(v, size_); }
  void Emit(int code) {
    // Each step is announced at the old width. Code 512 does not fit 9 bits, so 256 and 1 go out
    // in 9 bits and then 512 in 10. The highest code, 8191, needs 13 bits, and the width never
    // shrinks again.
    while (code >= (1 << size_)) {
      Put(256);
      Put(1);
      ++size_;
    }
    Put(unsigned(code));
  }
  int NextFree(int from) const {
    while (from < 8192 && used_[from]) ++from;
    return from;
  }
  // Marks the strings that no string in use extends. Parents below 257 are skipped because single
  // bytes are never freed.
  std::vector<bool> Leaves() const {
    std::vector<bool> isParent(8192, false), leaf(8192, false);
    for (int i = 257; i < 8192; ++i)
      if (used_[i] && parent_[i] >= 257) isParent[parent_[i]] = true;
    for (int i = 257; i < 8192; ++i) leaf[i] = used_[i] && !isParent[i];
    return leaf;
  }
  // The string about to be added hangs below `w`; clearing must not hand out w's own
  // code for it.
  bool ClearIsSafe(int w) const {
    // Looks for the lowest code that would be free after a clear. If w is 257 and a leaf, the new
    // string would get code 257 with parent 257 and so point to itself.
    std::vector<bool> leaf = Leaves();
    for (int i = 257; i < 8192; ++i)
      if (!used_[i] || leaf[i]) return i != w;
    return true;
  }
  void Clear() {
    // Taken once before anything is freed: removing a leaf can turn its parent into a leaf, and
    // that one has to stay until the next clear.
    std::vector<bool> leaf = Leaves();
    for (auto it = dict_.begin(); it != dict_.end();) {
      if (leaf[it->second]) {
        used_[it->second] = false;
        it = dict_.erase(it);
      } else {
        ++it;
      }
    }
  }

  BitWriter bits_;
  unsigned size_ = 9;
  int parent_[8192];
  bool used_[8192];
  std::unordered_map<uint32_t, int> dict_;
};

}  // namespace

// With clearEvery 0 the dictionary is cleared only when full; otherwise also after that many
// codes. Empty input gives an empty stream.
Bytes Shrink(const Bytes& data, unsigned clearEvery) {
  auto s = std::make_unique<Shrinker>();
  return s->Run(data, clearEvery);
}

Bytes Implode(const Bytes& data, uint16_t flags) {
  const bool big = flags & 2, litTree = flags & 4;
  const unsigned lowBits = big ? 7 : 6;
  const size_t minMatch = litTree ? 3 : 2;
  const size_t window = big ? 8192 : 4096;
  // The longest match is the minimum, plus 63 from the length symbol, plus 255 from the extra
  // byte.
  std::vector<Token> toks = Tokens(data, window, minMatch, minMatch + 63 + 255);

  // Starting at 1 gives every symbol a code. The tree format stores length - 1, so it cannot
  // express an unused symbol.
  std::vector<uint32_t> lf(256, 1), nf(64, 1), df(64, 1);
  for (const Token& t : toks) {
    if (!t.length) {
      ++lf[t.literal];
      continue;
    }
    ++nf[std::min<uint32_t>(t.length - uint32_t(minMatch), 63)];
    ++df[(t.distance - 1) >> lowBits];
  }
  BitWriter w;
  // A tree as runs of equal bit lengths; its codes are the canonical ones inverted,
  // which is what the Shannon-Fano assignment gives for a complete set of lengths.
  auto tree = [&](const std::vector<uint32_t>& freq) {
    std::vector<uint8_t> lens = HuffmanLengths(freq, 16);
    std::vector<uint8_t> runs;
    for (size_t i = 0; i < lens.size();) {
      size_t j = i;
      while (j < lens.size() && j - i < 16 && lens[j] == lens[i]) ++j;
      // High half: run length - 1; low half: bit length - 1. 64 lengths of 6 bits become four
      // bytes 0xF5, after a count byte of 3.
      runs.push_back(uint8_t((j - i - 1) << 4 | (lens[i] - 1)));
      i = j;
    }
    w.Put(uint32_t(runs.size() - 1), 8);
    for (uint8_t r : runs) w.Put(r, 8);
    std::vector<uint32_t> codes = CanonicalCodes(lens);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = ~codes[i] & ((1u << lens[i]) - 1);
    return std::make_pair(lens, codes);
  };
  std::pair<std::vector<uint8_t>, std::vector<uint32_t>> lit;
  // Each call also writes its tree, so the order literal, length, distance is the order in the
  // stream.
  if (litTree) lit = tree(lf);
  auto len = tree(nf);
  auto dist = tree(df);
  for (const Token& t : toks) {
    if (!t.length) {
      w.Put(1, 1);
      if (litTree)
        w.PutCode(lit.second[t.literal], lit.first[t.literal]);
      else
        w.Put(t.literal, 8);
      continue;
    }
    w.Put(0, 1);
    uint32_t d = t.distance - 1;
    // With 6 low bits, distance 200 is stored as 199: low bits 7, then the code of symbol 3.
    w.Put(d & ((1u << lowBits) - 1), lowBits);
    unsigned hi = d >> lowBits;
    w.PutCode(dist.second[hi], dist.first[hi]);
    uint32_t l = t.length - uint32_t(minMatch);
    unsigned sym = std::min<uint32_t>(l, 63);
    w.PutCode(len.second[sym], len.first[sym]);
    // Symbol 63 is always followed by the byte, even for an excess of 0. With a minimum of 2,
    // length 100 gives symbol 63 and then 35.
    if (sym == 63) w.Put(l - 63, 8);
  }
  return w.bytes();
}

// blockSize must be above zero for pos to advance. Empty input still yields one final block,
// because both loops run at least once.
Bytes Deflate(const Bytes& data, BlockKind kind, bool deflate64, size_t blockSize) {
  BitWriter w;
  size_t pos = 0;
  do {
    size_t n = std::min(blockSize, data.size() - pos);
    bool last = pos + n == data.size();
    if (kind == BlockKind::kStored) {
      size_t done = 0;
      do {
        // The length field has 16 bits, so a larger block is split, and only its last piece may
        // carry the final flag.
        size_t k = std::min<size_t>(n - done, 65535);
        bool lastPiece = last && done + k == n;
        w.Put(lastPiece, 1);
        w.Put(0, 2);
        w.Align();
        w.Byte(uint8_t(k));
        w.Byte(uint8_t(k >> 8));
        // The length is followed by its complement, low byte first: 5 becomes 05 00 FA FF.
        w.Byte(uint8_t(~k));
        w.Byte(uint8_t(~k >> 8));
        for (size_t i = 0; i < k; ++i) w.Byte(data[pos + done + i]);
        done += k;
      } while (done < n);
    } else {
      // Matches may reach back into earlier blocks: tokenize from the start and keep
      // this block's share.
      Bytes upto(data.begin(), data.begin() + long(pos + n));
      // Each block searches the whole prefix again, so the work grows quickly with the number of
      // blocks.
      std::vector<Token> all = Tokens(upto, deflate64 ? 65536 : 32768, 3, deflate64 ? 65538 : 258);
      std::vector<Token> mine;
      size_t at = 0;
      for (const Token& t : all) {
        size_t len = t.length ? t.length : 1;
        if (at >= pos) mine.push_back(t);
        else if (at + len > pos) {  // a match across the boundary: split into literals
          for (size_t k = pos; k < at + len; ++k) mine.push_back(Token{0, 0, upto[k]});
        }
        at += len;
      }
      HuffmanBlock(w, mine, last, kind == BlockKind::kDynamic, deflate64);
    }
    pos += n;
  } while (pos < data.size());
  return w.bytes();
}

Bytes SampleData(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"scan ", "virus ", "mail ", "archive ", "the ", "of ",
                                       "header ", "zip ", "\n", "tar ", "0123456789 ", "deflate "};
  uint32_t s = seed * 2654435761u + 1;
  auto next = [&] {
    s = s * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat after short periods, so they are dropped.
    return s >> 8;
  };
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    uint32_t r = next() % 100;
    if (r < 60) {
      const char* w = kWords[next() % 12];
      out.insert(out.end(), w, w + std::strlen(w));
    } else if (r < 75) {
      for (int i = 0, n = int(next() % 40); i < n; ++i) out.push_back(uint8_t(next()));
    } else if (r < 85 && out.size() > 1000) {
      // A long repeat from far back.
      size_t from = next() % out.size();
      // Capped so that the source lies within the bytes present before the copy. Indexing is
      // needed since push_back may move the buffer.
      size_t n = std::min<size_t>(next() % 3000, out.size() - from);
      for (size_t i = 0; i < n; ++i) out.push_back(out[from + i]);
    } else {
      out.insert(out.end(), next() % 300, uint8_t(next()));
    }
  }
  // The last piece may have gone past the requested size.
  out.resize(size);
  return out;
}

}  // namespace testenc
