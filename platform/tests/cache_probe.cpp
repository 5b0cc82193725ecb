// A library that only says which version it is. The number goes through the standard
// library's formatting, whose template statics are what could pin a library in memory.
#include <string>

static volatile unsigned g_version = PROBE_VERSION;

extern "C" __attribute__((visibility("default"))) int ProbeVersion() {
  return std::stoi(std::to_string(g_version));
}
