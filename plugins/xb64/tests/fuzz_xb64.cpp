// Fuzzes the whole entry on arbitrary text.
#include "plugins/common/tests/entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugin_fuzz::RunEntry(UNB64_Start, data, size, {"@in", "@work"});
  return 0;
}
