// The GCA block decoder. A block is stored ("GCF0") or compressed ("GCF1", "GCF2"):
// adaptive binary range coding of move-to-front / run-length symbols with order-0 and
// order-1 models, an inverse Burrows-Wheeler transform, an optional stride XOR, and an
// LZP stage that replays long matches predicted by the two preceding bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "plugins/xgca/gca_stream.h"

namespace gca {

inline constexpr uint32_t kBlockBufferSize = 0x100020;  // raw block, decoded block
inline constexpr uint32_t kTextBufferSize = 0x100000;   // symbols, transformed text
inline constexpr uint32_t kLzpTableSize = 65536;
inline constexpr uint32_t kGcf1Model = 0x11005600;  // move-to-front, run lengths, shifts 5/6

// Model word fields.
inline constexpr uint32_t kModelStride = 1u << 31;
inline constexpr uint32_t kModelMtf = 1u << 28;
inline constexpr uint32_t kModelRuns = 1u << 24;

inline constexpr uint32_t kProbabilityOne = 4096;
inline constexpr uint32_t kProbabilityStart = 2048;

// Binary range decoder with 12-bit probabilities and a 31-bit window. Bytes past the end
// of its input read as 0.
class GcaRangeDecoder {
 public:
  void Start(const uint8_t* data, size_t size) {
    cur_ = data;
    end_ = data + size;
    NextByte();
    uint32_t c = NextByte();
    range_ = 128;
    b_ = c;
    low_ = c >> 1;
  }

  // One decision with probability p (of a 0) and adaptation shift s. Worked out without a
  // branch on the decision: after the transform it is hard to predict.
  uint32_t Decide(uint32_t& p, unsigned s) {
    Normalise();
    const uint32_t mask = Split((range_ >> 12) * p);
    Adapt(p, s, mask);
    return mask & 1;
  }

  // One decision with an order-0 probability p and an order-1 probability q mixed at
  // weight w quarters on q's side; both adapt with their own shifts.
  uint32_t DecideMixed(uint32_t& p, unsigned sp, uint32_t& q, unsigned sq, uint32_t w) {
    Normalise();
    const uint32_t mask = Split((range_ >> 12) * ((p * (4 - w) + q * w) >> 2));
    Adapt(p, sp, mask);
    Adapt(q, sq, mask);
    return mask & 1;
  }

  uint32_t DirectBit() {
    Normalise();
    uint32_t half = range_ >> 1;
    if (low_ < half) {
      range_ = half;
      return 0;
    }
    low_ -= half;
    range_ -= half;
    return 1;
  }

 private:
  uint32_t NextByte() { return cur_ < end_ ? *cur_++ : 0; }

  // Takes the part of the range below `bound` (a 0) or above it (a 1); all ones for a 1,
  // 0 for a 0.
  uint32_t Split(uint32_t bound) {
    const uint32_t mask = 0u - uint32_t(low_ >= bound);
    range_ = (bound & ~mask) | ((range_ - bound) & mask);
    low_ -= bound & mask;
    return mask;
  }
  // Moves p towards the decision just taken (mask as Split gives it).
  static void Adapt(uint32_t& p, unsigned s, uint32_t mask) {
    p += ((kProbabilityOne - p) >> s) & ~mask;
    p -= (p >> s) & mask;
  }

  void Normalise() {
    if (range_ > 0x800000) return;
    // Only a corrupt stream can drive the range to zero; it would never grow back.
    if (range_ == 0) throw GflException(kGflCorrupt);
    do {
      uint32_t c = NextByte();
      low_ = (low_ << 8) | ((b_ & 1) << 7) | (c >> 1);
      b_ = c;
      range_ <<= 8;
    } while (range_ <= 0x800000);
  }

  uint32_t low_ = 0;
  uint32_t range_ = 0;
  uint32_t b_ = 0;
  const uint8_t* cur_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// Probability tables of the symbol stage.
struct GcaModelTables {
  uint32_t symbols0[256];
  uint32_t runs0[32];
  uint32_t symbols1[256 * 256];
  uint32_t runs1[256 * 32];
};

// The stages, usable on their own (tests, benchmarks).
// Decodes n symbols from stream 1 under the model word.
void GcaDecodeSymbols(const uint8_t* stream, size_t size, uint32_t model, uint8_t* out,
                      uint32_t n, GcaModelTables& tables);
// Inverse transform of the n bytes `last` with the primary index; `steps` holds 2n words.
void GcaInverseBwt(const uint8_t* last, uint32_t n, uint32_t primary, uint32_t* steps, uint8_t* out);
// XORs the byte at every 1023rd position with the low byte of its position.
void GcaStrideStep(uint8_t* text, uint32_t n);
// Rebuilds m output bytes from the n-byte text and stream 2; `table` is the position
// table (65,536 entries) that carries over from block to block. It holds each position
// plus one, so 0 is the entry never written and a zeroed table is a fresh one.
void GcaDecodeLzp(const uint8_t* stream, size_t size, const uint8_t* text, uint32_t n,
                  uint8_t* out, uint32_t m, uint32_t* table);

class GcaBlockDecoder {
 public:
  GcaBlockDecoder() = default;
  ~GcaBlockDecoder() { Release(); }
  GcaBlockDecoder(const GcaBlockDecoder&) = delete;
  GcaBlockDecoder& operator=(const GcaBlockDecoder&) = delete;

  // Prepares the decoder and clears the position table; false when memory is short.
  // Block buffers grow with the blocks met (std::bad_alloc when they cannot).
  bool Allocate();
  void Release();
  bool allocated() const { return lzp_ != nullptr; }
  // Forgets every position of earlier blocks.
  void ResetLzpTable();

  // Reads one block from `in` and decodes it into output(). Returns the number of bytes
  // produced, or 0 for a block of unknown kind (only its 8 header bytes are consumed).
  // Throws GflException code 5 for a short or corrupt block.
  //
  // `wanted` is how many bytes the caller is still certain to take from this run of
  // blocks, this one included. While the blocks read so far give less, further blocks are
  // read at once (up to readAhead() of them) and their first stages run on threads of
  // their own while this one is decoded; a fault in one is reported when it is taken. The
  // next call must then continue the same run of blocks (or DropReadAhead be called).
  uint32_t DecodeBlock(GcaStream& in, uint64_t wanted = 0);
  const uint8_t* output() const { return out_.get(); }
  // Forgets the blocks read ahead (the stream has moved elsewhere).
  void DropReadAhead();
  bool HasReadAhead() const { return queued_ > 0; }
  // Bytes of the stream that the blocks taken since the last DropReadAhead were read from:
  // where the next block to take starts, counted from where the run began.
  uint64_t TakenBytes() const { return taken_; }
  // How many blocks may be read ahead: one a spare core, 1 to kMaxReadAhead; set for tests.
  static constexpr unsigned kMaxReadAhead = 8;
  unsigned readAhead() const { return readAhead_; }
  void SetReadAhead(unsigned blocks);

 private:
  template <typename T>
  struct Buffer {
    std::unique_ptr<T[]> data;
    size_t size = 0;
    T* Fit(size_t n) {
      if (n > size || !data) {
        data.reset();
        data.reset(new T[n ? n : 1]);
        size = n;
      }
      return data.get();
    }
  };
  // The word arrays of the inverse transform. Their loads are random, so large ones sit in
  // huge pages, where a load does not also miss the page tables.
  class Words {
   public:
    Words() = default;
    Words(Words&& o) noexcept { Swap(o); }
    Words& operator=(Words&& o) noexcept {
      Words gone(std::move(o));
      Swap(gone);
      return *this;
    }
    ~Words() { Drop(); }
    uint32_t* Fit(size_t n);

   private:
    void Swap(Words& o) noexcept;
    void Drop();
    uint32_t* data_ = nullptr;
    size_t capacity_ = 0;  // words
    size_t mapped_ = 0;    // bytes, for huge pages; 0 for an ordinary allocation
  };
  // One block between reading and its LZP stage.
  struct Slot {
    enum Kind { kUnknown, kStored, kCoded } kind = kUnknown;
    uint32_t m = 0, n = 0, primary = 0, a = 0, b = 0, model = 0;
    uint64_t bytes = 0;  // read from the stream, header included
    bool stride = false;
    bool transformed = false;
    std::exception_ptr fault;
    Buffer<uint8_t> raw, symbols, text;  // raw: stored bytes, or stream 1 then stream 2
    Words steps;  // of the inverse transform
    std::unique_ptr<GcaModelTables> tables;
    std::thread worker;  // running Transform on a block read ahead
  };
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };

  static void ReadBlock(GcaStream& in, Slot& s);
  static void Transform(Slot& s);
  uint32_t Finish(Slot& s);
  Slot& Queued(unsigned i) { return slots_[(head_ + i) % kSlots]; }
  void ReadAhead(GcaStream& in, uint64_t wanted);

  // A ring of the blocks read and not yet taken: the next one to take, then those read
  // ahead of it.
  static constexpr unsigned kSlots = kMaxReadAhead + 1;
  Slot slots_[kSlots];
  unsigned head_ = 0, queued_ = 0;
  uint64_t taken_ = 0;
  unsigned readAhead_ = DefaultReadAhead();
  static unsigned DefaultReadAhead();
  // Output of the last block. Positions never written read as 0 (a match may copy from
  // them), so it grows zero-filled and keeps what earlier blocks left.
  std::unique_ptr<uint8_t[], Free> out_;
  size_t outSize_ = 0;
  std::unique_ptr<uint32_t[], Free> lzp_;
};

}  // namespace gca
