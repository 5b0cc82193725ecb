// xcab: extracts a Microsoft cabinet file into the work folder through the platform's
// cabinet iterator. Every stored name is made relative and kept inside the work folder.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cabinet/cabinet.h"
#include "platform/fs.h"
#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/common/safepath.h"

namespace {

// The work folder followed by a separator; every target starts with it.
std::string g_destination;
// The work folder itself, the limit for the folders created on the way to a target.
std::string g_workFolder;

// The target for a stored name: the destination and the name made relative. A target
// that would not fit the iterator's buffer keeps only the name's last component, cut
// to the room left.
std::string TargetFor(const char* stored) {
  std::string rel = plugin::SafeRelativeName(stored ? stored : "");
  std::string target = g_destination + rel;
  if (target.size() < platform::kCabMaxPath) return target;
  std::string last = plugin::SafeRelativeName(rel, false);
  size_t used = g_destination.size();
  size_t room = used < platform::kCabMaxPath - 1 ? platform::kCabMaxPath - 1 - used : 0;
  return g_destination + last.substr(0, room);
}

uint32_t CabinetCallback(void*, platform::CabNotification notification, uintptr_t param1,
                         uintptr_t) {
  switch (notification) {
    case platform::CabNotification::kFileInCabinet: {
      auto* info = reinterpret_cast<platform::FileInCabinetInfo*>(param1);
      std::string target = TargetFor(info->nameInCabinet);
      // Members stored under a folder get that folder inside the work folder.
      plugin::MakeParentFolders(g_workFolder, target);
      std::snprintf(info->fullTargetName, sizeof(info->fullTargetName), "%s", target.c_str());
      return platform::kCabFileCopy;
    }
    case platform::CabNotification::kFileExtracted: {
      auto* paths = reinterpret_cast<const platform::CabFilePaths*>(param1);
      std::printf("Extracted %s\n", paths->target);
      return 0;
    }
    case platform::CabNotification::kNeedNewCabinet:  // no other path to offer
    default:
      return 0;
  }
}

}  // namespace

PLUGIN_ENTRY int32_t CAB_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  g_destination.clear();
  g_workFolder.clear();
  if (argc < 3) return -1;

  g_workFolder = argv[2];
  while (g_workFolder.size() > 1 && g_workFolder.back() == '/') g_workFolder.pop_back();
  platform::MakeFolder(g_workFolder);
  g_destination = g_workFolder + "/";

  if (!platform::IterateCabinet(argv[1], nullptr, CabinetCallback)) {
    std::printf("SetupIterateCabinet() Error : %s\n",
                platform::CabinetErrorText(platform::CabinetLastError()).c_str());
  }
  std::fflush(stdout);
  return 0;
}
