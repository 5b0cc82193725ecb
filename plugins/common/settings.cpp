#include "plugins/common/settings.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "platform/paths.h"

namespace plugin {

std::string DataFolderFromProgram(const char* argv0) {
  if (!argv0) return ".";
  std::string folder = platform::FolderOf(argv0);
  return folder.empty() ? "." : folder;
}

std::string ReadTextSetting(const std::string& dataFolder, const char* section,
                            const std::string& fallback) {
  std::string value = fallback;
  FILE* f = std::fopen(platform::JoinPath(dataFolder, "fastscan.ini").c_str(), "r");
  if (!f) return value;
  char line[1024];
  while (std::fgets(line, sizeof(line), f)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (strcasecmp(line, section) != 0) continue;
    if (!std::fgets(line, sizeof(line), f)) break;
    line[std::strcspn(line, "\r\n")] = '\0';
    value = line;
  }
  std::fclose(f);
  return value;
}

}  // namespace plugin
