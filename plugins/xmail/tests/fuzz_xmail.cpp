// Fuzzes the whole entry on arbitrary messages.
#include "plugins/common/tests/entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugin_fuzz::RunEntry(XMAIL_Start, data, size, {"@in", "@work"});
  return 0;
}
