// Test support: calls a built plug-in's entry the way the engine does (loaded from the data
// folder by its ".dll" name, argv[0] the data folder's "avscan.exe", a null after the last
// argument) and collects what it printed.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "plugins/common/plugin.h"

namespace plugin_test {

struct Run {
  bool called = false;
  int32_t result = 0;
  std::string out, err;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), std::streamsize(data.size()));
}

// Redirects a standard stream to a file for its lifetime.
class Capture {
 public:
  Capture(FILE* stream, int fd) : stream_(stream), fd_(fd) {
    char name[] = "/tmp/plugin-capture-XXXXXX";
    int tmp = mkstemp(name);
    path_ = name;
    std::fflush(stream_);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
  }
  std::string Finish() {
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    std::string text = ReadAll(path_);
    unlink(path_.c_str());
    return text;
  }

 private:
  FILE* stream_;
  int fd_;
  int saved_ = -1;
  std::string path_;
};

inline Run Call(const char* dll, const char* entry, const std::vector<std::string>& args) {
  Run run;
  platform::Library lib;
  if (!lib.Load(AVCORE_BIN_DIR, dll)) return run;
  auto fn = reinterpret_cast<PluginArgvEntry>(lib.Symbol(entry));
  if (!fn) return run;
  std::vector<std::string> all{std::string(AVCORE_BIN_DIR) + "/avscan.exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Capture out(stdout, 1), err(stderr, 2);
  run.result = fn(int32_t(all.size()), argv.data());
  run.called = true;
  run.err = err.Finish();
  run.out = out.Finish();
  return run;
}

// Runs a shell command line quietly; its exit status, or -1.
inline int Shell(const std::string& command) {
  int r = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}
inline bool HaveTool(const std::string& name) { return Shell("command -v " + name) == 0; }

// A fresh temporary folder, removed with everything in it at the end of the scope.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/plugin-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace plugin_test
