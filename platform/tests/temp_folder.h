// Scratch folders for tests and benchmarks: a fresh folder below /tmp, removed with
// everything in it when its owner is done with it.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/fs.h"

namespace scratch {

// Makes "/tmp/<prefix>XXXXXX"; its path, or "" when it cannot be made.
inline std::string NewTempFolder(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  const char* made = mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

// Owns a new folder for its lifetime. A folder that cannot be made stops the program:
// paths below an empty one would land in the root folder.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "avtest-") : path_(NewTempFolder(prefix)) {
    if (path_.empty()) {
      perror(("cannot make a temporary folder /tmp/" + prefix + "XXXXXX").c_str());
      abort();
    }
  }
  ~TempFolder() { platform::DeleteTreeRetry(path_, 3, 10); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace scratch
