// x7z: extracts 7z archives (Copy, LZMA, BCJ + LZMA and BCJ2 folders) into a folder.
//
//   UN7z_Start(argc, argv): argv[1] command ("e" extract, "t" test, "l" list),
//   argv[2] archive, argv[3] optional output folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/common/crc.h"
#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/common/safepath.h"
#include "plugins/x7z/archive.h"

namespace x7z {
namespace {

// Reads and writes go to the system in pieces of at most 4 MiB.
constexpr size_t kIoPiece = 4u << 20;

// Reads by absolute offset with pread, so the descriptor's file position is neither used nor moved
// and Read can be const. The descriptor is borrowed: UN7z_Start opens and closes it, and it must
// stay open as long as this object is used.
class FileSource : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {
    struct stat st;
    size_ = fstat(fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
  }
  uint64_t size() const override { return size_; }
  // All or nothing: the end of the file before `n` bytes is a failure, though `dst` may be partly
  // filled by then. A short read just continues with the rest.
  bool Read(uint64_t offset, uint8_t* dst, size_t n) const override {
    while (n > 0) {
      size_t piece = n < kIoPiece ? n : kIoPiece;
      ssize_t got = pread(fd_, dst, piece, off_t(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      dst += got;
      offset += uint64_t(got);
      n -= size_t(got);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

void PrintError(const char* text) { std::printf("\nERROR: %s\n", text); }

void PrintUsage() {
  std::fputs(
      "\nUsage: x7z <command> <archive> [<output folder>]\n"
      "  e: extract every file\n"
      "  t: test the archive\n"
      "  l: list the files\n",
      stdout);
}

std::string FormatTime(const Entry& e) {
  // 19 blanks are as wide as a printed time, so the list stays in columns.
  if (!e.mtimeDefined) return std::string(19, ' ');
  // FILETIME counts 100 ns units from 1601-01-01 UTC.
  int64_t seconds = int64_t(e.mtime / 10000000u) - INT64_C(11644473600);
  // For example, 132223104000000000 gives 13222310400 - 11644473600 = 1577836800, which is
  // 2020-01-01 00:00:00.
  time_t t = time_t(seconds);
  struct tm tm;
  if (!gmtime_r(&t, &tm)) return std::string(19, ' ');
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void List(const Archive& a) {
  for (const Entry& e : a.entries) {
    char size[32];
    std::snprintf(size, sizeof size, "%" PRIu64, e.size);
    std::printf("%s %10s  %s\n", FormatTime(e).c_str(), size, e.name.c_str());
  }
}

// The output path of an entry: the stored name below the output folder, with every
// component that could lead outside it (empty, ".", "..", a drive) dropped.
std::string OutputPath(const std::string& folder, const std::string& name, size_t index) {
  std::string path = plugin::SafeMemberPath(folder, name);
  // A name of which nothing usable is left becomes "file" and the entry's position in the archive,
  // counted from 0 with directories included.
  if (path.empty()) path = plugin::SafeMemberPath(folder, "file" + std::to_string(index));
  return path;
}

// Handles the entries in archive order and stops at the first failure, leaving files already
// written in place. The decoded folder stays in `cache`, so neighbouring entries of a solid folder
// decode it only once.
int ExtractOrTest(const Source& src, const Archive& a, bool extract, const std::string& folder) {
  Buffer cache;
  // SIZE_MAX stands for no folder. It is set again before each decode, because `cache` is then
  // being overwritten.
  size_t cached = SIZE_MAX;
  bool cut = false;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const Entry& e = a.entries[i];
    if (e.isDir) {
      std::printf("\nDirectory  %s", e.name.c_str());
      continue;
    }
    std::printf("\n%s %s", extract ? "Extracting" : "Testing   ", e.name.c_str());

    const uint8_t* data = nullptr;
    size_t size = 0;
    bool partial = false;
    if (e.hasStream) {
      if (e.folder != cached) {
        cached = SIZE_MAX;
        // Output past the extraction budget can never be written, so a folder is not
        // decoded beyond it.
        uint64_t cap = extract ? plugin::OutputRemaining() : UINT64_MAX;
        int r = DecodeFolder(src, a.streams, e.folder, cap, cache, &cut);
        if (r != kOk) return r;
        const Folder& f = a.streams.folders[e.folder];
        // The CRC covers the whole folder, so it says nothing about output that was cut at the
        // budget.
        if (!cut && f.crcDefined && plugin::Crc32(0, cache.data(), cache.size()) != f.crc) return kCrcError;
        cached = e.folder;
      }
      // Written as two comparisons because offset + size could overflow; the subtraction is
      // reached only when the offset is within the cache. With 1000 bytes cached, offset 800 and
      // size 300, 300 > 200 means the entry runs past the end. If the folder was cut, the 200
      // bytes present are still written; if not, the archive's data are at fault.
      if (e.offset > cache.size() || e.size > cache.size() - e.offset) {
        if (!cut) return kDataError;
        partial = true;
        // An offset beyond the cut is clamped to the end, giving a pointer that is still valid and
        // a size of 0.
        data = cache.data() + (e.offset < cache.size() ? e.offset : cache.size());
        size = e.offset < cache.size() ? size_t(cache.size() - e.offset) : 0;
      } else {
        data = cache.data() + e.offset;
        size = size_t(e.size);
      }
      // Checked before the file is created, so an entry with a wrong CRC leaves no file behind.
      if (!partial && e.crcDefined && plugin::Crc32(0, data, size) != e.crc) return kCrcError;
    }
    if (!extract) continue;

    std::string path = OutputPath(folder, e.name, i);
    plugin::MakeParentFolders(folder, path);
    plugin::OutFile out;
    if (!out.Create(path)) {
      PrintError("can not open output file");
      return kFailure;
    }
    bool wrote = true;
    // An empty entry skips this loop, and Create alone makes its file.
    for (size_t done = 0; done < size && wrote;) {
      size_t piece = size - done < kIoPiece ? size - done : kIoPiece;
      wrote = out.Put(data + done, piece);
      done += piece;
    }
    bool limited = out.limited() || partial;
    bool closed = out.Close();
    // Tested before `wrote`, so that a write refused by the budget is reported as the limit and
    // not as a write error.
    if (limited) {
      PrintError("extraction limit reached");
      return kFailure;
    }
    if (!wrote) {
      PrintError("can not write output file");
      return kFailure;
    }
    if (!closed) {
      PrintError("can not close output file");
      return kFailure;
    }
  }
  return kOk;
}

int Run(int argc, char** argv, int fd) {
  FileSource src(fd);
  Archive archive;
  int res = ReadArchive(src, archive);
  if (res != kOk) return res;

  std::string folder = ".";
  if (argc >= 4) {
    // Trailing slashes are dropped but a lone "/" is kept: "out//" becomes "out".
    folder = argv[3];
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    mkdir(argv[3], 0755);  // an existing folder is fine
  }
  std::string command = argv[1];
  if (command == "l") {
    List(archive);
    return kOk;
  }
  if (command == "e" || command == "t") return ExtractOrTest(src, archive, command == "e", folder);
  PrintError("incorrect command");
  return kFailure;
}

}  // namespace
}  // namespace x7z

PLUGIN_ENTRY int32_t UN7z_Start(int32_t argc, char** argv) {
  using namespace x7z;
  plugin::BeginCall();
  std::fputs("\n7z archive decoder (x7z)\n", stdout);
  if (argc < 2 || !argv) {
    PrintUsage();
    std::fflush(stdout);
    return 0;
  }
  if (argc == 2) {
    PrintError("incorrect command");
    std::fflush(stdout);
    return 1;
  }
  int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PrintError("can not open input file");
    std::fflush(stdout);
    return 1;
  }
  // Run has returned and its FileSource is gone before the descriptor is closed.
  int res = Run(argc, argv, fd);
  close(fd);
  switch (res) {
    case kOk: std::fputs("\nEverything is Ok\n", stdout); break;
    case kNoMemory: PrintError("can not allocate memory"); break;
    case kCrcError: PrintError("CRC error"); break;
    case kUnsupported: PrintError("decoder doesn't support this archive"); break;
    // Codes without a text print their number. kFailure comes here as well, after its own message
    // has been printed.
    default: std::printf("\nERROR #%d\n", res); break;
  }
  // The host shares stdout, so each way out flushes it before returning.
  std::fflush(stdout);
  return res == kOk ? 0 : 1;
}
