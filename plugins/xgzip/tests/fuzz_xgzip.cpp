// Fuzzes the whole entry, called as the engine calls it.
#include "plugins/common/tests/entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugin_fuzz::RunEntry(GZIP_Start, data, size, {"-d", "@in", "@out"});
  return 0;
}
