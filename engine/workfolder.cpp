#include "engine/workfolder.h"

#include <vector>

#include "engine/engine.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace avcore {

void EmptyFolder(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(folder, entries)) return;
  for (const platform::FolderEntry& e : entries) {
    std::string path = platform::JoinPath(folder, e.name);
    if (e.isFolder) {
      EmptyFolder(path);
      platform::RemoveFolderOnce(path);
    } else {
      // Files are retried for a while (every 100 ms) rather than for ever, so a file
      // that cannot be deleted never stops the engine from starting or ending.
      platform::DeleteFileRetry(path, 50, 100);
    }
  }
}

}  // namespace avcore
