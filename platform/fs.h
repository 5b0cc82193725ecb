// File-system operations the engine and the plug-ins need beyond the C library.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct FolderEntry {
  std::string name;
  bool isFolder = false;
};

// Compares names as NTFS orders a listing: ASCII letters upper-cased, then byte-wise.
bool NameLess(std::string_view a, std::string_view b);
// The entries of a folder ("." and ".." left out), sorted with NameLess. False when the
// folder cannot be listed.
bool ListFolder(const std::string& folder, std::vector<FolderEntry>& out);

bool Exists(const std::string& path);
bool IsFolder(const std::string& path);
bool IsFile(const std::string& path);
// Size of a regular file; false when it cannot be measured.
bool FileSize(const std::string& path, uint64_t& size);
// Opens a regular file for reading (close-on-exec); -1 for anything else, and never
// waits on a FIFO or device.
int OpenRegularFile(const std::string& path);

// What tells one file at a path from another that replaced it, or from itself changed.
struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
// The identity of the regular file at `path`, or of an open one; false for anything else.
bool IdentifyFile(const std::string& path, FileIdentity& id);
bool IdentifyFile(int fd, FileIdentity& id);
// Creates a folder (mode 0755, or as given); true when it exists afterwards.
bool MakeFolder(const std::string& path, unsigned mode = 0755);
// Creates a folder that is to be new: kTaken when the name exists already (as anything),
// kNoParent when the folder above it is missing.
enum class NewFolder { kCreated, kTaken, kNoParent, kFailed };
NewFolder CreateNewFolder(const std::string& path, unsigned mode = 0755);
// Renames the folder `from` to the new name `to` (kTaken when `to` exists already, as
// anything). kFailed leaves `from` where it was.
NewFolder MoveFolderToNew(const std::string& from, const std::string& to);
// True when `path` is a folder with no entries whose owner may list, enter and write it.
bool IsEmptyOwnedFolder(const std::string& path);
// Creates the folder and every missing parent.
bool MakeFolderTree(const std::string& path, unsigned mode = 0755);

// Read-only attribute: a file without the owner's write permission.
bool IsReadOnly(const std::string& path);
bool SetReadOnly(const std::string& path, bool readOnly);

// One attempt each; false when the object is still there afterwards.
bool DeleteFileOnce(const std::string& path);
bool RemoveFolderOnce(const std::string& path);
// Deletes a file, retrying every intervalMs until it is gone or `attempts` tries were
// made; a file that cannot be deleted for lack of permission gets write permission first.
bool DeleteFileRetry(const std::string& path, int attempts, int intervalMs);
// Deletes a folder tree, retrying as above.
bool DeleteTreeRetry(const std::string& path, int attempts, int intervalMs);
void SleepMs(int ms);

// File times. Windows FILETIME counts 100 ns units since 1601-01-01 UTC; MS-DOS date and
// time are local time with two-second resolution.
int64_t FileTimeToUnixNs(uint64_t fileTime);
uint64_t UnixNsToFileTime(int64_t ns);
// Local MS-DOS date/time to seconds since the epoch; -1 for an impossible date.
int64_t DosDateTimeToUnix(uint16_t date, uint16_t time);
uint32_t UnixToDosDateTime(int64_t seconds);  // date in the high half, time in the low half
// Sets modification (and access) time; atimeNs < 0 keeps the access time.
bool SetFileTimes(const std::string& path, int64_t mtimeNs, int64_t atimeNs = -1);

// Writes a whole file as <path>.tmp (created with `mode`) and renames it over `path`, so
// a reader sees the old or the new content, never a part. False with errno set when it
// fails; the temporary file is removed then.
bool ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// Renames `from` to `to` unless `to` already exists (as a Windows rename does); false
// when it exists or the rename fails.
bool RenameNoReplace(const std::string& from, const std::string& to);

}  // namespace platform
