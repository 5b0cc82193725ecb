// Fuzzes the compress decoder from memory; the input starts at the flags byte.
#include "plugins/xunz/unz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unz::SpanSource source(data, size);
  unz::Input in(source);
  plugin::VectorSink sink(1 << 20);
  unz::DecodeLzw(in, sink);
  return 0;
}
