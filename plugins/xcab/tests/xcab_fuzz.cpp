// Fuzz target: any bytes as a cabinet file for CAB_Start.
#include "plugins/common/tests/entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugin_fuzz::RunEntry(CAB_Start, data, size, {"@in", "@work"});
  return 0;
}
