// The container dispatch and the result-list clean-up are not in this build yet: a
// request scans the file itself, as the dispatch does first for every file.
#include "engine/dispatch.h"
#include "engine/scanner.h"

namespace avcore {

int GetCommpressType(const std::string& path, int executableFlag, int, char* verdict) {
  Scanner(g_signatures, g_white, path, executableFlag, verdict);
  return 0;
}

void IgnoreResult(const char*) {}

}  // namespace avcore
