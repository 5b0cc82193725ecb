// Fuzz target: any bytes as a RAR archive for UNRAR_Start.
#include "plugins/common/tests/entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugin_fuzz::RunEntry(UNRAR_Start, data, size, {"@in", "@work"});
  return 0;
}
