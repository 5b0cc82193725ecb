// Fuzzes the whole entry on arbitrary bytes taken as an executable. The work folder
// arrives glued to its switch ("-o<folder>"), so the argument vector is built here.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "plugins/common/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string root;
  if (root.empty()) {
    char tmpl[] = "/tmp/avfuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    root = tmpl;
    setenv("AVCORE_EXTRACT_LIMIT", "1048576", 1);
  }
  const std::string input = root + "/input.exe", work = root + "/work";
  FILE* f = std::fopen(input.c_str(), "wb");
  if (!f) abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::filesystem::create_directory(work);

  std::string strings[] = {root + "/avscan.exe", "-s", "-o" + work, input};
  char* argv[] = {strings[0].data(), strings[1].data(), strings[2].data(), strings[3].data(), nullptr};
  XPEEK_Start(4, argv);

  std::filesystem::remove_all(work);
  std::filesystem::remove(input);
  // Anything left beside the work folder was written outside it.
  if (!std::filesystem::is_empty(root)) abort();
  return 0;
}
