// Fuzzes the whole entry on arbitrary bytes taken as an executable.
#include "plugins/common/tests/entry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugin_fuzz::RunEntry(XPEEK_Start, data, size, {"-s", "-o@work", "@in"}, "input.exe");
  return 0;
}
