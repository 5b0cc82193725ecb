// Block decoder on arbitrary input: blocks are decoded one after another, as a solid
// stream would be, until the input is used up or a block fails with code 5.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "plugins/xgca/gca_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static gca::GcaBlockDecoder* decoder = [] {
    auto* d = new gca::GcaBlockDecoder;
    if (!d->Allocate()) std::abort();
    return d;
  }();
  decoder->ResetLzpTable();
  gca::GcaMemoryStream in(data, size);
  try {
    while (in.Position() < size) decoder->DecodeBlock(in);
  } catch (const gca::GflException& e) {
    if (e.code() != gca::kGflCorrupt) std::abort();
  }
  return 0;
}
