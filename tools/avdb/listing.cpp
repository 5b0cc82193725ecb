/*
 * Runs the disassembly plug-in on one executable and digests the listings it leaves in a fresh
 * temporary folder. The plug-in is called through its argument-vector entry and unloaded before
 * the folder is read, so results pass between the two only as files. The folder is deleted once
 * the listings have been read, even after a read error.
 */
#include "tools/avdb/listing.h"

#include <stdlib.h>
#include <strings.h>

#include <cstdio>

#include "platform/dynlib.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "plugins/common/plugin.h"

namespace avdb {

namespace {

bool HasExtension(const std::string& name, const char* ext) {
  // The size test keeps the pointer below from starting before the name.
  size_t n = std::char_traits<char>::length(ext);
  return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

// Appends to `data`, so the caller passes an empty string.
bool ReadWhole(const std::string& path, std::string& data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

}  // namespace

bool ExecutableListings(const std::string& pluginFolder, const std::string& executable, uint32_t minimumAsm,
                        std::vector<ListingFile>& out, size_t& written, std::string& error) {
  out.clear();
  written = 0;
  platform::Library lib;
  if (!lib.Load(pluginFolder, "xpeek.dll")) {
    error = "the disassembly plug-in cannot be loaded from " + pluginFolder + ": " + lib.error();
    return false;
  }
  auto entry = reinterpret_cast<PluginArgvEntry>(lib.Symbol("XPEEK_Start"));
  if (!entry) {
    error = "the disassembly plug-in has no XPEEK_Start";
    return false;
  }
  const char* tmp = getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/avdb-listing-XXXXXX";
  // mkdtemp replaces the X's in place, so `folder` then holds the real name.
  if (!mkdtemp(folder.data())) {
    error = "cannot create a temporary folder in " + platform::FolderOf(folder);
    return false;
  }
  // The engine's argument vector; the input as an absolute path, as the engine gives it.
  std::string args[] = {platform::JoinPath(pluginFolder, "avscan.exe"), "-s", "-o" + folder,
                        platform::AbsolutePath(executable)};
  // Points into `args`, which must outlive the call. The closing null is not part of the count of
  // 4.
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
  entry(4, argv);
  lib.Unload();

  std::vector<platform::FolderEntry> entries;
  platform::ListFolder(folder, entries);
  bool ok = true;
  for (const platform::FolderEntry& e : entries) {
    if (e.isFolder) continue;
    // Counted before the size filter, so a caller can tell "nothing listed" from "listed but too
    // short". With a minimum of 512, a 512-byte ".asm" file is dropped and a 513-byte one kept.
    ++written;
    std::string data;
    if (!ReadWhole(platform::JoinPath(folder, e.name), data)) {
      error = "cannot read the listing " + e.name;
      ok = false;
      break;
    }
    // The engine leaves short ".asm" listings out; everything else it compares.
    if (HasExtension(e.name, ".asm") && data.size() <= minimumAsm) continue;
    out.push_back({e.name, data.size(), avcore::Md5Of(reinterpret_cast<const uint8_t*>(data.data()), data.size())});
  }
  platform::DeleteTreeRetry(folder, 3, 10);
  return ok;
}

}  // namespace avdb
