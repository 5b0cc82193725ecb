// Fuzz target: any bytes as an SZDD file for XMS_Start.
#include "plugins/common/tests/entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugin_fuzz::RunEntry(XMS_Start, data, size, {"@in", "@work"});
  return 0;
}
