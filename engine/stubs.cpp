// Placeholders for the parts of the scan that are not in this build yet: every file
// is answered clean through the real request path.
#include <cstdio>

#include "engine/database.h"
#include "engine/dispatch.h"

namespace avcore {

void LoadNameDatabase() {}
void ReleaseNameDatabase() {}
void LoadSignatureDatabase() {}
void ReleaseSignatureDatabase() {}
void LoadWhiteDatabase() {}
void ReleaseWhiteDatabase() {}
bool StampCheck(const std::string&, StampRecord&) { return false; }
void RegisterFolderWhite(const std::string& folder) { std::printf("%s\n", folder.c_str()); }
bool IsWhiteListed(const std::string&) { return false; }
int GetCommpressType(const std::string&, int, int, char* verdict) {
  verdict[0] = '\0';
  return 0;
}
void IgnoreResult(const char*) {}

}  // namespace avcore
