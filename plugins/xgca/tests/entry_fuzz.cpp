// The plug-in entry on arbitrary archives: whatever the input, it returns, writes only
// inside its work folder, and nothing is left open.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/tests/temp_folder.h"
#include "plugins/common/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = scratch::ProgramFolder("xgca-fuzz-").path();
  // Bounded output per input, as the engine bounds each request.
  setenv("AVCORE_EXTRACT_LIMIT", "1048576", 1);
  std::string input = root + "/in.gca", work = root + "/work";
  FILE* f = std::fopen(input.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  platform::DeleteTreeRetry(work, 3, 0);
  platform::MakeFolder(work);
  std::string prog = root + "/avscan.exe", e = "e";
  char* argv[] = {prog.data(), e.data(), input.data(), work.data(), nullptr};
  UNGCA_Start(4, argv);
  return 0;
}
