// Block decoder on arbitrary input: blocks are decoded one after another, as a solid
// stream would be, until the input is used up or a block fails with code 5. The same
// input is decoded again with blocks read ahead (on threads of their own), which must
// give the same blocks, and then fail where the first pass ended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "plugins/common/crc.h"
#include "plugins/xgca/gca_block.h"

namespace {

gca::GcaBlockDecoder* NewDecoder() {
  auto* d = new gca::GcaBlockDecoder;
  if (!d->Allocate()) std::abort();
  return d;
}

// Each block's size and CRC.
using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;

void Take(gca::GcaBlockDecoder& d, gca::GcaStream& in, uint64_t wanted, Blocks& blocks) {
  uint32_t m = d.DecodeBlock(in, wanted);
  blocks.emplace_back(m, plugin::Crc32(0, d.output(), m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static gca::GcaBlockDecoder* plain = NewDecoder();
  static gca::GcaBlockDecoder* ahead = NewDecoder();
  plain->ResetLzpTable();
  Blocks first;
  {
    gca::GcaMemoryStream in(data, size);
    try {
      while (in.Position() < size) Take(*plain, in, 0, first);
    } catch (const gca::GflException& e) {
      if (e.code() != gca::kGflCorrupt) std::abort();
    }
  }
  // Read on past the end, the second pass fails at the block after the last one.
  ahead->ResetLzpTable();
  ahead->SetReadAhead(1 + unsigned(size % gca::GcaBlockDecoder::kMaxReadAhead));
  Blocks second;
  gca::GcaMemoryStream in(data, size);
  try {
    while (second.size() <= first.size()) Take(*ahead, in, UINT64_MAX, second);
  } catch (const gca::GflException& e) {
    if (e.code() != gca::kGflCorrupt) std::abort();
  }
  if (second != first) std::abort();
  return 0;
}
