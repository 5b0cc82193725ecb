// Test helpers: a temporary folder for one test, deleted with everything in it afterwards,
// and whole-file reads and writes.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "platform/fs.h"
#include "platform/tests/temp_folder.h"

namespace store::testing {

using TempFolder = scratch::TempFolder;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace store::testing
