// Test helper: calls a plug-in's argument-vector entry with exactly the given arguments
// (argv[0] included) and collects what it printed on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/common/tests/plugin_output.h"

namespace plugintest {

struct CallResult {
  bool called = false;  // the library and its entry were found
  int32_t result = 0;
  std::string out;      // standard output during the call
};

using plugin_test::ProgramName;

inline CallResult CallPlugin(const char* dll, const char* entry, const std::vector<std::string>& args) {
  CallResult r;
  std::string error;
  plugin_test::StreamCapture out(stdout, 1);
  r.called = plugin_test::CallArgv(dll, entry, args, r.result, error);
  r.out = out.Finish();
  return r;
}

}  // namespace plugintest
