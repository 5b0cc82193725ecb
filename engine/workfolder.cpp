#include "engine/workfolder.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "engine/engine.h"
#include "engine/folderscan.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace avcore {

namespace {
// The folders made most recently and not yet taken; the oldest is forgotten first.
std::vector<std::string> g_fresh;
constexpr size_t kFreshKept = 16;

void NoteFresh(const std::string& folder) {
  if (g_fresh.size() >= kFreshKept) g_fresh.erase(g_fresh.begin());
  g_fresh.push_back(folder);
}

// Emptied work folders parked under a spare name, to be renamed into the next work
// folder: where the file system discards freed blocks, removing a folder waits for the
// device and renaming one does not. The request server removes them when it is idle.
std::vector<std::string> g_spares;
unsigned g_spareNumber = 0;
constexpr size_t kSparesKept = 8;

// Under the work lock: renames a spare into `folder` when there is one.
platform::NewFolder ReuseSpare(const std::string& folder) {
  while (!g_spares.empty()) {
    platform::NewFolder moved = platform::MoveFolderToNew(g_spares.back(), folder);
    if (moved != platform::NewFolder::kFailed) {
      if (moved == platform::NewFolder::kCreated) g_spares.pop_back();
      return moved;
    }
    platform::RemoveFolderOnce(g_spares.back());
    g_spares.pop_back();
  }
  return platform::NewFolder::kFailed;
}

bool ParkSpare(const std::string& folder) {
  if (!platform::IsEmptyOwnedFolder(folder)) return false;
  std::lock_guard<std::mutex> lock(g.workLock);
  if (g_spares.size() >= kSparesKept) return false;
  std::string spare = platform::JoinPath(g.workRoot, ".spare" + std::to_string(++g_spareNumber));
  if (platform::MoveFolderToNew(folder, spare) != platform::NewFolder::kCreated) return false;
  g_spares.push_back(std::move(spare));
  return true;
}

bool ForgetFresh(const std::string& folder) {
  for (size_t i = g_fresh.size(); i-- > 0;) {
    if (g_fresh[i] == folder) {
      g_fresh.erase(g_fresh.begin() + long(i));
      return true;
    }
  }
  return false;
}
}  // namespace

bool TakeFreshWorkFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g.workLock);
  return ForgetFresh(folder);
}

namespace {
// Under the work lock: the next work-folder name (time and counter).
std::string NextWorkFolderName(const platform::LocalTime& t) {
  ++g.workCounter;
  char name[64];
  std::snprintf(name, sizeof(name), "%04d%04d%04d%02d%02d%02d%04d%05u", t.year, t.month, t.day, t.hour,
                t.minute, t.second, t.millisecond, unsigned(g.workCounter));
  return platform::JoinPath(g.workRoot, name);
}
}  // namespace

std::string WorkFolderName() {
  std::lock_guard<std::mutex> lock(g.workLock);
  return NextWorkFolderName(platform::NowLocal());
}

bool CreateWorkFolder(std::string& folder) {
  {
    std::lock_guard<std::mutex> lock(g.workLock);
    platform::LocalTime t = platform::NowLocal();
    // A name still in use (a folder, or the result list a client has yet to read) takes
    // the next counter value. The work root is made when it is missing.
    bool rootMade = false;
    for (int attempt = 0; attempt < 0x10000; ++attempt) {
      folder = NextWorkFolderName(t);
      if (platform::Exists(folder + ".log")) continue;
      platform::NewFolder made = ReuseSpare(folder);
      if (made == platform::NewFolder::kFailed) made = platform::CreateNewFolder(folder);
      if (made == platform::NewFolder::kNoParent && !rootMade) {
        rootMade = true;
        platform::MakeFolderTree(g.workRoot);
        made = platform::CreateNewFolder(folder);
      }
      if (made == platform::NewFolder::kCreated) {
        NoteFresh(folder);
        return true;
      }
      if (made != platform::NewFolder::kTaken) break;
    }
  }
  // The folder must be listable before it is used. Retried every 100 ms, but not for
  // ever: a work root that cannot be written must not stop the engine.
  for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    if (platform::IsFolder(folder)) return true;
    platform::MakeFolder(folder);
    platform::SleepMs(kRetryIntervalMs);
  }
  return platform::IsFolder(folder);
}

void RemoveWorkFolder(const std::string& folder) {
  bool room;
  {
    std::lock_guard<std::mutex> lock(g.workLock);
    ForgetFresh(folder);
    room = g_spares.size() < kSparesKept;
  }
  if (room) {
    // Parked as a spare once it is empty; a folder its files will not leave is removed.
    if (ParkSpare(folder)) return;
    SubFolderDelete(folder);
    if (ParkSpare(folder)) return;
  }
  FolderDelete(folder);
}

bool HaveSpareFolders() {
  std::lock_guard<std::mutex> lock(g.workLock);
  return !g_spares.empty();
}

void RemoveSpareFolders() {
  std::vector<std::string> spares;
  {
    std::lock_guard<std::mutex> lock(g.workLock);
    spares.swap(g_spares);
  }
  for (const std::string& spare : spares) FolderDelete(spare);
}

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
