// Test support: calls a plug-in entry as plugin_harness.h does and collects what it printed
// on standard output and standard error during the call.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "plugins/common/tests/plugin_harness.h"

namespace plugin_test {

struct Printed {
  int32_t result = 0;
  std::string out, err;
};

// Points a standard stream at a scratch file until Finish.
class StreamCapture {
 public:
  StreamCapture(FILE* stream, int fd) : stream_(stream), fd_(fd) {
    char tmpl[] = "/tmp/avtest-stream-XXXXXX";
    int tmp = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stream_);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
  }
  std::string Finish() {
    std::fflush(stream_);
    dup2(saved_, fd_);
    close(saved_);
    std::string text = ReadFile(path_);
    unlink(path_.c_str());
    return text;
  }

 private:
  FILE* stream_;
  int fd_;
  int saved_ = -1;
  std::string path_;
};

inline Printed CallPrinting(const char* dll, const char* entry, const std::vector<std::string>& args) {
  Printed p;
  StreamCapture out(stdout, 1), err(stderr, 2);
  p.result = CallEntry(dll, entry, args);
  p.err = err.Finish();
  p.out = out.Finish();
  return p;
}

inline bool HaveTool(const std::string& name) {
  return Shell("command -v " + name + " >/dev/null 2>&1");
}

}  // namespace plugin_test
