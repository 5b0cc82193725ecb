/*
 * Decodes compressed or stored blocks from a stream, one per DecodeBlock call. ReadBlock parses a
 * block into a slot of a ring, Transform turns its first stream into text inside that slot, and
 * Finish runs the LZP stage into the shared output. Transform works on its slot alone, so blocks
 * read ahead can go through it on worker threads, while Finish uses the position table and output
 * that earlier blocks left and so runs on the caller's thread in stream order. Allocate must have
 * succeeded before a compressed block is decoded, since it creates that table.
 */
#include "plugins/xgca/gca_block.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/hugemem.h"
#include "plugins/common/bytes.h"

namespace gca {
namespace {

void FillProbabilities(uint32_t* p, size_t count) {
  for (size_t i = 0; i < count; ++i) p[i] = kProbabilityStart;
}

// Number code: k step decisions of 0 ended by a 1 (k < 2 is the number itself), then
// k - 1 direct bits under the leading 1 bit 2^(k-1).
inline uint32_t FinishNumber(GcaRangeDecoder& rc, uint32_t k) {
  // With k = 3 and direct bits 0, 1 the result is 4 + 1 = 5. With k = 32 it is 2^31 or more, which
  // the run-length code reads as a negative number.
  if (k < 2) return k;
  uint32_t r = 0;
  for (uint32_t i = 1; i < k; ++i) r = (r << 1) | rc.DirectBit();
  return (1u << (k - 1)) + r;
}

// Each step has its own adaptive probability, so steps needs 32 entries. The cap on k keeps the
// index inside them when no 1 ever comes.
inline uint32_t DecodeNumber(GcaRangeDecoder& rc, uint32_t* steps, unsigned shift) {
  uint32_t k = 0;
  while (k < 32 && !rc.Decide(steps[k], shift)) ++k;
  return FinishNumber(rc, k);
}

inline uint32_t DecodeNumberMixed(GcaRangeDecoder& rc, uint32_t* steps, unsigned shift,
                                  uint32_t* context, unsigned contextShift, uint32_t w) {
  uint32_t k = 0;
  while (k < 32 && !rc.DecideMixed(steps[k], shift, context[k], contextShift, w)) ++k;
  return FinishNumber(rc, k);
}

// The flags are template parameters so that the per-symbol loop carries no tests of the model
// word. x is the last byte decoded, after move-to-front, and picks the order-1 rows: 256 words
// each for symbols, 32 for runs.
template <bool kMixSymbols, bool kMixRuns, bool kMtf, bool kRuns>
void DecodeSymbolsT(GcaRangeDecoder& rc, uint32_t model, uint8_t* out, uint32_t n,
                    GcaModelTables& t, size_t streamSize) {
  const uint32_t ws = (model >> 20) & 15, wr = (model >> 16) & 15;
  const unsigned s0 = (model >> 12) & 15, r0 = (model >> 8) & 15;
  const unsigned s1 = (model >> 4) & 15, r1 = model & 15;
  uint8_t list[256];
  for (int i = 0; i < 256; ++i) list[i] = uint8_t(i);
  // A run read as negative writes nothing and costs 31 direct bits; more of them than the
  // stream's bits could carry means the decoder is running on past a corrupt stream.
  const uint64_t emptyLimit = (uint64_t(streamSize) + 8) * 8 / 31 + 1;
  uint64_t empty = 0;
  uint32_t x = 0;
  uint32_t written = 0;
  while (written < n) {
    // The node number starts with a leading 1 and gains one bit per decision, so the tree uses
    // indexes 1 to 255 and the finished node is 256 to 511.
    uint32_t node = 1;
    if (kMixSymbols) {
      uint32_t* tree = t.symbols1 + (x << 8);
      for (int i = 0; i < 8; ++i)
        node = 2 * node + rc.DecideMixed(t.symbols0[node], s0, tree[node], s1, ws);
    } else {
      for (int i = 0; i < 8; ++i) node = 2 * node + rc.Decide(t.symbols0[node], s0);
    }
    uint32_t v = node - 256;
    uint32_t r = 0;
    if (kRuns) {
      r = kMixRuns ? DecodeNumberMixed(rc, t.runs0, r0, t.runs1 + (x << 5), r1, wr)
                   : DecodeNumber(rc, t.runs0, r0);
    }
    uint8_t e;
    if (kMtf) {
      // With runs coded, ranks are stored shifted by one: 0 means list[1] and 255 wraps to
      // list[0], the byte that the previous run just repeated.
      if (kRuns) v = (v + 1) & 255;
      e = list[v];
      std::memmove(list + 1, list, v);
      list[0] = e;
    } else {
      e = uint8_t(v);
    }
    if (kRuns) {
      // r counts the repeats after the first byte, so r = 0 writes one byte. A negative r writes
      // none, yet e has already moved to the front of the list and still becomes the next context.
      if (int32_t(r) >= 0) {
        uint64_t count = uint64_t(r) + 1;
        if (count > n - written) throw GflException(kGflCorrupt);
        // Most runs after the transform are a byte or two long.
        if (count <= 8) {
          for (uint32_t k = 0; k < uint32_t(count); ++k) out[written + k] = e;
        } else {
          std::memset(out + written, e, size_t(count));
        }
        written += uint32_t(count);
      } else if (++empty > emptyLimit) {
        throw GflException(kGflCorrupt);
      }
    } else {
      out[written++] = e;
    }
    x = e;
  }
}

template <bool kMixSymbols, bool kMixRuns>
void DecodeSymbolsMix(GcaRangeDecoder& rc, uint32_t model, uint8_t* out, uint32_t n,
                      GcaModelTables& t, size_t size) {
  const bool mtf = model & kModelMtf, runs = model & kModelRuns;
  if (mtf && runs) DecodeSymbolsT<kMixSymbols, kMixRuns, true, true>(rc, model, out, n, t, size);
  else if (mtf) DecodeSymbolsT<kMixSymbols, kMixRuns, true, false>(rc, model, out, n, t, size);
  else if (runs) DecodeSymbolsT<kMixSymbols, kMixRuns, false, true>(rc, model, out, n, t, size);
  else DecodeSymbolsT<kMixSymbols, kMixRuns, false, false>(rc, model, out, n, t, size);
}

}  // namespace

// Every probability the block uses is reset here, so a block's symbols don't depend on earlier
// blocks. When both weights are 0, as in kGcf1Model, the large order-1 tables are neither filled
// nor read.
void GcaDecodeSymbols(const uint8_t* stream, size_t size, uint32_t model, uint8_t* out,
                      uint32_t n, GcaModelTables& t) {
  const uint32_t ws = (model >> 20) & 15, wr = (model >> 16) & 15;
  FillProbabilities(t.symbols0, 256);
  FillProbabilities(t.runs0, 32);
  if (ws || wr) {
    FillProbabilities(t.symbols1, 256 * 256);
    FillProbabilities(t.runs1, 256 * 32);
  }
  GcaRangeDecoder rc;
  rc.Start(stream, size);
  // Run lengths only mix when they are coded at all.
  const bool mixRuns = wr && (model & kModelRuns);
  if (ws && mixRuns) DecodeSymbolsMix<true, true>(rc, model, out, n, t, size);
  else if (ws) DecodeSymbolsMix<true, false>(rc, model, out, n, t, size);
  else if (mixRuns) DecodeSymbolsMix<false, true>(rc, model, out, n, t, size);
  else DecodeSymbolsMix<false, false>(rc, model, out, n, t, size);
}

// Worked example: last = "cab", primary = 2. The sorted starts are a 0, b 1, c 2, giving T = 1, 2,
// 0. From p = 2 the walk emits c and goes to 0, emits a and goes to 1, then emits b: the text is
// "cab".
void GcaInverseBwt(const uint8_t* last, uint32_t n, uint32_t primary, uint32_t* steps, uint8_t* out) {
  if (n == 0) return;
  if (primary >= n) throw GflException(kGflCorrupt);
  constexpr uint32_t kIndex = 0xFFFFFFu;
  uint32_t start[256] = {};
  // start first holds the count of each byte value, then the loop below turns it into the first
  // sorted slot of that value.
  for (uint32_t i = 0; i < n; ++i) ++start[last[i]];
  uint32_t sum = 0;
  for (uint32_t& c : start) {
    uint32_t count = c;
    c = sum;
    sum += count;
  }
  // steps[2j] is T[j] with the byte L[T[j]] that step outputs in its top 8 bits (n is at
  // most 2^20, which leaves 24 bits for the index).
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t c = last[i];
    // Equal bytes take their slots in order of i. The walk relies on this stable order to pair
    // each occurrence with its own successor.
    steps[2 * size_t(start[c]++)] = i | (uint32_t(c) << 24);
  }
  // The walk is one long chain of dependent loads. steps[2j + 1] is the entry two steps
  // on, so the chain has half the links; building it costs independent loads, which
  // overlap. Side by side, both words of a link come in one cache line.
  for (size_t j = 0; j < n; ++j) steps[2 * j + 1] = steps[2 * size_t(steps[2 * j] & kIndex)];
  uint32_t p = primary, i = 0;
  for (; i + 2 <= n; i += 2) {
    uint32_t first = steps[2 * size_t(p)], second = steps[2 * size_t(p) + 1];
    out[i] = uint8_t(first >> 24);
    out[i + 1] = uint8_t(second >> 24);
    p = second & kIndex;
  }
  // An odd n leaves one byte after the two-at-a-time walk.
  if (i < n) out[i] = uint8_t(steps[2 * size_t(p)] >> 24);
}

// Position 0 is unchanged, 1023 is XORed with 0xFF and 2046 with 0xFE.
void GcaStrideStep(uint8_t* text, uint32_t n) {
  for (uint32_t i = 0; i < n; i += 1023) text[i] ^= uint8_t(i);
}

// Alternates a count of literal bytes taken from text with a match copied from earlier output. The
// two number models and ctx start afresh in each call; table does not.
void GcaDecodeLzp(const uint8_t* stream, size_t size, const uint8_t* text, uint32_t n,
                  uint8_t* out, uint32_t m, uint32_t* table) {
  GcaRangeDecoder rc;
  rc.Start(stream, size);
  uint32_t literals[32], lengths[32];
  FillProbabilities(literals, 32);
  FillProbabilities(lengths, 32);
  uint32_t ctx = 0, k = 0, sp = 0;
  for (;;) {
    uint32_t c = DecodeNumber(rc, literals, 6);
    if (c > n - sp || c > m - k) throw GflException(kGflCorrupt);
    for (uint32_t end = k + c; k < end; ++k) {
      uint8_t b = text[sp++];
      // Recorded before ctx moves on, so the entry gives the position of the byte that followed
      // this two-byte context.
      table[ctx] = k + 1;
      ctx = ((ctx << 8) | b) & 0xFFFFu;
      out[k] = b;
    }
    // The loop ends here and nowhere else, so a block finishing with a match still carries one
    // more literal count, which has to be 0.
    if (k >= m) break;
    // Matches are at least 64 bytes long. The sum is 64-bit because a decoded number near 2^32
    // would wrap.
    uint64_t length = uint64_t(DecodeNumber(rc, lengths, 6)) + 64;
    uint32_t q = table[ctx];  // position + 1; 0: never written
    // An entry left by an earlier, longer block can point past k and is refused.
    if (q == 0 || q - 1 > k || length > m - k) throw GflException(kGflCorrupt);
    uint32_t from = q - 1;
    // The copy goes byte by byte because source and destination may overlap: with from = k - 1 it
    // repeats the last byte. Matched bytes update the table just as literals do.
    for (uint32_t end = k + uint32_t(length); k < end; ++k) {
      uint8_t b = out[from++];
      table[ctx] = k + 1;
      ctx = ((ctx << 8) | b) & 0xFFFFu;
      out[k] = b;
    }
  }
}

// Old contents are not kept when the array grows. They are freed first, so both arrays are never
// held at once, and a failing new leaves the object empty.
uint32_t* GcaBlockDecoder::Words::Fit(size_t n) {
  if (n <= capacity_ && data_) return data_;
  Drop();
  // Below a huge page's worth the page tables stay in the caches anyway.
  const size_t bytes = (n ? n : 1) * sizeof(uint32_t);
  if (bytes >= platform::kHugePage / 2) {
    data_ = static_cast<uint32_t*>(platform::MapHuge(bytes, mapped_));
    if (!data_) mapped_ = 0;
  }
  if (!data_) data_ = new uint32_t[n ? n : 1];
  capacity_ = n;
  return data_;
}

void GcaBlockDecoder::Words::Drop() {
  // mapped_ is nonzero just for huge-page memory, and so selects the matching way to free it.
  if (mapped_) platform::UnmapHuge(data_, mapped_);
  else delete[] data_;
  data_ = nullptr;
  capacity_ = mapped_ = 0;
}

void GcaBlockDecoder::Words::Swap(Words& o) noexcept {
  std::swap(data_, o.data_);
  std::swap(capacity_, o.capacity_);
  std::swap(mapped_, o.mapped_);
}

bool GcaBlockDecoder::Allocate() {
  Release();
  lzp_.reset(static_cast<uint32_t*>(std::calloc(kLzpTableSize + 8, sizeof(uint32_t))));
  return lzp_ != nullptr;
}

void GcaBlockDecoder::Release() {
  // Workers must be joined before the slots are reset: they write into them, and assigning over a
  // joinable std::thread terminates the program.
  DropReadAhead();
  for (Slot& s : slots_) s = Slot();
  out_.reset();
  outSize_ = 0;
  lzp_.reset();
}

void GcaBlockDecoder::ResetLzpTable() {
  std::memset(lzp_.get(), 0, (kLzpTableSize + 8) * sizeof(uint32_t));
}

unsigned GcaBlockDecoder::DefaultReadAhead() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, which gives 1 here. Eight cores
  // give 7 and sixteen give the cap of 8.
  return cores > 1 ? std::min(cores - 1, kMaxReadAhead) : 1;
}

void GcaBlockDecoder::SetReadAhead(unsigned blocks) {
  DropReadAhead();
  readAhead_ = std::clamp(blocks, 1u, kMaxReadAhead);
}

// Workers are waited for, not cancelled, and the slots keep their buffers for reuse. The stream is
// not moved back over the dropped blocks, and taken_ restarts at 0, so a caller needing TakenBytes
// must read it beforehand.
void GcaBlockDecoder::DropReadAhead() {
  for (Slot& s : slots_)
    if (s.worker.joinable()) s.worker.join();
  head_ = queued_ = 0;
  taken_ = 0;
}

void GcaBlockDecoder::ReadBlock(GcaStream& in, Slot& s) {
  // Slots are reused, so the state of the previous block is cleared first. An unknown signature
  // leaves m at 0, which becomes the return value of DecodeBlock.
  s.kind = Slot::kUnknown;
  s.m = 0;
  s.transformed = false;
  s.fault = nullptr;
  s.bytes = 0;
  uint8_t head[28];
  in.ReadExact(head, 8);
  s.bytes = 8;
  const uint32_t m = plugin::Load32le(head + 4);
  if (std::memcmp(head, "GCF0", 4) == 0) {
    if (m > kBlockBufferSize) throw GflException(kGflCorrupt);
    in.ReadExact(s.raw.Fit(m), m);
    s.bytes += m;
    s.kind = Slot::kStored;
    s.m = m;
    return;
  }
  const bool second = std::memcmp(head, "GCF2", 4) == 0;
  if (!second && std::memcmp(head, "GCF1", 4) != 0) return;
  const uint32_t header = second ? 28 : 24;
  in.ReadExact(head + 8, header - 8);
  const uint32_t n = plugin::Load32le(head + 8);
  const uint32_t primary = plugin::Load32le(head + 12);
  const uint32_t a = plugin::Load32le(head + 16);
  const uint32_t b = plugin::Load32le(head + 20);
  const uint32_t model = second ? plugin::Load32le(head + 24) : kGcf1Model;
  // Sizes are checked before any buffer is sized from them. a + b is summed in 64 bits so that it
  // cannot wrap below the limit, and an empty block may carry any primary index.
  if (m > kBlockBufferSize || n > kTextBufferSize ||
      uint64_t(a) + b > kBlockBufferSize - header || (n > 0 && primary >= n))
    throw GflException(kGflCorrupt);
  in.ReadExact(s.raw.Fit(size_t(a) + b), size_t(a) + b);
  s.bytes = header + uint64_t(a) + b;
  s.kind = Slot::kCoded;
  s.m = m;
  s.n = n;
  s.primary = primary;
  s.a = a;
  s.b = b;
  s.model = model;
  s.stride = second && (model & kModelStride);
}

void GcaBlockDecoder::Transform(Slot& s) {
  // Set before the work begins, and for stored blocks too, so DecodeBlock doesn't repeat the stage
  // on a block that a worker has handled.
  s.transformed = true;
  if (s.kind != Slot::kCoded) return;
  if (!s.tables) s.tables.reset(new GcaModelTables);
  uint8_t* symbols = s.symbols.Fit(s.n);
  GcaDecodeSymbols(s.raw.data.get(), s.a, s.model, symbols, s.n, *s.tables);
  GcaInverseBwt(symbols, s.n, s.primary, s.steps.Fit(2 * size_t(s.n)), s.text.Fit(s.n));
  if (s.stride) GcaStrideStep(s.text.data.get(), s.n);
}

uint32_t GcaBlockDecoder::Finish(Slot& s) {
  if (s.m > outSize_) {
    // Growth doubles up to the block limit but always covers m: from 100,000 bytes, a block of
    // 150,000 gives 200,000.
    const size_t size = std::max<size_t>(s.m, std::min<size_t>(2 * outSize_, kBlockBufferSize));
    std::unique_ptr<uint8_t[], Free> grown(static_cast<uint8_t*>(std::calloc(size, 1)));
    if (!grown) throw std::bad_alloc();
    if (outSize_) std::memcpy(grown.get(), out_.get(), outSize_);
    out_ = std::move(grown);
    outSize_ = size;
  }
  if (s.kind == Slot::kStored) {
    // A stored block replaces output bytes but leaves the position table as it was.
    if (s.m) std::memcpy(out_.get(), s.raw.data.get(), s.m);
  } else if (s.kind == Slot::kCoded) {
    GcaDecodeLzp(s.raw.data.get() + s.a, s.b, s.text.data.get(), s.n, out_.get(), s.m, lzp_.get());
  }
  return s.m;
}

void GcaBlockDecoder::ReadAhead(GcaStream& in, uint64_t wanted) {
  // Blocks smaller than this are not worth a thread of their own.
  constexpr uint32_t kThreadedBlock = 1u << 16;
  uint64_t covered = 0;
  for (unsigned i = 0; i < queued_; ++i) {
    const Slot& s = Queued(i);
    // Past a fault or a block of unknown kind the stream's position means nothing.
    if (s.fault || s.kind == Slot::kUnknown) return;
    covered += s.m;
  }
  // The queue includes the block about to be taken, so it holds at most readAhead_ + 1 blocks,
  // which fits kSlots. With wanted = 3,000,000 and blocks of 1,048,576 bytes, reading stops after
  // two blocks ahead, at 3,145,728. A wanted of 0 reads nothing ahead.
  while (queued_ <= readAhead_ && covered < wanted) {
    // The slot is queued before it is read, so a read fault keeps its place and surfaces when that
    // block's turn comes.
    Slot& next = Queued(queued_++);
    try {
      ReadBlock(in, next);
    } catch (...) {
      next.fault = std::current_exception();
      return;
    }
    if (next.kind == Slot::kUnknown) return;
    covered += next.m;
    if (next.kind == Slot::kCoded && next.n >= kThreadedBlock) {
      try {
        // The reference stays valid because slots_ is a fixed array, and the slot is not refilled
        // until its worker has been joined. An exception leaving the thread function would end the
        // program, so it is kept in the slot.
        next.worker = std::thread([&next] {
          try {
            Transform(next);
          } catch (...) {
            next.fault = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        // No thread to be had: the block is transformed here when it is taken.
      }
    }
  }
}

uint32_t GcaBlockDecoder::DecodeBlock(GcaStream& in, uint64_t wanted) {
  try {
    if (queued_ == 0) {
      // Nothing read ahead: this block is read and transformed here.
      ReadBlock(in, Queued(0));
      queued_ = 1;
    }
    ReadAhead(in, wanted);
    Slot& cur = Queued(0);
    if (cur.worker.joinable()) cur.worker.join();
    // The slot leaves the ring before its fault is rethrown. cur stays usable until the next call,
    // since nothing is read into the ring before then.
    head_ = (head_ + 1) % kSlots;
    --queued_;
    taken_ += cur.bytes;
    if (cur.fault) std::rethrow_exception(cur.fault);
    if (!cur.transformed) Transform(cur);
    return Finish(cur);
  } catch (...) {
    // After any failure the ring is empty and no worker is running, so a later call starts reading
    // wherever the stream then stands.
    DropReadAhead();
    throw;
  }
}

}  // namespace gca
