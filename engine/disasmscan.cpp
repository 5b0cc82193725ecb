/*
 * Turns the text listings made from one executable into a single verdict. The folder walk passes
 * each listing to the matcher, which takes the MD5 of the listing's bytes but picks the record
 * slot and checks the tolerance by the executable's size. The walk holds back the first match and
 * decides only after the last file whether it counts, because a ".phd" file may turn up anywhere
 * in the folder. Marking the name is a separate step that the caller runs on a finished verdict.
 */
#include "engine/disasmscan.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/md5.h"
#include "engine/scanner.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace avcore {

namespace {

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  FILE* out = ScanOutput();
  if (!out) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
}

// Cuts a longer name to fit and keeps the closing NUL, so the caller's buffer must hold
// kVerdictSize bytes.
void SetVerdict(char* verdict, const std::string& text) {
  std::snprintf(verdict, kVerdictSize, "%s", text.c_str());
}

// The length test comes first: without it a text shorter than the tail would put the pointer
// before the string's start.
bool EndsWithNoCase(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

// The executable's size; 0 when it cannot be opened or measured.
uint32_t ExecutableSize(const std::string& path) {
  const int fd = platform::OpenRegularFile(path);
  if (fd < 0) return 0;
  uint32_t size = 0;
  if (!ScanSize(fd, size)) size = 0;
  close(fd);
  return size;
}

// Succeeds only when all the bytes arrive. Short reads go on from where they stopped, an
// interrupted one is repeated, and an end of file before `size` counts as failure.
bool ReadAll(int fd, uint8_t* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, buffer + got, size - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

}  // namespace

void DisASMScanner(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& listing,
                   const std::string& executable, int32_t tolerance, char* verdict) {
  (void)white;
  LogF(1, "DisASMScanner() Start. l=%u, [%s]\n", 0u, listing.c_str());
  verdict[0] = '\0';
  Print("Scanning... %s\n", listing.c_str());
  const uint32_t size = ExecutableSize(executable);

  const int fd = platform::OpenRegularFile(listing);
  uint32_t n = 0;
  if (fd < 0 || !ScanSize(fd, n)) {
    if (fd >= 0) close(fd);
    LogF(1, "DisASMScanner() fail. [%s]\n", listing.c_str());
    Print("DisASMScanner() end.\n");
    return;
  }
  const size_t dot = listing.rfind('.');
  const bool asmListing = dot != std::string::npos && strcasecmp(listing.c_str() + dot, ".asm") == 0;
  if (g.verbose) Print("Scan file open. size = %lu\n", (unsigned long)size);
  // Here `n` is the listing's length and `size` the executable's. The huristicrange2 minimum
  // applies to ".asm" listings alone; other files in the folder are matched however short they
  // are.
  if (size == 0 || (asmListing && n <= g.settings.huristicrange2) ||
      (g.settings.size != 0 && size > ScanMaxSize())) {
    close(fd);
    return;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(n) + 1]);
  if (!buffer) {
    close(fd);
    Print("DisASMScan file readmemory. ng.\n");
    return;
  }
  Print("Scan file readmemory. ok.\n");
  // A listing cut short while it was read gives a digest no record has.
  const bool read = ReadAll(fd, buffer.get(), n);
  close(fd);
  const Digest digest = Md5Of(buffer.get(), read ? n : 0);
  buffer.reset();
  Print("Check DisASM PLAIN_DB File size = %u\n", size);

  if (read) {
    if (const SigTable* t = signatures.Slot(kPlainGroup + SizeBucket(int32_t(size)))) {
      // Several records can share a digest, so one that fails a check below only moves the search
      // to the next.
      for (uint32_t k : t->WithDigest(digest.bytes)) {
        if (t->IsRange(k)) continue;
        const int32_t recordSize = t->Size(k);
        if (tolerance >= 0) {
          // With a record size of 1000 and a tolerance of 100, executables of 900 to 1100 bytes
          // pass; a record size of 50 gives 0 to 150. The 64-bit sums cannot overflow.
          const int64_t low = std::max<int64_t>(0, int64_t(recordSize) - tolerance);
          const int64_t high = int64_t(recordSize) + tolerance;
          if (int64_t(size) < low || int64_t(size) > high) continue;
        }
        Print("len=%u\n", uint32_t(recordSize));
        SetVerdict(verdict, DetectionName(*t, k, g_names));
        Print("hit %s -> %s\n", listing.c_str(), verdict);
        break;
      }
    }
  }
  LogF(1, "DisASMScanner() success. [%s]\n", listing.c_str());
  Print("DisASMScanner() end.\n");
}

int ScanListingFolder(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& folder,
                      const std::string& executable, char* verdict) {
  char saved[kVerdictSize] = {};
  bool header = false;
  bool met = false;
  std::vector<platform::FolderEntry> entries;
  platform::ListFolder(folder, entries);
  for (const platform::FolderEntry& e : entries) {
    if (e.isFolder) continue;
    met = true;
    const std::string path = platform::JoinPath(folder, e.name);
    if (EndsWithNoCase(path, ".phd")) header = true;
    if (!verdict[0]) {
      VerbosePrint("ScanFolder() -> GetCommpressType(%s) start\n", path.c_str());
      DisASMScanner(signatures, white, path, executable, int32_t(g.settings.huristicrange1), verdict);
      VerbosePrint("ScanFolder() -> GetCommpressType() end\n");
      // The first match moves to `saved` and empties the verdict, so matching goes on. A second
      // match stays in the verdict, and later files are then only deleted.
      if (!saved[0]) {
        std::memcpy(saved, verdict, kVerdictSize);
        verdict[0] = '\0';
      }
    }
    platform::DeleteFileRetry(path, 50, 100);
  }
  // If two listings match, the first name wins without a ".phd" file and the second with one. If
  // just one matches beside a ".phd" file, the verdict stays empty.
  if (!header) std::memcpy(verdict, saved, kVerdictSize);
  return met || verdict[0] ? 1 : 0;
}

void MarkListingFinding(char* verdict) {
  const char* slash = std::strrchr(verdict, '/');
  if (!slash) {
    verdict[0] = '\0';
    return;
  }
  // Both parts are copied out first because snprintf writes over the buffer they come from. The
  // split is at the last slash: "A/B/C" becomes "A/B/DUDA-C".
  const std::string category(verdict, size_t(slash - verdict));
  const std::string family(slash + 1);
  std::snprintf(verdict, kVerdictSize, "%s/DUDA-%s", category.c_str(), family.c_str());
}

}  // namespace avcore
