// libFuzzer target: UNARJ_Start on an arbitrary archive, called as the engine calls it.
#include <cstdio>

#include "plugins/common/plugin.h"
#include "plugins/common/tests/entry_fuzz.h"

namespace {

// What the plug-in prints is dropped; sanitizer reports still reach standard error.
int32_t Quiet(int32_t argc, char** argv) {
  static FILE* quiet = std::fopen("/dev/null", "w");
  FILE* out = stdout;
  stdout = quiet;
  UNARJ_Start(argc, argv);
  std::fflush(quiet);
  stdout = out;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugin_fuzz::RunEntry(Quiet, data, size, {"e", "@in", "@work"});
  return 0;
}
