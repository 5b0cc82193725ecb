// Test-only GCA block encoder: every stage the block decoder undoes, written from the
// format's decoding rules (range coder, symbol stage with move-to-front and run lengths,
// Burrows-Wheeler transform, stride step, LZP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugins/xgca/gca_block.h"

namespace gcatest {

// Mirrors gca::GcaRangeDecoder: the first output byte is the one the decoder discards;
// carries propagate into bytes already written.
class RangeEncoder {
 public:
  RangeEncoder() { out_.push_back(0); }
  void Encode(uint32_t& p, unsigned shift, int bit);
  void EncodeMixed(uint32_t& p, unsigned sp, uint32_t& q, unsigned sq, uint32_t w, int bit);
  void EncodeDirect(int bit);
  // Number code over 32 step probabilities (values from 2^31 on take all 32 steps).
  void EncodeNumber(uint32_t* steps, unsigned shift, uint32_t value);
  void EncodeNumberMixed(uint32_t* steps, unsigned shift, uint32_t* context,
                         unsigned contextShift, uint32_t w, uint32_t value);
  // Flushes; trailing zero bytes are dropped since the decoder reads zeros past the end.
  std::vector<uint8_t> Finish();

 private:
  void Normalise();
  uint64_t low_ = 0;
  uint32_t range_ = 0x80000000u;
  std::vector<uint8_t> out_;
};

uint32_t ModelWord(bool stride, bool mtf, bool runs, unsigned ws, unsigned wr, unsigned s0,
                   unsigned r0, unsigned s1, unsigned r1);

// Stream 1 for n symbols under the model word (runs are maximal).
std::vector<uint8_t> EncodeSymbols(const uint8_t* data, size_t n, uint32_t model);

// Cyclic Burrows-Wheeler transform: the last column of the sorted rotations and the row
// of the unrotated text.
std::vector<uint8_t> ForwardBwt(const uint8_t* data, uint32_t n, uint32_t& primary);

// LZP stage encoder. With `carry` the position table lives on from block to block, as
// the decoder's does; otherwise the encoder only trusts positions of the current block,
// which makes each block decodable whatever came before it.
class LzpEncoder {
 public:
  explicit LzpEncoder(bool carry = false);
  // Splits m bytes into the literal text and stream 2.
  void Encode(const uint8_t* data, uint32_t m, std::vector<uint8_t>& text,
              std::vector<uint8_t>& stream);
  bool carry() const { return carry_; }
  std::vector<int32_t>& table() { return table_; }
  // Matches whose source position was recorded by an earlier block.
  uint64_t crossBlockMatches = 0;

 private:
  std::vector<int32_t> table_;
  bool carry_;
};

enum class BlockKind { kStored, kGcf1, kGcf2 };

struct BlockOptions {
  BlockKind kind = BlockKind::kGcf1;
  uint32_t model = gca::kGcf1Model;  // GCF2 only
  bool storeIfLarger = true;         // fall back to a stored block when nothing is gained
};

std::vector<uint8_t> EncodeBlock(const uint8_t* data, uint32_t m, const BlockOptions& options,
                                 LzpEncoder& lzp);
// Splits the data into blocks of blockSize bytes (one empty block for empty data).
std::vector<uint8_t> EncodeBlocks(const uint8_t* data, size_t size, const BlockOptions& options,
                                  LzpEncoder& lzp, size_t blockSize = 0x100000);

}  // namespace gcatest
