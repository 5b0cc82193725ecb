// Explode over arbitrary input: the first byte gives the flags (dictionary size, tree
// count), the next two the output size.
#include <cstdint>

#include "plugins/xzip/decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  plugin::VectorSink sink(1 << 20);
  xzip::Explode(data + 3, size - 3, sink, uint64_t(data[1]) << 8 | data[2], data[0] & 6);
  return 0;
}
