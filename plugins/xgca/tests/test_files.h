// Small file helpers of the GCA tests.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/tests/temp_folder.h"

namespace gcatest {

using TempFolder = scratch::TempFolder;

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every file below the folder as "relative/path=content" lines, sorted, folders as "name/".
inline void ListTree(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  std::vector<platform::FolderEntry> entries;
  platform::ListFolder(rel.empty() ? root : root + "/" + rel, entries);
  for (const platform::FolderEntry& e : entries) {
    std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.isFolder) {
      out.push_back(name + "/");
      ListTree(root, name, out);
    } else {
      out.push_back(name + "=" + ReadText(root + "/" + name));
    }
  }
}

inline std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  ListTree(root, "", out);
  return out;
}

inline int64_t ModifiedNs(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace gcatest
