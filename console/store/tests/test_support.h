// A temporary folder for one test, deleted with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/fs.h"

namespace store::testing {

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/store-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempFolder() { platform::DeleteTreeRetry(path_, 3, 10); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
