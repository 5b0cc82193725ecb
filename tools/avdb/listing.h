// Disassembly listings of a sample executable, as the engine's disassembly scan matches
// them: the listing plug-in of the data folder writes them, and the files the engine
// would compare are returned with their digests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/md5.h"

namespace avdb {

struct ListingFile {
  std::string name;
  uint64_t size = 0;
  avcore::Digest digest;
};

// Runs "xpeek.dll" of `pluginFolder` on `executable` in a temporary folder. `out` gets, in
// the order of the engine's walk, every listing file the engine compares: all but the
// ".asm" files of `minimumAsm` bytes or less ("[huristicrange2]"). `written` counts every
// file the plug-in wrote.
// False with a message when the plug-in cannot be run.
bool ExecutableListings(const std::string& pluginFolder, const std::string& executable, uint32_t minimumAsm,
                        std::vector<ListingFile>& out, size_t& written, std::string& error);

}  // namespace avdb
