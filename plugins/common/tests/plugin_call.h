// Test helper: loads a built plug-in from the data folder the way the engine does, calls
// its argument-vector entry once and collects what it printed on standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "plugins/common/plugin.h"

namespace plugintest {

struct CallResult {
  bool called = false;  // the library and its entry were found
  int32_t result = 0;
  std::string out;      // standard output during the call
};

// The program name the engine passes as argv[0].
inline std::string ProgramName() { return std::string(AVCORE_BIN_DIR) + "/avscan.exe"; }

inline CallResult CallPlugin(const char* dll, const char* entry, const std::vector<std::string>& args) {
  CallResult r;
  platform::Library lib;
  if (!lib.Load(AVCORE_BIN_DIR, dll)) return r;
  auto fn = reinterpret_cast<PluginArgvEntry>(lib.Symbol(entry));
  if (!fn) return r;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  char tmpl[] = "/tmp/plugin-out-XXXXXX";
  int fd = mkstemp(tmpl);
  std::fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  r.result = fn(int32_t(args.size()), argv.data());
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  r.called = true;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) r.out.append(buf, size_t(n));
  close(fd);
  unlink(tmpl);
  return r;
}

}  // namespace plugintest
