// Scratch folders for tests, benchmarks and fuzz drivers: a fresh folder below $TMPDIR
// (or /tmp), removed with everything in it when its owner is done with it.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "platform/fs.h"

namespace scratch {

// "<$TMPDIR or /tmp>/<prefix>XXXXXX", the pattern of a new folder.
inline std::string TempPattern(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
}

// Makes a new folder after TempPattern; its path, or "" when it cannot be made.
inline std::string NewTempFolder(const std::string& prefix) {
  std::string tmpl = TempPattern(prefix);
  const char* made = mkdtemp(tmpl.data());
  return made ? std::string(made) : std::string();
}

// Owns a new folder for its lifetime. A folder that cannot be made stops the program:
// paths below an empty one would land in the root folder.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "avtest-") : path_(NewTempFolder(prefix)) {
    if (path_.empty()) {
      perror(("cannot make a temporary folder " + TempPattern(prefix)).c_str());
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

// One folder for the whole program, made on first use and removed at exit: for drivers
// that are called many times in one process. The first call's prefix names it.
inline const TempFolder& ProgramFolder(const std::string& prefix) {
  static const TempFolder folder(prefix);
  return folder;
}

}  // namespace scratch
