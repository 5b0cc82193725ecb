#include "plugins/xlha/tests/lzh_writer.h"

#include <algorithm>
#include <cstring>
#include <queue>

#include "platform/fs.h"
#include "plugins/common/crc.h"

namespace lzhtest {

const char* MethodName(Method m) {
  switch (m) {
    case Method::kLh0: return "-lh0-";
    case Method::kLh1: return "-lh1-";
    case Method::kLh4: return "-lh4-";
    case Method::kLh5: return "-lh5-";
    case Method::kLh6: return "-lh6-";
    case Method::kLh7: return "-lh7-";
    case Method::kLzs: return "-lzs-";
    case Method::kLz5: return "-lz5-";
  }
  return "-lh0-";
}

uint16_t Crc16(const Bytes& data) { return plugin::Crc16(0, data.data(), data.size()); }

namespace {

class BitWriter {
 public:
  void Put(unsigned n, uint32_t v) {
    for (unsigned i = n; i-- > 0;) PutBit((v >> i) & 1);
  }
  void PutBit(unsigned b) {
    cur_ = uint8_t((cur_ << 1) | b);
    if (++cnt_ == 8) {
      out.push_back(cur_);
      cur_ = 0;
      cnt_ = 0;
    }
  }
  Bytes Finish() {
    while (cnt_ != 0) PutBit(0);
    return out;
  }
  Bytes out;

 private:
  uint8_t cur_ = 0;
  unsigned cnt_ = 0;
};

// Greedy LZ77 over `prefix` + data with hash chains; tokens cover the data only.
std::vector<Token> Match(const Bytes& prefix, const Bytes& data, size_t window, size_t minMatch,
                         size_t maxMatch) {
  Bytes all(prefix);
  all.insert(all.end(), data.begin(), data.end());
  const size_t start = prefix.size();
  const size_t kHashSize = 1 << 16;
  std::vector<int64_t> head(kHashSize, -1), prev(all.size(), -1);
  auto hash = [&](size_t i) {
    return ((all[i] << 10) ^ (all[i + 1] << 5) ^ all[i + 2]) & (kHashSize - 1);
  };
  auto insert = [&](size_t i) {
    if (i + 2 >= all.size()) return;
    size_t h = hash(i);
    prev[i] = head[h];
    head[h] = int64_t(i);
  };
  for (size_t i = 0; i < start; ++i) insert(i);
  std::vector<Token> out;
  size_t i = start;
  while (i < all.size()) {
    size_t bestLen = 0, bestDist = 0;
    if (i + 2 < all.size()) {
      int64_t cand = head[hash(i)];
      int chain = 64;
      size_t limit = std::min(maxMatch, all.size() - i);
      while (cand >= 0 && chain-- > 0) {
        size_t dist = i - size_t(cand);
        if (dist > window) break;
        size_t len = 0;
        while (len < limit && all[size_t(cand) + len] == all[i + len]) ++len;
        if (len > bestLen) {
          bestLen = len;
          bestDist = dist;
          if (len == limit) break;
        }
        cand = prev[size_t(cand)];
      }
    }
    if (bestLen >= minMatch) {
      out.push_back({uint16_t(bestLen), uint32_t(bestDist), 0});
      for (size_t k = 0; k < bestLen; ++k) insert(i + k);
      i += bestLen;
    } else {
      out.push_back({0, 0, all[i]});
      insert(i);
      ++i;
    }
  }
  return out;
}

// Huffman code lengths no longer than `limit` (frequencies are flattened until they fit).
std::vector<uint8_t> CodeLengths(std::vector<uint32_t> freq, unsigned limit) {
  size_t n = freq.size();
  std::vector<uint8_t> lengths(n, 0);
  for (;;) {
    struct Node {
      uint64_t f;
      int index;
    };
    auto cmp = [](const Node& a, const Node& b) { return a.f > b.f || (a.f == b.f && a.index > b.index); };
    std::priority_queue<Node, std::vector<Node>, decltype(cmp)> q(cmp);
    std::vector<int> parent;
    for (size_t i = 0; i < n; ++i) {
      if (freq[i]) q.push({freq[i], int(i)});
    }
    parent.assign(n, -1);
    if (q.size() < 2) return lengths;  // callers treat 0 or 1 symbols apart
    while (q.size() > 1) {
      Node a = q.top();
      q.pop();
      Node b = q.top();
      q.pop();
      int id = int(parent.size());
      parent.push_back(-1);
      parent[size_t(a.index)] = id;
      parent[size_t(b.index)] = id;
      q.push({a.f + b.f, id});
    }
    unsigned maxLen = 0;
    for (size_t i = 0; i < n; ++i) {
      if (!freq[i]) {
        lengths[i] = 0;
        continue;
      }
      unsigned d = 0;
      for (int k = int(i); parent[size_t(k)] >= 0; k = parent[size_t(k)]) ++d;
      lengths[i] = uint8_t(d);
      maxLen = std::max(maxLen, d);
    }
    if (maxLen <= limit) return lengths;
    for (auto& f : freq)
      if (f) f = (f + 1) / 2;
  }
}

std::vector<uint32_t> CanonicalCodes(const std::vector<uint8_t>& lengths) {
  std::vector<uint32_t> codes(lengths.size(), 0);
  uint32_t code = 0;
  for (unsigned len = 1; len <= 16; ++len) {
    for (size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == len) codes[s] = code++;
    }
    code <<= 1;
  }
  return codes;
}

int Single(const std::vector<uint32_t>& freq) {
  int found = -1;
  for (size_t i = 0; i < freq.size(); ++i) {
    if (!freq[i]) continue;
    if (found >= 0) return -2;
    found = int(i);
  }
  return found;
}

void WriteShortLengths(BitWriter& w, const std::vector<uint8_t>& len, unsigned countBits, int special) {
  size_t n = len.size();
  while (n > 0 && len[n - 1] == 0) --n;
  w.Put(countBits, uint32_t(n));
  size_t i = 0;
  while (i < n) {
    unsigned k = len[i++];
    if (k <= 6) w.Put(3, k);
    else w.Put(k - 3, (1u << (k - 3)) - 2);
    if (int(i) == special) {
      while (i < 6 && len[i] == 0) ++i;
      w.Put(2, uint32_t((i - 3) & 3));
    }
  }
}

unsigned BitLength(uint32_t v) {
  unsigned n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

Bytes CompressStatic(const Bytes& data, size_t window, unsigned positionCodes, unsigned positionBits,
                     bool useInitial, size_t blockSize) {
  Bytes prefix(useInitial ? window : 0, ' ');
  std::vector<Token> tokens = Match(prefix, data, window, 3, 256);
  BitWriter w;
  for (size_t b = 0; b < tokens.size(); b += blockSize) {
    size_t e = std::min(tokens.size(), b + blockSize);
    std::vector<uint32_t> cFreq(510, 0), pFreq(positionCodes, 0);
    for (size_t i = b; i < e; ++i) {
      const Token& t = tokens[i];
      if (t.length == 0) {
        ++cFreq[t.literal];
      } else {
        ++cFreq[t.length + 253];
        ++pFreq[BitLength(t.distance - 1)];
      }
    }
    w.Put(16, uint32_t(e - b));
    int cSingle = Single(cFreq);
    std::vector<uint8_t> cLen = CodeLengths(cFreq, 16);
    std::vector<uint32_t> cCode = CanonicalCodes(cLen);
    if (cSingle >= 0) {
      w.Put(5, 0);
      w.Put(5, 0);
      w.Put(9, 0);
      w.Put(9, uint32_t(cSingle));
    } else {
      size_t n = cLen.size();
      while (n > 0 && cLen[n - 1] == 0) --n;
      // The code-length code: lengths 1-16 as symbols 3-18, zero runs as 0, 1 and 2.
      struct Item {
        int symbol;
        int extraBits;
        uint32_t extra;
      };
      std::vector<Item> items;
      for (size_t i = 0; i < n;) {
        unsigned k = cLen[i++];
        if (k != 0) {
          items.push_back({int(k) + 2, 0, 0});
          continue;
        }
        unsigned count = 1;
        while (i < n && cLen[i] == 0) {
          ++i;
          ++count;
        }
        if (count <= 2) {
          for (unsigned c = 0; c < count; ++c) items.push_back({0, 0, 0});
        } else if (count <= 18) {
          items.push_back({1, 4, count - 3});
        } else if (count == 19) {
          items.push_back({0, 0, 0});
          items.push_back({1, 4, 15});
        } else {
          items.push_back({2, 9, count - 20});
        }
      }
      std::vector<uint32_t> tFreq(19, 0);
      for (const Item& it : items) ++tFreq[size_t(it.symbol)];
      int tSingle = Single(tFreq);
      std::vector<uint8_t> tLen = CodeLengths(tFreq, 16);
      std::vector<uint32_t> tCode = CanonicalCodes(tLen);
      if (tSingle >= 0) {
        w.Put(5, 0);
        w.Put(5, uint32_t(tSingle));
      } else {
        WriteShortLengths(w, tLen, 5, 3);
      }
      w.Put(9, uint32_t(n));
      for (const Item& it : items) {
        if (tSingle < 0) w.Put(tLen[size_t(it.symbol)], tCode[size_t(it.symbol)]);
        if (it.extraBits) w.Put(unsigned(it.extraBits), it.extra);
      }
    }
    int pSingle = Single(pFreq);
    std::vector<uint8_t> pLen = CodeLengths(pFreq, 16);
    std::vector<uint32_t> pCode = CanonicalCodes(pLen);
    if (pSingle != -2) {
      w.Put(positionBits, 0);
      w.Put(positionBits, uint32_t(pSingle < 0 ? 0 : pSingle));
    } else {
      WriteShortLengths(w, pLen, positionBits, -1);
    }
    for (size_t i = b; i < e; ++i) {
      const Token& t = tokens[i];
      unsigned c = t.length == 0 ? t.literal : t.length + 253u;
      if (cSingle < 0) w.Put(cLen[c], cCode[c]);
      if (t.length == 0) continue;
      uint32_t d = t.distance - 1;
      unsigned p = BitLength(d);
      if (pSingle == -2) w.Put(pLen[p], pCode[p]);
      if (p > 1) w.Put(p - 1, d - (1u << (p - 1)));
    }
  }
  return w.Finish();
}

// The adaptive code of -lh1-, the same tree updates the decoder makes.
class AdaptiveEncoder {
 public:
  static constexpr int kSymbols = 314, kNodes = 2 * kSymbols - 1, kRoot = kNodes - 1;
  AdaptiveEncoder() {
    for (int i = 0; i < kSymbols; ++i) {
      freq_[i] = 1;
      son_[i] = i + kNodes;
      parent_[i + kNodes] = i;
    }
    for (int i = 0, j = kSymbols; j <= kRoot; i += 2, ++j) {
      freq_[j] = freq_[i] + freq_[i + 1];
      son_[j] = i;
      parent_[i] = parent_[i + 1] = j;
    }
    freq_[kNodes] = 0xFFFF;
    parent_[kRoot] = 0;
  }
  void Encode(BitWriter& w, int c) {
    std::vector<int> bits;
    for (int k = parent_[c + kNodes]; k != kRoot; k = parent_[k]) bits.push_back(k & 1);
    for (size_t i = bits.size(); i-- > 0;) w.PutBit(unsigned(bits[i]));
    Update(c);
  }

 private:
  void Rebuild() {
    int j = 0;
    for (int i = 0; i < kNodes; ++i) {
      if (son_[i] >= kNodes) {
        freq_[j] = (freq_[i] + 1) / 2;
        son_[j] = son_[i];
        ++j;
      }
    }
    for (int i = 0, n = kSymbols; n < kNodes; i += 2, ++n) {
      unsigned f = freq_[i] + freq_[i + 1];
      int k = n - 1;
      while (f < freq_[k]) --k;
      ++k;
      for (int m = n; m > k; --m) {
        freq_[m] = freq_[m - 1];
        son_[m] = son_[m - 1];
      }
      freq_[k] = f;
      son_[k] = i;
    }
    for (int i = 0; i < kNodes; ++i) {
      int k = son_[i];
      parent_[k] = i;
      if (k < kNodes) parent_[k + 1] = i;
    }
  }
  void Update(int c0) {
    if (freq_[kRoot] == 0x8000) Rebuild();
    int c = parent_[c0 + kNodes];
    do {
      unsigned k = ++freq_[c];
      int l = c + 1;
      if (k > freq_[l]) {
        while (k > freq_[++l]) {
        }
        --l;
        freq_[c] = freq_[l];
        freq_[l] = k;
        int i = son_[c];
        parent_[i] = l;
        if (i < kNodes) parent_[i + 1] = l;
        int j = son_[l];
        son_[l] = i;
        parent_[j] = c;
        if (j < kNodes) parent_[j + 1] = c;
        son_[c] = j;
        c = l;
      }
    } while ((c = parent_[c]) != 0);
  }
  unsigned freq_[kNodes + 1];
  int parent_[kNodes + kSymbols];
  int son_[kNodes];
};

Bytes CompressLh1(const Bytes& data, bool useInitial) {
  Bytes prefix(useInitial ? 4096 : 0, ' ');
  std::vector<Token> tokens = Match(prefix, data, 4096, 3, 60);
  // Fixed code of the upper 6 position bits.
  std::vector<uint8_t> pLen(64);
  for (int s = 0; s < 64; ++s) pLen[size_t(s)] = s < 1 ? 3 : s < 4 ? 4 : s < 12 ? 5 : s < 24 ? 6 : s < 48 ? 7 : 8;
  std::vector<uint32_t> pCode = CanonicalCodes(pLen);
  AdaptiveEncoder code;
  BitWriter w;
  for (const Token& t : tokens) {
    if (t.length == 0) {
      code.Encode(w, t.literal);
      continue;
    }
    code.Encode(w, t.length + 253);
    uint32_t d = t.distance - 1;
    w.Put(pLen[d >> 6], pCode[d >> 6]);
    w.Put(6, d & 63);
  }
  return w.Finish();
}

Bytes LarcRing() {
  Bytes ring;
  for (int v = 0; v < 256; ++v)
    for (int k = 0; k < 13; ++k) ring.push_back(uint8_t(v));
  for (int v = 0; v < 256; ++v) ring.push_back(uint8_t(v));
  for (int v = 255; v >= 0; --v) ring.push_back(uint8_t(v));
  for (int k = 0; k < 128; ++k) ring.push_back(0);
  while (ring.size() < 4096) ring.push_back(' ');
  return ring;
}

Bytes CompressLarc(const Bytes& data, bool lz5, bool useInitial) {
  const size_t ringSize = lz5 ? 4096 : 2048;
  const size_t maxMatch = lz5 ? 18 : 17;
  const size_t first = ringSize - maxMatch;
  Bytes prefix;
  if (useInitial) {
    Bytes ring = lz5 ? LarcRing() : Bytes(ringSize, ' ');
    // History in write order: the ring read from the first write position on. Matches
    // stay within ringSize - maxMatch, clear of the slots the first bytes overwrite.
    for (size_t k = 0; k < ringSize; ++k) prefix.push_back(ring[(first + k) % ringSize]);
  }
  std::vector<Token> tokens =
      Match(prefix, data, ringSize - maxMatch, lz5 ? 3 : 2, maxMatch);
  BitWriter bits;
  Bytes out;
  Bytes group;
  unsigned flags = 0, count = 0;
  size_t written = 0;
  auto ringPos = [&](const Token& t) { return (first + written - t.distance) & (ringSize - 1); };
  for (const Token& t : tokens) {
    if (lz5) {
      if (t.length == 0) {
        flags |= 1u << count;
        group.push_back(t.literal);
      } else {
        size_t p = ringPos(t);
        group.push_back(uint8_t(p & 0xFF));
        group.push_back(uint8_t(((p >> 4) & 0xF0) | (t.length - 3)));
      }
      if (++count == 8) {
        out.push_back(uint8_t(flags));
        out.insert(out.end(), group.begin(), group.end());
        group.clear();
        flags = count = 0;
      }
    } else if (t.length == 0) {
      bits.PutBit(1);
      bits.Put(8, t.literal);
    } else {
      bits.PutBit(0);
      bits.Put(11, uint32_t(ringPos(t)));
      bits.Put(4, t.length - 2u);
    }
    written += t.length == 0 ? 1 : t.length;
  }
  if (!lz5) return bits.Finish();
  if (count) {
    out.push_back(uint8_t(flags));
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void PutExtended(Bytes& b, uint8_t type, const Bytes& payload) {
  Put16(b, uint32_t(payload.size() + 3));
  b.push_back(type);
  b.insert(b.end(), payload.begin(), payload.end());
}

Bytes FolderPayload(const std::string& folder) {
  Bytes p;
  for (char c : folder) p.push_back(c == '/' ? 0xFF : uint8_t(c));
  if (!p.empty() && p.back() != 0xFF) p.push_back(0xFF);
  return p;
}

}  // namespace

std::vector<Token> LzTokens(const Bytes& data, size_t window, size_t minMatch, size_t maxMatch) {
  return Match(Bytes(), data, window, minMatch, maxMatch);
}

Bytes CompressLzHuf(const Bytes& data, size_t window, unsigned positionCodes,
                    unsigned positionBits, size_t blockSize) {
  return CompressStatic(data, window, positionCodes, positionBits, false, blockSize);
}

Bytes Compress(Method method, const Bytes& data, bool useInitialWindow, size_t blockSize) {
  switch (method) {
    case Method::kLh0: return data;
    case Method::kLh1: return CompressLh1(data, useInitialWindow);
    case Method::kLh4: return CompressStatic(data, 4096, 14, 4, useInitialWindow, blockSize);
    case Method::kLh5: return CompressStatic(data, 8192, 14, 4, useInitialWindow, blockSize);
    case Method::kLh6: return CompressStatic(data, 32768, 16, 5, useInitialWindow, blockSize);
    case Method::kLh7: return CompressStatic(data, 65536, 17, 5, useInitialWindow, blockSize);
    case Method::kLzs: return CompressLarc(data, false, useInitialWindow);
    case Method::kLz5: return CompressLarc(data, true, useInitialWindow);
  }
  return data;
}

Bytes Entry(const Member& m) {
  Bytes packed = m.methodName.empty() ? Compress(m.method, m.data) : m.packed;
  std::string method = m.methodName.empty() ? MethodName(m.method) : m.methodName;
  uint16_t crc = m.crcOverride ? *m.crcOverride : Crc16(m.data);
  uint32_t dosTime = platform::UnixToDosDateTime(m.unixTime);
  Bytes h;
  if (m.level == 0 || m.level == 1) {
    Bytes ext;
    if (m.level == 1) {
      if (!m.folder.empty()) PutExtended(ext, 0x02, FolderPayload(m.folder));
      if (m.unixMode && m.os == 'U') {
        Bytes mode;
        Put16(mode, *m.unixMode);
        PutExtended(ext, 0x50, mode);
      }
      Put16(ext, 0);  // end of the extended headers
    }
    h.push_back(0);
    h.push_back(0);
    h.insert(h.end(), method.begin(), method.end());
    Put32(h, uint32_t(packed.size() + (m.level == 1 ? ext.size() - 2 : 0)));
    Put32(h, uint32_t(m.data.size()));
    Put32(h, dosTime);
    h.push_back(m.attribute);
    h.push_back(uint8_t(m.level));
    h.push_back(uint8_t(m.name.size()));
    h.insert(h.end(), m.name.begin(), m.name.end());
    if (m.level == 1 || m.withCrc) Put16(h, crc);
    if (m.level == 0 && m.withCrc) {
      h.push_back(m.os);
      if (m.os == 'U') {
        h.push_back(0);
        Put32(h, m.unixTime);
        Put16(h, m.unixMode ? *m.unixMode : 0x81A4);
        Put16(h, 1000);
        Put16(h, 1000);
      }
    }
    if (m.level == 1) {
      h.push_back(m.os);
      // The first extended size ends the base header; the rest follow it.
      h.insert(h.end(), ext.begin(), ext.begin() + 2);
    }
    h[0] = uint8_t(h.size() - 2);
    uint8_t sum = 0;
    for (size_t i = 2; i < h.size(); ++i) sum = uint8_t(sum + h[i]);
    h[1] = uint8_t(m.wrongChecksum ? sum + 1 : sum);
    if (m.level == 1) h.insert(h.end(), ext.begin() + 2, ext.end());
  } else {
    Put16(h, 0);
    h.insert(h.end(), method.begin(), method.end());
    Put32(h, uint32_t(packed.size()));
    Put32(h, uint32_t(m.data.size()));
    Put32(h, m.unixTime);
    h.push_back(m.attribute);
    h.push_back(2);
    Put16(h, crc);
    h.push_back(m.os);
    size_t crcAt = h.size() + 3;  // header CRC data, filled in below
    PutExtended(h, 0x00, Bytes{0, 0});
    PutExtended(h, 0x01, Bytes(m.name.begin(), m.name.end()));
    if (!m.folder.empty()) PutExtended(h, 0x02, FolderPayload(m.folder));
    if (m.unixMode && m.os == 'U') {
      Bytes mode;
      Put16(mode, *m.unixMode);
      PutExtended(h, 0x50, mode);
    }
    Put16(h, 0);
    // A total size whose low byte is 0 would read as the end mark.
    if ((h.size() & 0xFF) == 0) h.push_back(0);
    h[0] = uint8_t(h.size());
    h[1] = uint8_t(h.size() >> 8);
    uint16_t hc = Crc16(h);
    h[crcAt] = uint8_t(hc);
    h[crcAt + 1] = uint8_t(hc >> 8);
  }
  h.insert(h.end(), packed.begin(), packed.end());
  return h;
}

Bytes Archive(const std::vector<Member>& members) {
  Bytes out;
  for (const Member& m : members) {
    Bytes e = Entry(m);
    out.insert(out.end(), e.begin(), e.end());
  }
  out.push_back(0);
  return out;
}

}  // namespace lzhtest
