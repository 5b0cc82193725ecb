#include "console/store/file_tree_store.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/fs.h"
#include "platform/registry/registry.h"

namespace store {

namespace {

using platform::registry::FoldName;

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The entry of `folder` that matches `name` with letter case ignored, the exact spelling
// first; `name` itself when there is none.
std::string MatchEntry(const std::string& folder, const std::string& name) {
  if (platform::Exists(folder + "/" + name)) return name;
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(folder, entries)) return name;
  std::string folded = FoldName(name);
  for (const platform::FolderEntry& e : entries)
    if (FoldName(e.name) == folded) return e.name;
  return name;
}

// Waits while another writer holds the lock, as long as it holds it.
bool LockExclusive(int fd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // Open-file-description locks also keep two writers of one process apart.
  int cmd = F_OFD_SETLK;
  for (unsigned tries = 0;; ++tries) {
    if (fcntl(fd, cmd, &fl) == 0) return true;
    if (errno == EINVAL && cmd == F_OFD_SETLK) {
      cmd = F_SETLK;
      continue;
    }
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return false;
    if (tries < 1000)
      sched_yield();
    else
      usleep(1000);  // a long hold: stop spinning a core
  }
}

}  // namespace

FileTreeStore::FileTreeStore(std::string spoolFolder, std::string reservedPrefix)
    : spool_(std::move(spoolFolder)), root_(spool_ + "/reg"), prefix_(std::move(reservedPrefix)) {}

bool FileTreeStore::Fail(std::string message) {
  error_ = "clustering settings in " + root_ + ": " + message;
  return false;
}

bool FileTreeStore::KeyFolder(std::string_view key, std::string& folder) {
  std::string normal, why;
  if (!platform::registry::NormalizeKeyPath(key, normal, &why)) return Fail(why);
  if (normal.empty()) return Fail("the root key is not kept in the file tree");
  folder = root_;
  for (size_t pos = 0; pos <= normal.size();) {
    size_t cut = normal.find('\\', pos);
    if (cut == std::string::npos) cut = normal.size();
    std::string part = normal.substr(pos, cut - pos);
    if (part.find('/') != std::string::npos) return Fail("a key name holds a \"/\"");
    folder += "/" + MatchEntry(folder, MapReservedName(part, prefix_));
    // Checked here, before any folder of a key that cannot exist is made.
    if (folder.size() >= PATH_MAX) return Fail("the key path is too long for a folder name");
    pos = cut + 1;
  }
  return true;
}

bool FileTreeStore::ValueFile(std::string_view key, std::string_view name, char suffix,
                              std::string& folder, std::string& file) {
  if (!KeyFolder(key, folder)) return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return Fail("value name " + Quoted(name) + " holds a \"/\" or a NUL");
  file = folder + "/" + MatchEntry(folder, std::string(name) + "." + suffix);
  return true;
}

bool FileTreeStore::ReadFile(std::string_view key, std::string_view name, char suffix,
                             size_t limit, std::string& bytes) {
  error_.clear();
  std::string folder, file;
  if (!ValueFile(key, name, suffix, folder, file)) return false;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return Fail("no value " + std::string(name) + " in " + std::string(key));
  bytes.assign(limit, '\0');
  size_t done = 0;
  while (done < limit) {
    ssize_t n = ::read(fd, bytes.data() + done, limit - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
  bytes.resize(done);
  return true;
}

uint32_t FileTreeStore::ReadDword(std::string_view key, std::string_view name, uint32_t def) {
  std::string text;
  if (!ReadFile(key, name, '1', 32, text)) return def;
  size_t pos = text.find_first_not_of(" \t\r\n");
  uint64_t value = 0;
  size_t digits = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
    value = value * 10 + uint64_t(text[pos] - '0');
    if (value > 0xFFFFFFFFu) break;
  }
  if (digits == 0 || value > 0xFFFFFFFFu ||
      (pos < text.size() && text.find_first_not_of(" \t\r\n", pos) != std::string::npos)) {
    Fail("value " + std::string(name) + " in " + std::string(key) + " is not an unsigned number");
    return def;
  }
  return uint32_t(value);
}

std::string FileTreeStore::ReadString(std::string_view key, std::string_view name,
                                      std::string_view def, size_t capacity) {
  std::string text;
  if (capacity == 0 || !ReadFile(key, name, '2', capacity, text)) return std::string(def);
  // One line: what comes before the line end (or a NUL), at most capacity - 1 bytes.
  text = text.substr(0, text.find_first_of(std::string_view("\n\0", 2)));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.size() > capacity - 1) text.resize(capacity - 1);
  return text;
}

std::string FileTreeStore::ReadBinary(std::string_view key, std::string_view name,
                                      std::string_view def, size_t capacity) {
  std::string bytes;
  if (!ReadFile(key, name, '0', capacity, bytes)) return std::string(def);
  return bytes;
}

bool FileTreeStore::WriteFile(std::string_view key, std::string_view name, char suffix,
                              std::string_view bytes) {
  error_.clear();
  std::string folder, file;
  if (!ValueFile(key, name, suffix, folder, file)) return false;
  if (!platform::IsFolder(folder)) return Fail("no key " + std::string(key));
  std::string lockPath = file.substr(0, file.size() - 2) + ".lck";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return Fail("cannot open the lock file " + lockPath + ": " + strerror(errno));
  if (!LockExclusive(lock)) {
    std::string reason = strerror(errno);
    ::close(lock);
    return Fail("cannot lock " + lockPath + ": " + reason);
  }
  bool ok = platform::ReplaceFile(file, bytes, 0600);
  std::string reason = ok ? "" : strerror(errno);
  ::close(lock);  // releases the lock; the file stays for the next writer
  return ok || Fail("cannot write " + file + ": " + reason);
}

bool FileTreeStore::WriteDword(std::string_view key, std::string_view name, uint32_t value) {
  return WriteFile(key, name, '1', std::to_string(value));
}

bool FileTreeStore::WriteString(std::string_view key, std::string_view name, std::string_view text) {
  return WriteFile(key, name, '2', text);
}

bool FileTreeStore::WriteBinary(std::string_view key, std::string_view name, std::string_view bytes) {
  return WriteFile(key, name, '0', bytes);
}

bool FileTreeStore::WriteMulti(std::string_view key, std::string_view name, std::string_view bytes) {
  return WriteFile(key, name, '0', bytes);
}

bool FileTreeStore::DeleteValue(std::string_view key, std::string_view name) {
  error_.clear();
  bool deleted = false;
  for (char suffix : {'0', '1', '2'}) {
    std::string folder, file;
    if (!ValueFile(key, name, suffix, folder, file)) return false;
    if (::unlink(file.c_str()) == 0) deleted = true;
  }
  return deleted || Fail("no value " + std::string(name) + " in " + std::string(key));
}

bool FileTreeStore::CreateKey(std::string_view key) {
  error_.clear();
  if (!platform::IsFolder(spool_)) return Fail("the spool folder " + spool_ + " is missing");
  std::string folder;
  if (!KeyFolder(key, folder)) return false;
  if (!platform::MakeFolderTree(folder, 0700))
    return Fail("cannot create the folder " + folder + ": " + strerror(errno));
  return true;
}

std::vector<std::string> FileTreeStore::EnumSubkeys(std::string_view key) {
  error_.clear();
  std::vector<std::string> names;
  std::string folder;
  std::vector<platform::FolderEntry> entries;
  if (!KeyFolder(key, folder)) return names;
  if (!platform::ListFolder(folder, entries)) {
    Fail("no key " + std::string(key));
    return names;
  }
  for (const platform::FolderEntry& e : entries)
    if (e.isFolder) names.push_back(e.name);
  return names;
}

bool FileTreeStore::DeleteKey(std::string_view key) {
  error_.clear();
  std::string folder;
  if (!KeyFolder(key, folder)) return false;
  if (!platform::IsFolder(folder)) return Fail("no key " + std::string(key));
  if (!platform::DeleteTreeRetry(folder, 1, 0)) return Fail("cannot delete the folder " + folder);
  return true;
}

}  // namespace store
