// Inflate for deflate and Deflate64 (RFC 1951; Deflate64 widens the window to 64 KiB,
// gives length code 285 sixteen extra bits from base 3 and adds distance codes 30, 31).
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "plugins/xzip/bitsource.h"
#include "plugins/xzip/decoders.h"

namespace xzip {
namespace {

// A table entry: bits 0-7 code length, 8-12 extra bits, 13-15 kind, 16-31 value.
enum Kind : uint32_t { kLiteral = 0, kLength = 1, kEnd = 2, kSub = 3, kBad = 4 };

constexpr uint32_t Entry(uint32_t len, uint32_t extra, uint32_t kind, uint32_t value) {
  return len | extra << 8 | kind << 13 | value << 16;
}
inline unsigned ELen(uint32_t e) { return e & 0xFF; }
inline unsigned EExtra(uint32_t e) { return (e >> 8) & 0x1F; }
inline unsigned EKind(uint32_t e) { return (e >> 13) & 7; }
inline unsigned EValue(uint32_t e) { return e >> 16; }

constexpr unsigned kLitPrimary = 10;
constexpr unsigned kDistPrimary = 8;
constexpr unsigned kLenPrimary = 7;
constexpr size_t kChunk = 128 * 1024;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                    7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct ReversedBytes {
  uint8_t r[256];
  constexpr ReversedBytes() : r{} {
    for (unsigned i = 0; i < 256; ++i)
      for (unsigned b = 0; b < 8; ++b)
        if (i >> b & 1) r[i] |= uint8_t(0x80 >> b);
  }
};
constexpr ReversedBytes kReversed{};

// The low `len` bits of a code of at most 16 bits, last bit first.
uint32_t Reverse(uint32_t code, unsigned len) {
  return (uint32_t(kReversed.r[code & 0xFF]) << 8 | kReversed.r[(code >> 8) & 0xFF]) >> (16 - len);
}

// Copies a match `step` bytes at a time, which its distance must not be below; the last
// step may write into the slack after the output.
template <size_t step>
inline void CopyInSteps(uint8_t* dst, const uint8_t* src, size_t len) {
  uint8_t* stop = dst + len;
  do {
    std::memcpy(dst, src, step);
    dst += step;
    src += step;
  } while (dst < stop);
}

// Builds a two-level decoding table: `primary` bits resolve short codes at once, longer
// codes go through a sub-table. info[i] is the entry of symbol i without its length.
// False for lengths that over-subscribe the code space; an incomplete set is accepted
// and its missing codes decode to kBad.
bool BuildTable(const uint8_t* lens, unsigned n, const uint32_t* info, unsigned primary,
                std::vector<uint32_t>& t) {
  unsigned count[16] = {};
  for (unsigned i = 0; i < n; ++i) ++count[lens[i]];
  count[0] = 0;
  int left = 1;
  unsigned maxLen = 0;
  for (unsigned len = 1; len < 16; ++len) {
    left = (left << 1) - int(count[len]);
    if (left < 0) return false;
    if (count[len]) maxLen = len;
  }
  unsigned next[16] = {};
  uint32_t code = 0;
  for (unsigned len = 1; len < 16; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  const size_t psize = size_t(1) << primary;
  const unsigned subBits = maxLen > primary ? maxLen - primary : 0;
  const uint32_t bad = Entry(0, 0, kBad, 0);
  t.assign(psize, bad);
  int subOffset[1 << kLitPrimary];
  if (subBits) std::fill(subOffset, subOffset + psize, -1);
  for (unsigned sym = 0; sym < n; ++sym) {
    unsigned len = lens[sym];
    if (len == 0) continue;
    uint32_t rev = Reverse(next[len]++, len);
    if (len <= primary) {
      for (size_t i = rev; i < psize; i += size_t(1) << len) t[i] = info[sym] | len;
      continue;
    }
    uint32_t prefix = rev & uint32_t(psize - 1);
    if (subOffset[prefix] < 0) {
      subOffset[prefix] = int(t.size());
      t.resize(t.size() + (size_t(1) << subBits), bad);
      t[prefix] = Entry(primary, subBits, kSub, uint32_t(subOffset[prefix]));
    }
    unsigned restLen = len - primary;
    for (size_t i = rev >> primary; i < (size_t(1) << subBits); i += size_t(1) << restLen)
      t[size_t(subOffset[prefix]) + i] = info[sym] | restLen;
  }
  return true;
}

class Inflater {
 public:
  Inflater(ByteSource& in, plugin::ByteSink& out, bool deflate64)
      : bs_(in), w_(out, deflate64 ? 65536 : 32768, kChunk), d64_(deflate64) {
    Tables();
  }
  Inflater(ByteSource& in, uint8_t* out, size_t size, bool deflate64) : bs_(in), w_(out, size), d64_(deflate64) {
    Tables();
  }

  DecodeResult Run() {
    DecodeResult r;
    r.status = Blocks();
    if (r.status == DecodeStatus::kOk && bs_.Overrun()) r.status = DecodeStatus::kTruncated;
    if (!w_.Flush() && r.status == DecodeStatus::kOk) r.status = DecodeStatus::kStopped;
    r.consumed = bs_.ConsumedBytes();
    r.produced = w_.produced();
    return r;
  }

 private:
  void Tables() {
    for (unsigned s = 0; s < 256; ++s) litInfo_[s] = Entry(0, 0, kLiteral, s);
    litInfo_[256] = Entry(0, 0, kEnd, 0);
    for (unsigned s = 257; s < 286; ++s)
      litInfo_[s] = Entry(0, kLengthExtra[s - 257], kLength, kLengthBase[s - 257]);
    if (d64_) litInfo_[285] = Entry(0, 16, kLength, 3);
    litInfo_[286] = litInfo_[287] = Entry(0, 0, kBad, 0);
    for (unsigned s = 0; s < 32; ++s)
      distInfo_[s] = (s < 30 || d64_) ? Entry(0, kDistExtra[s], kLiteral, kDistBase[s])
                                      : Entry(0, 0, kBad, 0);
  }

  DecodeStatus Blocks() {
    for (;;) {
      unsigned final = bs_.Bits(1);
      unsigned type = bs_.Bits(2);
      DecodeStatus s;
      if (type == 0) {
        s = Stored();
      } else if (type == 1) {
        s = Fixed();
      } else if (type == 2) {
        s = Dynamic();
      } else {
        s = DecodeStatus::kInvalid;
      }
      if (s != DecodeStatus::kOk) return s;
      if (bs_.Overrun()) return DecodeStatus::kTruncated;
      if (final) return DecodeStatus::kOk;
    }
  }

  DecodeStatus Stored() {
    bs_.AlignToByte();
    uint32_t len = bs_.Bits(16);
    uint32_t nlen = bs_.Bits(16);
    if (bs_.Overrun()) return DecodeStatus::kTruncated;
    if (len != (~nlen & 0xFFFF)) return DecodeStatus::kInvalid;
    while (len > 0) {
      if (w_.pos_ >= w_.cap() && !w_.Slide()) return DecodeStatus::kStopped;
      size_t n = std::min<size_t>(len, w_.cap() - w_.pos_);
      size_t got = bs_.ReadBytes(w_.data() + w_.pos_, n);
      w_.pos_ += got;
      len -= uint32_t(got);
      if (got < n) return DecodeStatus::kTruncated;
    }
    return DecodeStatus::kOk;
  }

  DecodeStatus Fixed() {
    if (!fixedBuilt_) {
      uint8_t lens[288];
      std::fill(lens, lens + 144, 8);
      std::fill(lens + 144, lens + 256, 9);
      std::fill(lens + 256, lens + 280, 7);
      std::fill(lens + 280, lens + 288, 8);
      uint8_t dlens[32];
      std::fill(dlens, dlens + 32, 5);
      BuildTable(lens, 288, litInfo_, kLitPrimary, fixedLit_);
      BuildTable(dlens, 32, distInfo_, kDistPrimary, fixedDist_);
      fixedBuilt_ = true;
    }
    return Codes(fixedLit_, fixedDist_);
  }

  DecodeStatus Dynamic() {
    unsigned nlit = bs_.Bits(5) + 257;
    unsigned ndist = bs_.Bits(5) + 1;
    unsigned nlen = bs_.Bits(4) + 4;
    if (nlit > 286 || ndist > (d64_ ? 32u : 30u)) return DecodeStatus::kInvalid;
    uint8_t clens[19] = {};
    for (unsigned i = 0; i < nlen; ++i) clens[kCodeLengthOrder[i]] = uint8_t(bs_.Bits(3));
    uint32_t clInfo[19];
    for (unsigned i = 0; i < 19; ++i) clInfo[i] = Entry(0, 0, kLiteral, i);
    if (!BuildTable(clens, 19, clInfo, kLenPrimary, lenTable_)) return DecodeStatus::kInvalid;

    uint8_t lens[288 + 32] = {};
    unsigned total = nlit + ndist;
    for (unsigned i = 0; i < total;) {
      if (bs_.count_ < 16) bs_.Refill();
      uint32_t e = lenTable_[bs_.Peek(kLenPrimary)];
      if (EKind(e) == kBad) return DecodeStatus::kInvalid;
      bs_.Drop(ELen(e));
      unsigned sym = EValue(e);
      if (sym < 16) {
        lens[i++] = uint8_t(sym);
        continue;
      }
      unsigned repeat;
      uint8_t value = 0;
      if (sym == 16) {
        if (i == 0) return DecodeStatus::kInvalid;
        value = lens[i - 1];
        repeat = 3 + bs_.Bits(2);
      } else if (sym == 17) {
        repeat = 3 + bs_.Bits(3);
      } else {
        repeat = 11 + bs_.Bits(7);
      }
      if (i + repeat > total) return DecodeStatus::kInvalid;
      std::fill(lens + i, lens + i + repeat, value);
      i += repeat;
      if (bs_.Overrun()) return DecodeStatus::kTruncated;
    }
    if (bs_.Overrun()) return DecodeStatus::kTruncated;
    if (lens[256] == 0) return DecodeStatus::kInvalid;  // no way to end the block
    if (!BuildTable(lens, nlit, litInfo_, kLitPrimary, lit_)) return DecodeStatus::kInvalid;
    if (!BuildTable(lens + nlit, ndist, distInfo_, kDistPrimary, dist_)) return DecodeStatus::kInvalid;
    return Codes(lit_, dist_);
  }

  // The hot loop: bit state and write position live in locals.
  DecodeStatus Codes(const std::vector<uint32_t>& litT, const std::vector<uint32_t>& distT) {
    const uint32_t* lit = litT.data();
    const uint32_t* dist = distT.data();
    uint64_t b = bs_.bits_;
    unsigned c = bs_.count_;
    const uint8_t* p = bs_.p_;
    const uint8_t* e = bs_.end_;
    uint8_t* out = w_.data();
    size_t pos = w_.pos_;
    const size_t cap = w_.cap();
    uint64_t zeroBits = bs_.ZeroBits();
    DecodeStatus status = DecodeStatus::kOk;

#define SYNC_OUT() (bs_.bits_ = b, bs_.count_ = c, bs_.p_ = p, bs_.end_ = e, w_.pos_ = pos)
#define SYNC_IN() (b = bs_.bits_, c = bs_.count_, p = bs_.p_, e = bs_.end_, pos = w_.pos_)
#define REFILL()                                        \
  do {                                                  \
    if (e - p >= 8) {                                   \
      uint64_t word;                                    \
      std::memcpy(&word, p, 8);                         \
      b |= word << c;                                   \
      p += (63 - c) >> 3;                               \
      c |= 56;                                          \
    } else {                                            \
      SYNC_OUT();                                       \
      bs_.Refill();                                     \
      SYNC_IN();                                        \
      zeroBits = bs_.ZeroBits();                        \
    }                                                   \
  } while (0)
// Nothing decoded from bits past the end of the input reaches the output.
#define CHECK_END()                                     \
  do {                                                  \
    if (c < zeroBits) {                                 \
      status = DecodeStatus::kTruncated;                \
      goto done;                                        \
    }                                                   \
  } while (0)

    for (;;) {
      if (c < 48) REFILL();
      uint32_t ent = lit[b & ((1u << kLitPrimary) - 1)];
      if (EKind(ent) == kSub) {
        b >>= kLitPrimary;
        c -= kLitPrimary;
        ent = lit[EValue(ent) + (b & ((1u << EExtra(ent)) - 1))];
      }
      b >>= ELen(ent);
      c -= ELen(ent);
      CHECK_END();
      unsigned kind = EKind(ent);
      if (kind == kLiteral) {
        if (pos >= cap) {
          SYNC_OUT();
          if (!w_.Slide()) {
            status = DecodeStatus::kStopped;
            goto done;
          }
          SYNC_IN();
        }
        out[pos++] = uint8_t(EValue(ent));
        continue;
      }
      if (kind == kEnd) break;
      if (kind != kLength) {
        status = DecodeStatus::kInvalid;
        goto done;
      }
      unsigned extra = EExtra(ent);
      size_t len = EValue(ent) + (b & ((uint64_t(1) << extra) - 1));
      b >>= extra;
      c -= extra;

      if (c < 32) REFILL();
      uint32_t dent = dist[b & ((1u << kDistPrimary) - 1)];
      if (EKind(dent) == kSub) {
        b >>= kDistPrimary;
        c -= kDistPrimary;
        dent = dist[EValue(dent) + (b & ((1u << EExtra(dent)) - 1))];
      }
      b >>= ELen(dent);
      c -= ELen(dent);
      if (EKind(dent) == kBad) {
        status = DecodeStatus::kInvalid;
        goto done;
      }
      extra = EExtra(dent);
      size_t d = EValue(dent) + (b & ((uint64_t(1) << extra) - 1));
      b >>= extra;
      c -= extra;
      CHECK_END();
      if (d > pos) {  // before the start of the data
        status = DecodeStatus::kInvalid;
        goto done;
      }
      if (pos + len > cap) {
        SYNC_OUT();
        if (!w_.Slide()) {
          status = DecodeStatus::kStopped;
          goto done;
        }
        SYNC_IN();
      }
      uint8_t* dst = out + pos;
      const uint8_t* src = dst - d;
      if (d >= 16) {
        CopyInSteps<16>(dst, src, len);
      } else if (d >= 8) {
        CopyInSteps<8>(dst, src, len);
      } else if (d == 1) {
        std::memset(dst, *src, len);
      } else {
        for (size_t i = 0; i < len; ++i) dst[i] = src[i];
      }
      pos += len;
    }
  done:
    SYNC_OUT();
#undef CHECK_END
#undef REFILL
#undef SYNC_IN
#undef SYNC_OUT
    return status;
  }

  BitSource bs_;
  OutWindow w_;
  bool d64_;
  uint32_t litInfo_[288];
  uint32_t distInfo_[32];
  bool fixedBuilt_ = false;
  std::vector<uint32_t> fixedLit_, fixedDist_, lit_, dist_, lenTable_;
};

}  // namespace

size_t SpanSource::Fill(uint8_t* buf, size_t cap) {
  size_t n = std::min(cap, left_);
  if (n == 0) return 0;
  std::memcpy(buf, data_, n);
  data_ += n;
  left_ -= n;
  return n;
}

DecodeResult Inflate(ByteSource& in, plugin::ByteSink& out, bool deflate64) {
  auto inflater = std::make_unique<Inflater>(in, out, deflate64);
  return inflater->Run();
}

DecodeResult InflateInPlace(ByteSource& in, uint8_t* out, size_t size, bool deflate64) {
  auto inflater = std::make_unique<Inflater>(in, out, size, deflate64);
  return inflater->Run();
}

DecodeResult Inflate(const uint8_t* data, size_t size, plugin::ByteSink& out, bool deflate64) {
  SpanSource src(data, size);
  return Inflate(src, out, deflate64);
}

DecodeResult InflateZlib(ByteSource& in, plugin::ByteSink& out) {
  DecodeResult r;
  z_stream z = {};
  if (inflateInit2(&z, -15) != Z_OK) {
    r.status = DecodeStatus::kInvalid;
    return r;
  }
  std::unique_ptr<uint8_t[]> inBuf(new uint8_t[BitSource::kBufferSize]);
  std::unique_ptr<uint8_t[]> outBuf(new uint8_t[kChunk]);
  bool inputEnded = false;
  for (;;) {
    if (z.avail_in == 0 && !inputEnded) {
      size_t n = in.Fill(inBuf.get(), BitSource::kBufferSize);
      if (n == 0) inputEnded = true;
      z.next_in = inBuf.get();
      z.avail_in = uInt(n);
    }
    z.next_out = outBuf.get();
    z.avail_out = uInt(kChunk);
    int ret = inflate(&z, Z_NO_FLUSH);
    size_t have = kChunk - z.avail_out;
    if (have > 0) {
      r.produced += have;
      if (!out.Put(outBuf.get(), have)) {
        r.status = DecodeStatus::kStopped;
        break;
      }
    }
    if (ret == Z_STREAM_END) break;
    if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_MEM_ERROR || ret == Z_STREAM_ERROR) {
      r.status = DecodeStatus::kInvalid;
      break;
    }
    if (inputEnded && z.avail_in == 0 && have == 0) {
      r.status = DecodeStatus::kTruncated;
      break;
    }
  }
  r.consumed = z.total_in;
  inflateEnd(&z);
  return r;
}

}  // namespace xzip
