// Unshrink over arbitrary input; the first two bytes give the output size.
#include <cstdint>

#include "plugins/xzip/decoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  plugin::VectorSink sink(1 << 20);
  xzip::Unshrink(data + 2, size - 2, sink, uint64_t(data[0]) << 8 | data[1]);
  return 0;
}
