// Fuzz target: the whole plug-in entry on an arbitrary archive, extracting into a
// temporary folder that is emptied after each run.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "plugins/common/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root = [] {
    char tmpl[] = "/tmp/x7z-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  static bool once = [] {
    setenv("AVCORE_EXTRACT_LIMIT", "16777216", 1);
    std::freopen("/dev/null", "w", stdout);
    return true;
  }();
  (void)once;
  std::string archive = root + "/in.7z", out = root + "/out";
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string prog = "avscan.exe", cmd = "e";
  char* argv[] = {prog.data(), cmd.data(), archive.data(), out.data(), nullptr};
  UN7z_Start(4, argv);
  platform::DeleteTreeRetry(out, 1, 0);
  return 0;
}
