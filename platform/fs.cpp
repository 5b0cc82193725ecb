#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>

namespace platform {
namespace {

// NTFS compares names through its upper-case table, so "_" sorts after the letters.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

}  // namespace

bool NameLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(AsciiUpper(a[i]));
    unsigned char y = static_cast<unsigned char>(AsciiUpper(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool ListFolder(const std::string& folder, std::vector<FolderEntry>& out) {
  out.clear();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry;
    entry.name = name;
    if (e->d_type == DT_DIR) {
      entry.isFolder = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      std::string path = folder + "/" + name;
      entry.isFolder = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const FolderEntry& x, const FolderEntry& y) { return NameLess(x.name, y.name); });
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileSize(const std::string& path, uint64_t& size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = uint64_t(st.st_size);
  return true;
}

bool MakeFolder(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && IsFolder(path);
}

NewFolder CreateNewFolder(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) == 0) return NewFolder::kCreated;
  if (errno == EEXIST) return NewFolder::kTaken;
  if (errno == ENOENT) return NewFolder::kNoParent;
  return NewFolder::kFailed;
}

NewFolder MoveFolderToNew(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return NewFolder::kCreated;
  return errno == EEXIST ? NewFolder::kTaken : NewFolder::kFailed;
}

bool IsEmptyOwnedFolder(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool empty = fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) == S_IRWXU;
  if (empty) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
      close(fd);
      return false;
    }
    while (dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        empty = false;
        break;
      }
    }
    closedir(dir);
    return empty;
  }
  close(fd);
  return false;
}

bool MakeFolderTree(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (IsFolder(path)) return true;
  for (size_t pos = 1; pos < path.size(); ++pos) {
    if (path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (!IsFolder(part) && mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  return MakeFolder(path, mode);
}

bool IsReadOnly(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
}

bool SetReadOnly(const std::string& path, bool readOnly) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  mode = readOnly ? (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  return chmod(path.c_str(), mode) == 0;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool DeleteFileOnce(const std::string& path) {
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  return !Exists(path);
}

bool RemoveFolderOnce(const std::string& path) {
  if (rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  return !Exists(path);
}

bool DeleteFileRetry(const std::string& path, int attempts, int intervalMs) {
  for (int i = 0;; ++i) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    // Deleting needs write permission on the folder, not the file; a folder that
    // lost it gets it back.
    if (errno == EACCES || errno == EPERM) {
      std::string folder = path.substr(0, path.rfind('/'));
      if (!folder.empty()) SetReadOnly(folder, false);
    }
    if (i + 1 >= attempts) return !Exists(path);
    SleepMs(intervalMs);
  }
}

bool DeleteTreeRetry(const std::string& path, int attempts, int intervalMs) {
  for (int i = 0;; ++i) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;
    if (!S_ISDIR(st.st_mode)) return DeleteFileRetry(path, attempts - i, intervalMs);
    if (!(st.st_mode & S_IWUSR) || !(st.st_mode & S_IXUSR)) chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
    std::vector<FolderEntry> entries;
    ListFolder(path, entries);
    for (const FolderEntry& e : entries) {
      std::string child = path + "/" + e.name;
      if (e.isFolder)
        DeleteTreeRetry(child, 1, intervalMs);
      else
        DeleteFileOnce(child);
    }
    if (rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
    if (i + 1 >= attempts) return !Exists(path);
    SleepMs(intervalMs);
  }
}

namespace {
constexpr int64_t kFileTimeEpochDelta = 116444736000000000LL;  // 1601 to 1970 in 100 ns
}

int64_t FileTimeToUnixNs(uint64_t fileTime) {
  // Kept in 100 ns units until the end so that times before 1970 stay exact.
  // Times past what nanoseconds since 1970 can hold (about 1678 to 2262) saturate.
  int64_t t = int64_t(fileTime - uint64_t(kFileTimeEpochDelta));
  constexpr int64_t kMax = INT64_MAX / 100, kMin = INT64_MIN / 100;
  return t > kMax ? kMax * 100 : t < kMin ? kMin * 100 : t * 100;
}

uint64_t UnixNsToFileTime(int64_t ns) {
  int64_t units = ns >= 0 ? ns / 100 : -((-ns + 99) / 100);
  return uint64_t(units + kFileTimeEpochDelta);
}

int64_t DosDateTimeToUnix(uint16_t date, uint16_t time) {
  struct tm tm = {};
  tm.tm_year = ((date >> 9) & 0x7F) + 80;
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = (time >> 11) & 0x1F;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return -1;
  time_t t = mktime(&tm);
  return t == time_t(-1) ? -1 : int64_t(t);
}

uint32_t UnixToDosDateTime(int64_t seconds) {
  time_t t = time_t(seconds);
  struct tm tm;
  if (!localtime_r(&t, &tm) || tm.tm_year < 80) return (1u << 21) | (1u << 16);  // 1980-01-01
  uint32_t date = uint32_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  uint32_t tim = uint32_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return (date << 16) | tim;
}

bool SetFileTimes(const std::string& path, int64_t mtimeNs, int64_t atimeNs) {
  struct timespec ts[2];
  auto fill = [](struct timespec& t, int64_t ns) {
    t.tv_sec = time_t(ns / 1000000000);
    t.tv_nsec = long(ns % 1000000000);
    if (t.tv_nsec < 0) {
      t.tv_nsec += 1000000000;
      --t.tv_sec;
    }
  };
  if (atimeNs < 0) {
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
  } else {
    fill(ts[0], atimeNs);
  }
  fill(ts[1], mtimeNs);
  return utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  return false;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link fails on an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

namespace {

bool IdentityOf(const struct stat& st, FileIdentity& id) {
  if (!S_ISREG(st.st_mode)) return false;
  id.dev = uint64_t(st.st_dev);
  id.ino = uint64_t(st.st_ino);
  id.size = int64_t(st.st_size);
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return true;
}

}  // namespace

bool IdentifyFile(const std::string& path, FileIdentity& id) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && IdentityOf(st, id);
}

bool IdentifyFile(int fd, FileIdentity& id) {
  struct stat st;
  return fstat(fd, &st) == 0 && IdentityOf(st, id);
}

int OpenRegularFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform
