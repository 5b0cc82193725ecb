#include "plugins/x7z/lzma.h"

#include <cstring>
#include <vector>

namespace x7z {
namespace {

constexpr unsigned kNumStates = 12;
constexpr uint32_t kTopValue = 1u << 24;
constexpr unsigned kNumModelBits = 11;
constexpr uint32_t kModelTotal = 1u << kNumModelBits;
constexpr unsigned kNumMoveBits = 5;
constexpr unsigned kEndPosModelIndex = 14;
constexpr unsigned kNumFullDistances = 128;
constexpr unsigned kNumAlignBits = 4;
constexpr uint32_t kMinDictSize = 1u << 12;
// One symbol takes at most 48 input bytes (one per decoded bit); below this margin the
// decoder switches to a zero-padded copy of the tail and checks for overrun.
constexpr size_t kMaxSymbolInput = 64;
constexpr size_t kSinkPiece = 1u << 20;

// Probability array layout: the fixed models, then the literal coders.
constexpr unsigned kLenChoice = 0;
constexpr unsigned kLenChoice2 = 1;
constexpr unsigned kLenLow = 2;
constexpr unsigned kLenMid = kLenLow + (16 << 3);
constexpr unsigned kLenHigh = kLenMid + (16 << 3);
constexpr unsigned kLenSize = kLenHigh + 256;

constexpr unsigned kIsMatch = 0;
constexpr unsigned kIsRep = kIsMatch + (kNumStates << 4);
constexpr unsigned kIsRepG0 = kIsRep + kNumStates;
constexpr unsigned kIsRepG1 = kIsRepG0 + kNumStates;
constexpr unsigned kIsRepG2 = kIsRepG1 + kNumStates;
constexpr unsigned kIsRep0Long = kIsRepG2 + kNumStates;
constexpr unsigned kPosSlot = kIsRep0Long + (kNumStates << 4);
constexpr unsigned kSpecPos = kPosSlot + (4 << 6);
constexpr unsigned kAlign = kSpecPos + kNumFullDistances - kEndPosModelIndex;
constexpr unsigned kLenCoder = kAlign + (1 << kNumAlignBits);
constexpr unsigned kRepLenCoder = kLenCoder + kLenSize;
constexpr unsigned kLiteral = kRepLenCoder + kLenSize;
static_assert(kLiteral == 1846, "fixed probability models");

constexpr uint8_t kLiteralNextState[kNumStates] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 4, 5};

// Range decoder steps over the locals `range`, `code`, `in`, `ttt` and `bound`.
#define RC_NORMALIZE                 \
  if (range < kTopValue) {           \
    range <<= 8;                     \
    code = (code << 8) | *in++;      \
  }
#define RC_IF_BIT0(p)                            \
  ttt = *(p);                                    \
  RC_NORMALIZE                                   \
  bound = (range >> kNumModelBits) * ttt;        \
  if (code < bound)
#define RC_UPDATE0(p) \
  range = bound;      \
  *(p) = uint16_t(ttt + ((kModelTotal - ttt) >> kNumMoveBits));
#define RC_UPDATE1(p) \
  range -= bound;     \
  code -= bound;      \
  *(p) = uint16_t(ttt - (ttt >> kNumMoveBits));
#define RC_GET_BIT(p, m)      \
  {                           \
    uint16_t* gp_ = (p);      \
    RC_IF_BIT0(gp_) {         \
      RC_UPDATE0(gp_);        \
      m = m + m;              \
    } else {                  \
      RC_UPDATE1(gp_);        \
      m = m + m + 1;          \
    }                         \
  }

// Literal bits are decoded without branches: their values are the hardest to predict,
// and a mispredicted branch costs more than computing both outcomes. `mask` becomes all
// ones for a 1 bit, 0 for a 0 bit.
#define RC_BIT_MASK(p, mask)                                   \
  {                                                            \
    uint16_t* bp_ = (p);                                       \
    uint32_t t_ = *bp_;                                        \
    RC_NORMALIZE                                               \
    uint32_t b_ = (range >> kNumModelBits) * t_;               \
    mask = 0u - uint32_t(code >= b_);                          \
    range = (b_ & ~mask) | ((range - b_) & mask);              \
    code -= b_ & mask;                                         \
    t_ += ((kModelTotal - t_) >> kNumMoveBits) & ~mask;        \
    t_ -= (t_ >> kNumMoveBits) & mask;                         \
    *bp_ = uint16_t(t_);                                       \
  }
#define RC_LIT_BIT(p, sym)   \
  {                          \
    uint32_t m_;             \
    RC_BIT_MASK(p, m_)       \
    sym = (sym << 1) - m_;   \
  }

struct Decoder {
  // Stream settings.
  unsigned lc = 0;
  unsigned lpMask = 0;
  unsigned pbMask = 0;
  uint32_t dictSize = 0;  // distances must stay below it
  uint64_t outSize = 0;
  bool prefix = false;  // outSize may end inside a match
  std::vector<uint16_t> probs;

  // Window: `window` bytes at most; position `pos`; `base` bytes were produced before
  // its position 0; `full` once it has wrapped.
  uint8_t* dict = nullptr;
  size_t window = 0;
  size_t pos = 0;
  uint64_t base = 0;
  bool full = false;

  uint32_t range = 0;
  uint32_t code = 0;
  uint32_t rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
  unsigned state = 0;
  uint32_t remain = 0;  // bytes of the current match still to copy

  // Decodes symbols until `limit` in the window is reached or the input passes inLimit.
  // Returns 0, 1 for corrupt data, 2 for an end marker.
  int Run(const uint8_t*& inRef, const uint8_t* inLimit, size_t limit);
  void CopyMatch(size_t n);
};

inline void CopyBytes(uint8_t* dict, size_t window, size_t pos, size_t src, size_t n) {
  uint8_t* d = dict + pos;
  const uint8_t* s = dict + src;
  // A source at least 8 bytes behind, or anywhere ahead (the part of the window written
  // before the last wrap), is never overwritten before it is read, so whole words can be
  // moved. Closer sources repeat a short pattern and go byte by byte, as LZ77 means them.
  if ((src < pos && pos - src >= 8) || (src > pos && n <= window - src)) {
    while (n >= 8) {
      std::memcpy(d, s, 8);
      d += 8;
      s += 8;
      n -= 8;
    }
    while (n--) *d++ = *s++;
  } else if (src < pos) {
    do *d++ = *s++;
    while (--n);
  } else {
    do {
      *d++ = dict[src];
      if (++src == window) src = 0;
    } while (--n);
  }
}

void Decoder::CopyMatch(size_t n) {
  size_t src = pos > rep0 ? pos - rep0 - 1 : pos + window - rep0 - 1;
  CopyBytes(dict, window, pos, src, n);
  pos += n;
}

int Decoder::Run(const uint8_t*& inRef, const uint8_t* inLimit, size_t limit) {
  // Everything the loop reads is copied to locals: stores to the window may alias any
  // member, which would force reloads after every output byte.
  uint8_t* const dic = dict;
  const size_t wsize = window;
  const unsigned lcBits = lc, lpm = lpMask, pbm = pbMask;
  const bool wrapped = full, mayCut = prefix;
  const uint32_t dictLimit = dictSize;
  const uint64_t total = outSize;
  const uint64_t base0 = base;
  uint16_t* const p = probs.data();
  const uint8_t* in = inRef;
  uint32_t range = this->range, code = this->code;
  uint32_t r0 = rep0, r1 = rep1, r2 = rep2, r3 = rep3;
  unsigned st = state;
  size_t ps = pos;
  uint32_t ttt, bound;
  int result = 0;

  while (ps < limit && in < inLimit) {
    const unsigned posState = unsigned(base0 + ps) & pbm;
    uint16_t* prob = p + kIsMatch + (st << 4) + posState;
    RC_IF_BIT0(prob) {
      RC_UPDATE0(prob);
      unsigned prev = ps ? dic[ps - 1] : (wrapped ? dic[wsize - 1] : 0);
      uint16_t* lit =
          p + kLiteral + 0x300 * ((((unsigned(base0 + ps)) & lpm) << lcBits) + (prev >> (8 - lcBits)));
      unsigned sym = 1;
      if (st < 7) {
        RC_LIT_BIT(lit + sym, sym) RC_LIT_BIT(lit + sym, sym) RC_LIT_BIT(lit + sym, sym)
        RC_LIT_BIT(lit + sym, sym) RC_LIT_BIT(lit + sym, sym) RC_LIT_BIT(lit + sym, sym)
        RC_LIT_BIT(lit + sym, sym) RC_LIT_BIT(lit + sym, sym)
      } else {
        size_t src = ps > r0 ? ps - r0 - 1 : ps + wsize - r0 - 1;
        unsigned match = dic[src];
        // While the decoded bits agree with the match byte the models at 0x100 and 0x200
        // are used; from the first disagreement on, offs is 0 and the plain ones are.
        unsigned offs = 0x100;
        do {
          match <<= 1;
          unsigned mbit = match & offs;
          uint32_t m;
          RC_BIT_MASK(lit + offs + mbit + sym, m)
          sym = (sym << 1) - m;
          offs &= mbit ^ ~m;
        } while (sym < 0x100);
      }
      dic[ps++] = uint8_t(sym);
      st = kLiteralNextState[st];
      continue;
    }
    RC_UPDATE1(prob);

    unsigned len;
    unsigned lenBase;
    prob = p + kIsRep + st;
    RC_IF_BIT0(prob) {
      RC_UPDATE0(prob);
      lenBase = kLenCoder;
      st = st < 7 ? 7 : 10;
    } else {
      RC_UPDATE1(prob);
      if (base0 + ps == 0) {
        result = 1;
        break;
      }
      prob = p + kIsRepG0 + st;
      RC_IF_BIT0(prob) {
        RC_UPDATE0(prob);
        prob = p + kIsRep0Long + (st << 4) + posState;
        RC_IF_BIT0(prob) {
          RC_UPDATE0(prob);
          // Short rep: one byte at distance rep0.
          st = st < 7 ? 9 : 11;
          size_t src = ps > r0 ? ps - r0 - 1 : ps + wsize - r0 - 1;
          dic[ps] = dic[src];
          ++ps;
          continue;
        }
        RC_UPDATE1(prob);
      } else {
        RC_UPDATE1(prob);
        uint32_t dist;
        prob = p + kIsRepG1 + st;
        RC_IF_BIT0(prob) {
          RC_UPDATE0(prob);
          dist = r1;
        } else {
          RC_UPDATE1(prob);
          prob = p + kIsRepG2 + st;
          RC_IF_BIT0(prob) {
            RC_UPDATE0(prob);
            dist = r2;
          } else {
            RC_UPDATE1(prob);
            dist = r3;
            r3 = r2;
          }
          r2 = r1;
        }
        r1 = r0;
        r0 = dist;
      }
      lenBase = kRepLenCoder;
      st = st < 7 ? 8 : 11;
    }

    // Match length, 0-based.
    {
      uint16_t* lp = p + lenBase;
      unsigned m = 1;
      RC_IF_BIT0(lp + kLenChoice) {
        RC_UPDATE0(lp + kLenChoice);
        uint16_t* t = lp + kLenLow + (posState << 3);
        RC_GET_BIT(t + m, m) RC_GET_BIT(t + m, m) RC_GET_BIT(t + m, m)
        len = m - 8;
      } else {
        RC_UPDATE1(lp + kLenChoice);
        RC_IF_BIT0(lp + kLenChoice2) {
          RC_UPDATE0(lp + kLenChoice2);
          uint16_t* t = lp + kLenMid + (posState << 3);
          RC_GET_BIT(t + m, m) RC_GET_BIT(t + m, m) RC_GET_BIT(t + m, m)
          len = m;  // m - 8 + 8
        } else {
          RC_UPDATE1(lp + kLenChoice2);
          uint16_t* t = lp + kLenHigh;
          do RC_GET_BIT(t + m, m) while (m < 0x100);
          len = m - 0x100 + 16;
        }
      }
    }

    if (lenBase == kLenCoder) {
      // A new distance.
      uint16_t* sp = p + kPosSlot + ((len < 3 ? len : 3) << 6);
      unsigned slot = 1;
      do RC_GET_BIT(sp + slot, slot) while (slot < 64);
      slot -= 64;
      uint32_t dist;
      if (slot < 4) {
        dist = slot;
      } else {
        unsigned ndb = (slot >> 1) - 1;
        dist = (2u | (slot & 1)) << ndb;
        if (slot < kEndPosModelIndex) {
          uint16_t* rp = p + kSpecPos + dist - slot - 1;
          unsigned m = 1;
          for (unsigned i = 0; i < ndb; ++i) {
            RC_IF_BIT0(rp + m) {
              RC_UPDATE0(rp + m);
              m += m;
            } else {
              RC_UPDATE1(rp + m);
              m += m + 1;
              dist |= 1u << i;
            }
          }
        } else {
          unsigned n = ndb - kNumAlignBits;
          uint32_t direct = 0;
          do {
            RC_NORMALIZE
            range >>= 1;
            uint32_t t = (code - range) >> 31;  // 1 when code < range: bit 0
            code -= range & (t - 1);
            direct = (direct << 1) + (1 - t);
          } while (--n);
          dist += direct << kNumAlignBits;
          uint16_t* ap = p + kAlign;
          unsigned m = 1;
          for (unsigned i = 0; i < kNumAlignBits; ++i) {
            RC_IF_BIT0(ap + m) {
              RC_UPDATE0(ap + m);
              m += m;
            } else {
              RC_UPDATE1(ap + m);
              m += m + 1;
              dist |= 1u << i;
            }
          }
          if (dist == 0xFFFFFFFFu) {
            result = 2;
            break;
          }
        }
      }
      if (dist >= dictLimit || dist >= base0 + ps) {
        result = 1;
        break;
      }
      r3 = r2;
      r2 = r1;
      r1 = r0;
      r0 = dist;
    }

    len += 2;
    if (len > total - (base0 + ps)) {
      // A match running past the declared end.
      if (!mayCut) {
        result = 1;
        break;
      }
      len = unsigned(total - (base0 + ps));
    }
    size_t n = limit - ps;
    if (n > len) n = len;
    size_t src = ps > r0 ? ps - r0 - 1 : ps + wsize - r0 - 1;
    CopyBytes(dic, wsize, ps, src, n);
    ps += n;
    if (len != n) {
      remain = uint32_t(len - n);
      break;
    }
  }

  inRef = in;
  this->range = range;
  this->code = code;
  rep0 = r0;
  rep1 = r1;
  rep2 = r2;
  rep3 = r3;
  state = st;
  pos = ps;
  return result;
}

#undef RC_NORMALIZE
#undef RC_IF_BIT0
#undef RC_UPDATE0
#undef RC_UPDATE1
#undef RC_GET_BIT
#undef RC_BIT_MASK
#undef RC_LIT_BIT

// The common driver: `window` bytes of dictionary in `win`; with a sink the window may
// wrap and output goes to the sink, without one the window holds the whole output.
LzmaStatus Decode(const LzmaProps& props, const uint8_t* in, size_t inSize, uint64_t outSize,
                  plugin::ByteSink* sink, Buffer& win, size_t window, bool prefix) {
  Decoder d;
  d.prefix = prefix;
  d.lc = props.lc;
  d.lpMask = (1u << props.lp) - 1;
  d.pbMask = (1u << props.pb) - 1;
  d.dictSize = props.dictSize < kMinDictSize ? kMinDictSize : props.dictSize;
  d.outSize = outSize;
  d.window = window;
  win.resize(0);
  if (outSize == 0) return LzmaStatus::kOk;
  if (inSize < 5) return LzmaStatus::kTruncated;
  if (in[0] != 0) return LzmaStatus::kDataError;
  d.code = (uint32_t(in[1]) << 24) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 8) | in[4];
  d.range = 0xFFFFFFFFu;
  if (d.code == d.range) return LzmaStatus::kDataError;
  try {
    d.probs.assign(kLiteral + (size_t(0x300) << (props.lc + props.lp)), uint16_t(kModelTotal >> 1));
  } catch (const std::bad_alloc&) {
    return LzmaStatus::kNoMemory;
  }

  const uint8_t* p = in + 5;
  const uint8_t* const end = in + inSize;
  size_t alloc = 0;
  size_t flushed = 0;
  auto finish = [&](LzmaStatus s) {
    if (!sink && !d.full) win.resize(d.pos);
    return s;
  };
  while (d.base + d.pos < outSize) {
    if (d.pos == alloc) {
      if (alloc < window) {
        size_t next = alloc < (1u << 16) ? (1u << 16) : alloc * 2;
        if (next > window || next < alloc) next = window;
        if (!win.reserve(next)) return finish(LzmaStatus::kNoMemory);
        alloc = next;
        d.dict = win.data();
      } else {
        d.pos = 0;
        flushed = 0;
        d.base += window;
        d.full = true;
      }
    }
    size_t limit = alloc;
    uint64_t left = outSize - (d.base + d.pos);
    if (left < limit - d.pos) limit = d.pos + size_t(left);
    if (sink && limit - flushed > kSinkPiece) limit = flushed + kSinkPiece;

    if (d.remain) {
      size_t n = limit - d.pos;
      if (n > d.remain) n = d.remain;
      d.CopyMatch(n);
      d.remain -= uint32_t(n);
    }
    while (d.pos < limit) {
      int r;
      if (size_t(end - p) > kMaxSymbolInput) {
        r = d.Run(p, end - kMaxSymbolInput, limit);
      } else {
        size_t rem = size_t(end - p);
        uint8_t tail[kMaxSymbolInput * 2] = {};
        std::memcpy(tail, p, rem);
        const uint8_t* t = tail;
        r = d.Run(t, tail + rem + 1, limit);
        size_t used = size_t(t - tail);
        if (used > rem) return finish(LzmaStatus::kTruncated);
        p += used;
      }
      if (r != 0) return finish(LzmaStatus::kDataError);
    }
    if (sink && (d.pos - flushed >= kSinkPiece || d.pos == alloc || d.base + d.pos == outSize)) {
      if (d.pos > flushed && !sink->Put(d.dict + flushed, d.pos - flushed)) return LzmaStatus::kStopped;
      flushed = d.pos;
    }
  }
  return finish(LzmaStatus::kOk);
}

}  // namespace

bool ParseLzmaProps(const uint8_t* p, size_t size, LzmaProps& props) {
  if (size != 5 || p[0] >= 9 * 5 * 5) return false;
  unsigned d = p[0];
  props.lc = d % 9;
  d /= 9;
  props.lp = d % 5;
  props.pb = d / 5;
  props.dictSize = uint32_t(p[1]) | (uint32_t(p[2]) << 8) | (uint32_t(p[3]) << 16) | (uint32_t(p[4]) << 24);
  return true;
}

LzmaStatus LzmaDecode(const LzmaProps& props, const uint8_t* in, size_t inSize, uint64_t outSize,
                      plugin::ByteSink& sink, bool prefix) {
  uint64_t dict = props.dictSize < kMinDictSize ? kMinDictSize : props.dictSize;
  size_t window = size_t(outSize < dict ? outSize : dict);
  Buffer win;
  return Decode(props, in, inSize, outSize, &sink, win, window, prefix);
}

LzmaStatus LzmaDecodeToBuffer(const LzmaProps& props, const uint8_t* in, size_t inSize,
                              size_t outSize, Buffer& out, bool prefix) {
  return Decode(props, in, inSize, outSize, nullptr, out, outSize, prefix);
}

}  // namespace x7z
