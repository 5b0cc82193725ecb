#include "plugins/common/safepath.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace plugin {
namespace {

std::vector<std::string_view> SafeComponents(std::string_view stored) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // A drive prefix ("C:") at the very start is dropped, as is what an absolute path's
  // leading separators leave empty.
  if (stored.size() >= 2 && stored[1] == ':' &&
      ((stored[0] >= 'A' && stored[0] <= 'Z') || (stored[0] >= 'a' && stored[0] <= 'z')))
    i = 2;
  while (i < stored.size()) {
    size_t j = i;
    while (j < stored.size() && stored[j] != '/' && stored[j] != '\\') ++j;
    std::string_view part = stored.substr(i, j - i);
    // NUL bytes cannot appear in a path; a name cut there ends the component.
    size_t nul = part.find('\0');
    if (nul != std::string_view::npos) part = part.substr(0, nul);
    if (!part.empty() && part != "." && part != "..") {
      if (part.size() > 255) part = part.substr(0, 255);
      parts.push_back(part);
    }
    i = j + 1;
  }
  return parts;
}

bool MakeOne(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (mkdir(path.c_str(), 0755) == 0) return true;
  return errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeBetween(std::string_view folder, std::string_view path, bool includeLast) {
  if (path.size() <= folder.size() || path.substr(0, folder.size()) != folder) return false;
  size_t pos = folder.size();
  while (pos < path.size() && path[pos] == '/') ++pos;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) break;
    if (!MakeOne(std::string(path.substr(0, slash)))) return false;
    pos = slash + 1;
  }
  return includeLast ? MakeOne(std::string(path)) : true;
}

}  // namespace

std::string SafeRelativeName(std::string_view stored, bool keepFolders) {
  std::vector<std::string_view> parts = SafeComponents(stored);
  if (parts.empty()) return {};
  if (!keepFolders) return std::string(parts.back());
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string SafeMemberPath(std::string_view folder, std::string_view stored, bool keepFolders) {
  std::string rel = SafeRelativeName(stored, keepFolders);
  if (rel.empty()) return {};
  std::string out(folder);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  out += '/';
  out += rel;
  return out;
}

bool MakeParentFolders(std::string_view folder, std::string_view path) {
  return MakeBetween(folder, path, false);
}

bool MakeFolders(std::string_view folder, std::string_view path) {
  return MakeBetween(folder, path, true);
}

}  // namespace plugin
