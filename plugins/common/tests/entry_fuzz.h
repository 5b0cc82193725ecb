// libFuzzer driver for an argument-vector entry: the fuzz input becomes the input file,
// the entry extracts it into a fresh work folder, and everything is removed again. A
// file left anywhere but in the work folder aborts the run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tests/temp_folder.h"
#include "plugins/common/plugin.h"

namespace plugin_fuzz {

// In an argument list, "@in" stands for the input file (named `inputName`), "@out" for an
// output file inside the work folder, and "@work" for the work folder, also at the end of
// a switch it is glued to ("-o@work").
inline void RunEntry(PluginArgvEntry entry, const uint8_t* data, size_t size,
                     const std::vector<std::string>& layout, const char* inputName = "input.bin") {
  static const std::string root = [] {
    // Keeps every run small: the budget cuts what a bomb expands to.
    setenv("AVCORE_EXTRACT_LIMIT", "1048576", 1);
    return scratch::ProgramFolder("avfuzz-").path();
  }();
  const std::string input = root + "/" + inputName, work = root + "/work";
  FILE* f = std::fopen(input.c_str(), "wb");
  if (!f) abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::filesystem::create_directory(work);

  std::vector<std::string> strings{root + "/avscan.exe"};
  const std::string glued = "@work";
  for (const std::string& a : layout) {
    if (a == "@in")
      strings.push_back(input);
    else if (a == "@out")
      strings.push_back(work + "/out");
    else if (a.size() >= glued.size() && a.compare(a.size() - glued.size(), glued.size(), glued) == 0)
      strings.push_back(a.substr(0, a.size() - glued.size()) + work);
    else
      strings.push_back(a);
  }
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  entry(int32_t(strings.size()), argv.data());

  std::filesystem::remove_all(work);
  std::filesystem::remove(input);
  if (!std::filesystem::is_empty(root)) abort();
}

}  // namespace plugin_fuzz
