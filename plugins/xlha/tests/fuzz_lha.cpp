// libFuzzer target: LHA_Start on an arbitrary archive, called as the engine calls it
// ("-xq2w=<work folder>", then the archive). Inputs that start "MZ" are also read under
// an ".exe" name, which makes the plug-in search them for a self-extracting archive.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "plugins/common/plugin.h"
#include "plugins/common/tests/entry_fuzz.h"

namespace {

// The driver passes the work folder and the input; what the plug-in prints is dropped.
int32_t EngineCall(int32_t, char** argv) {
  std::string prog = argv[0], command = std::string("-xq2w=") + argv[1], input = argv[2];
  char head[2] = {};
  if (FILE* f = std::fopen(input.c_str(), "rb")) {
    if (std::fread(head, 1, 2, f) != 2) head[0] = 0;
    std::fclose(f);
  }
  std::string exe = input + ".exe";
  bool sfx = head[0] == 'M' && head[1] == 'Z' && link(input.c_str(), exe.c_str()) == 0;
  if (sfx) input = exe;
  static FILE* quiet = std::fopen("/dev/null", "w");
  FILE* out = stdout;
  FILE* err = stderr;
  stdout = stderr = quiet;
  char* args[] = {prog.data(), command.data(), input.data(), nullptr};
  LHA_Start(3, args);
  std::fflush(quiet);
  stdout = out;
  stderr = err;
  if (sfx) unlink(exe.c_str());
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plugin_fuzz::RunEntry(EngineCall, data, size, {"@work", "@in"});
  return 0;
}
