#include "engine/folderscan.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>

#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/heldfile.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace avcore {
namespace {

constexpr size_t kWorkNameLength = 27;

// A folder left without permissions (a plug-in may restore stored attributes) must
// still be listed, scanned and removed.
void MakeAccessible(const std::string& folder) {
  std::error_code ec;
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
}

bool ListForScan(const std::string& folder, std::vector<platform::FolderEntry>& entries) {
  if (platform::ListFolder(folder, entries)) return true;
  MakeAccessible(folder);
  return platform::ListFolder(folder, entries);
}

// Names that the ANSI code page cannot hold get "_" for each such character. The new
// name never replaces an existing entry: that entry would escape its scan.
std::string RenameForScan(const std::string& folder, const std::string& name) {
  std::string ansi = platform::AnsiForm(name);
  if (ansi.find('?') == std::string::npos) return name;
  for (char& c : ansi)
    if (c == '?') c = '_';
  std::string from = platform::JoinPath(folder, name);
  // A number before the extension keeps the extension for the name heuristics.
  size_t dot = ansi.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = ansi.size();
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = ansi;
    if (n > 0) candidate.insert(dot, "~" + std::to_string(n));
    if (platform::RenameNoReplace(from, platform::JoinPath(folder, candidate))) return candidate;
    if (!platform::Exists(platform::JoinPath(folder, candidate))) break;
  }
  return name;  // scanned under the name it has
}

bool IsEmptyFile(const std::string& path) {
  uint64_t size = 0;
  return platform::FileSize(path, size) && size == 0;
}

bool HasWorkFolderName(std::string_view name) {
  if (name.size() != kWorkNameLength) return false;
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// Waits until a list that was just written can be read again.
void WaitReadable(const std::string& path) {
  for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::fclose(f);
      return;
    }
    platform::SleepMs(kRetryIntervalMs);
  }
}

std::string UpperCase(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}

}  // namespace

size_t TopLevelLength() { return g.workRoot.size() + 1 + kWorkNameLength; }

std::string ResultListLine(const char* detection, const std::string& relativePath) {
  std::string name = detection;
  if (!g.settings.virlongname) {
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.erase(0, dot + 1);
  }
  return UpperCase(name) + "\t" + relativePath + "\n";
}

int ScanFolder(const std::string& folder, int executableFlag, int depth, char* verdict) {
  const bool listMode = !g.singleResult;
  const size_t k = TopLevelLength();
  std::string list;
  if (listMode) {
    if (folder.size() == k) {
      list = folder + ".log";
      platform::DeleteFileOnce(list);
    } else {
      list = folder.substr(0, k) + ".log";
    }
  }

  bool metFile = false;
  std::vector<platform::FolderEntry> entries;
  ListForScan(folder, entries);
  for (const platform::FolderEntry& entry : entries) {
    std::string name = RenameForScan(folder, entry.name);
    std::string path = platform::JoinPath(folder, name);
    if (entry.isFolder) {
      VerbosePrint("ScanFolder() -> ScanFolder(%s) start\n", path.c_str());
      if (ScanFolder(path, executableFlag, depth, verdict)) metFile = true;
      VerbosePrint("ScanFolder() -> ScanFolder() end\n");
      FolderDelete(path);
      continue;
    }
    metFile = true;
    if (verdict && (listMode || verdict[0] == '\0')) {
      VerbosePrint("ScanFolder() -> GetCommpressType(%s) start\n", path.c_str());
      verdict[0] = '\0';
      {
        HeldFileScope held(path);
        if (!IsWhiteListed(path)) GetCommpressType(path, executableFlag, depth + 1, verdict);
      }
      if (listMode) {
        if (verdict[0] != '\0' && verdict[0] != '?') {
          // A list that cannot be opened loses this finding; the scan goes on.
          if (FILE* f = std::fopen(list.c_str(), "a")) {
            std::string relative = path.size() > k + 1 ? path.substr(k + 1) : path;
            std::fputs(ResultListLine(verdict, relative).c_str(), f);
            std::fclose(f);
          }
        } else if (verdict[0] == '\0' && IsEmptyFile(list)) {
          platform::DeleteFileOnce(list);
        }
      }
      VerbosePrint("ScanFolder() -> GetCommpressType() end\n");
    }
    FileDelete(path);
  }

  if (!verdict) return metFile ? 1 : 0;
  if (listMode) {
    if (FILE* f = std::fopen(list.c_str(), "r")) {
      char line[512];
      if (std::fgets(line, sizeof(line), f)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0') {
          line[std::strcspn(line, "\t")] = '\0';
          std::snprintf(verdict, kVerdictSize, "%.255s", line);
        }
      }
      std::fclose(f);
    }
    if (verdict[0] != '\0') {
      std::snprintf(verdict, kVerdictSize, "?%s", list.c_str());
      return 1;
    }
  } else if (verdict[0] != '\0') {
    return 1;
  }
  return metFile ? 1 : 0;
}

void MargeResult(const std::string& source, const std::string& workFolder, const char* verdict) {
  if (g.singleResult) return;
  LogF(1, "MargeResult(%s, %s, %s)\n", source.c_str(), workFolder.c_str(), verdict);
  // Only files inside a work folder have a parent list; the requested file itself does
  // not, and a path from outside never names a list file of its own making.
  const size_t k = TopLevelLength();
  const std::string rootPrefix = g.workRoot + "/";
  if (source.size() <= k || source.compare(0, rootPrefix.size(), rootPrefix) != 0 ||
      source[k] != '/' || !HasWorkFolderName(std::string_view(source).substr(rootPrefix.size(), kWorkNameLength)))
    return;
  std::string parent = source.substr(0, k) + ".log";
  std::string child = workFolder + ".log";
  if (strcasecmp(parent.c_str(), child.c_str()) == 0) return;

  FILE* in = std::fopen(child.c_str(), "rb");
  if (!in) return;
  bool copied = false;
  if (FILE* out = std::fopen(parent.c_str(), "ab")) {
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) {
      std::fwrite(buf, 1, n, out);
      copied = true;
    }
    std::fflush(out);
    std::fclose(out);
  }
  std::fclose(in);
  if (copied) WaitReadable(parent);
  FileDelete(child);
}

std::vector<std::string> TidyResultLines(const std::vector<std::string>& lines) {
  static const char* const kObjectMarks[] = {"\tun_", "\tbody.", "/un_", "\\un_", "/body.", "\\body."};
  std::vector<std::string> out;
  std::set<std::string> seen;
  bool objectWritten = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!seen.insert(line).second) continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      out.push_back(line);
      continue;
    }
    std::string_view rest = std::string_view(line).substr(tab);
    bool object = false;
    for (const char* mark : kObjectMarks)
      if (rest.find(mark) != std::string_view::npos) object = true;
    if (object) {
      if (!objectWritten) out.push_back(line.substr(0, tab) + "\tobject\n");
      objectWritten = true;
    } else if (line.find("\tunkown") != std::string::npos) {
      if (i == 0) out.push_back(line);
    } else {
      out.push_back(line);
    }
  }
  return out;
}

void IgnoreResult(const char* verdict) {
  if (!verdict || verdict[0] != '?') return;
  std::string path = verdict + 1;
  LogF(1, "IgnoreResult(%s)\n", path.c_str());
  std::vector<std::string> lines;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char line[1024];
    while (std::fgets(line, sizeof(line), f)) lines.emplace_back(line);
    std::fclose(f);
  }
  if (lines.empty()) return;
  std::vector<std::string> tidy = TidyResultLines(lines);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    for (const std::string& line : tidy) std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
    std::fclose(f);
  }
  WaitReadable(path);
}

bool FileDelete(const std::string& path) {
  return platform::DeleteFileRetry(path, kDeleteAttempts, kRetryIntervalMs);
}

bool FolderDelete(const std::string& path) {
  for (int attempt = 1;; ++attempt) {
    if (platform::RemoveFolderOnce(path)) return true;
    MakeAccessible(path);
    SubFolderDelete(path);
    if (platform::RemoveFolderOnce(path)) return true;
    if (attempt >= kDeleteAttempts) return false;
    platform::SleepMs(kRetryIntervalMs);
  }
}

void SubFolderDelete(const std::string& path) {
  std::vector<platform::FolderEntry> entries;
  ListForScan(path, entries);
  for (const platform::FolderEntry& e : entries) {
    std::string child = platform::JoinPath(path, e.name);
    if (e.isFolder) {
      VerbosePrint("SubFolderDelete() -> FolderDelete(%s) start\n", child.c_str());
      FolderDelete(child);
      VerbosePrint("SubFolderDelete() -> FolderDelete(%s) end\n", child.c_str());
    } else {
      VerbosePrint("SubFolderDelete() -> FileDelete(%s) start\n", child.c_str());
      FileDelete(child);
      VerbosePrint("SubFolderDelete() -> FileDelete(%s) end\n", child.c_str());
    }
  }
}

void RemoveOldResultLists(int maxAgeSeconds) {
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(g.workRoot, entries)) return;
  time_t now = std::time(nullptr);
  for (const platform::FolderEntry& e : entries) {
    std::string_view name = e.name;
    if (e.isFolder || name.size() != kWorkNameLength + 4 || name.substr(kWorkNameLength) != ".log" ||
        !HasWorkFolderName(name.substr(0, kWorkNameLength)))
      continue;
    std::string path = platform::JoinPath(g.workRoot, e.name);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && now - st.st_mtime > maxAgeSeconds)
      platform::DeleteFileOnce(path);
  }
}

}  // namespace avcore
