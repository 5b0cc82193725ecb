// LHA_Start: the LHA/LZH extractor, driven by a command word in the manner of the
// classic "lha" tool ("-xq2w=<folder>" from the engine).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "plugins/common/ahead.h"
#include "plugins/common/crc.h"
#include "plugins/common/lzhuff.h"
#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/xlha/lha_decode.h"
#include "plugins/xlha/lha_header.h"

namespace {

using xlha::Header;
using xlha::HeaderResult;
using xlha::Method;

// Options of one call; reset at every entry.
struct Options {
  char command = 0;
  bool quiet = false;
  int quietLevel = 0;
  bool force = false;
  bool ignoreFolders = false;
  bool keepCase = false;
  bool verbose = false;
  bool dryRun = false;
  bool textMode = false;
  bool skipOlder = false;
  std::string folder;  // extraction folder; empty: the current folder
};
Options g_options;

// Set by a fatal error; ends the walk.
bool g_fatal = false;

enum class Kind { kWarning, kError, kFatal };

// "LHa: <kind><message> " then the name (with the system's error text when an operation
// failed), or for a message without a name just the message.
void Report(Kind kind, const char* message, const char* name, int error = 0) {
  static const char* const kKinds[] = {"Warning: ", "Error: ", "Fatal error:"};
  std::fflush(stdout);
  if (!name) {
    std::fprintf(stderr, "LHa: %s%s", kKinds[int(kind)], message);
  } else {
    std::fprintf(stderr, "LHa: %s%s ", kKinds[int(kind)], message);
    if (error != 0) {
      std::fprintf(stderr, "%s: %s\n", name, std::strerror(error));
    } else {
      std::fprintf(stderr, "%s\n", name);
    }
  }
  if (kind == Kind::kFatal) g_fatal = true;
}

void Usage() {
  std::fprintf(stderr,
               "LHa extractor\n"
               "usage: lha {x|e|t|p}[q[num]][f][w=<dir>][i][g][v][n][t] archive_file [file...]\n"
               "commands:  x,e  extract   t  test   p  extract to standard output\n"
               "options:   q  quiet (and force)   f  overwrite   w=<dir>  extract into <dir>\n"
               "           i  ignore stored folders   g  keep letter case\n"
               "           v  verbose   n  show only   t  text mode\n");
}

// Parses the command word; false when the call must end.
bool ParseCommand(const char* word) {
  const char* p = word;
  if (*p == '-') ++p;
  char command = *p;
  if (command == 0 || !std::strchr("xeptlvaumcd", command)) {
    Usage();
    return false;
  }
  g_options.command = command;
  ++p;
  while (*p) {
    char c = *p++;
    switch (c) {
      case 'q':
        if (*p == '0' || *p == '1') {
          g_options.quietLevel = *p++ - '0';
        } else {
          g_options.quiet = true;
        }
        g_options.force = true;
        break;
      case 'f': g_options.force = true; break;
      case 'w':
        if (*p == '=') ++p;
        g_options.folder = p;
        p += std::strlen(p);
        break;
      case 'i': g_options.ignoreFolders = true; break;
      case 'g': g_options.keepCase = true; break;
      case 'v': g_options.verbose = true; break;
      case 'n': g_options.dryRun = true; break;
      case 't': g_options.textMode = true; break;
      case '0': case '1': case '2': case 'z': case 'd':
        break;  // archive creation only
      case 'o':
        if (*p == '5' || *p == '6' || *p == '7') {
          ++p;
        } else if (*p != 0) {
          std::fprintf(stderr, "LHa: error option o%c\n", *p);
          return false;
        }
        break;
      default:
        std::fprintf(stderr, "LHa: Unknown option '%c'.\n", c);
        return false;
    }
  }
  return true;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = s[s.size() - n + i];
    if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

using Archive = plugin::FileSource;

// Counts the CRC-16 of what passes and hands it on; a text-mode file gets CR LF line
// ends. A write error is reported once and decoding goes on.
class EntrySink : public plugin::ByteSink {
 public:
  explicit EntrySink(plugin::ByteSink* out) : out_(out) {}
  bool Put(const uint8_t* data, size_t size) override {
    crc = plugin::Crc16(crc, data, size);
    if (!out_ || failed_) return true;
    bool ok = g_options.textMode ? PutText(data, size) : out_->Put(data, size);
    if (!ok) {
      // The extraction budget ends the file quietly; anything else is a write error.
      if (plugin::OutputLimitReached()) return false;
      Report(Kind::kFatal, "File write error\n", nullptr);
      failed_ = true;
    }
    return true;
  }
  uint16_t crc = 0;

 private:
  bool PutText(const uint8_t* data, size_t size) {
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') continue;
      static const uint8_t kCrLf[2] = {'\r', '\n'};
      if (!out_->Put(data + start, i - start) || !out_->Put(kCrLf, 2)) return false;
      start = i + 1;
    }
    return out_->Put(data + start, size - start);
  }

  plugin::ByteSink* out_;
  bool failed_ = false;
};

class StdoutSink : public plugin::ByteSink {
 public:
  bool Put(const uint8_t* data, size_t size) override {
    return std::fwrite(data, 1, size, stdout) == size;
  }
};

// Stored data: copied through a small buffer; when the archive ends early the file still
// gets its full length.
void CopyStored(Archive& archive, const Header& h, plugin::ByteSink& out) {
  uint8_t buf[2048];
  uint64_t left = h.originalSize;
  uint64_t inData = h.packedSize < left ? h.packedSize : left;
  bool readError = false;
  while (left > 0) {
    size_t n = size_t(left < sizeof buf ? left : sizeof buf);
    size_t got = 0;
    if (inData > 0 && !readError) {
      size_t want = size_t(inData < n ? inData : n);
      got = archive.Read(buf, want);
      inData -= got;
      if (got < want) {
        Report(Kind::kFatal, "file read error\n", nullptr);
        readError = true;
      }
    }
    std::memset(buf + got, 0, n - got);
    if (!out.Put(buf, n)) return;
    left -= n;
  }
}

enum class Outcome { kDone, kBadTable, kStopped, kUnsupported };

Outcome OutcomeOf(xlha::DecodeStatus status) {
  switch (status) {
    case xlha::DecodeStatus::kDone: return Outcome::kDone;
    case xlha::DecodeStatus::kBadTable: return Outcome::kBadTable;
    case xlha::DecodeStatus::kStopped: return Outcome::kStopped;
    case xlha::DecodeStatus::kUnsupported: break;
  }
  return Outcome::kUnsupported;
}

// One step of the walk that finds the compressed entries after the current one, to be
// decoded ahead on spare cores.
bool NextEntryAhead(const std::string& path, Archive& scout, uint64_t& pos, plugin::DecodeAhead::Entry& e) {
  Header h;
  if (xlha::ReadHeader(scout, g_options.keepCase, h) != HeaderResult::kOk) return false;
  const uint64_t start = pos + h.headerBytes;
  pos = start + h.packedSize;
  const Method method = xlha::MethodFromName(h.method);
  e.key = start;
  e.size = h.originalSize;
  if (h.FileType() != 0x8000 || method == Method::kUnknown || method == Method::kLhd || !xlha::HasDecoder(method) ||
      xlha::IsStored(method))
    return true;
  const uint64_t inFile = scout.size() > start ? scout.size() - start : 0;
  const uint64_t available = h.packedSize < inFile ? h.packedSize : inFile;
  e.job = [path, start, available, method, size = h.originalSize](plugin::ByteSink& out) {
    Archive archive;
    if (!archive.Open(path) || !archive.Seek(start)) return plugin::DecodeAhead::kNotDecoded;
    plugin::PackedBits in(archive, available);
    return int(xlha::Decode(method, in, size, out));
  };
  return true;
}

plugin::ChainedLookahead* g_lookahead = nullptr;

Outcome DecodeEntry(Archive& archive, const Header& h, Method method, plugin::ByteSink& out) {
  if (xlha::IsStored(method)) {
    CopyStored(archive, h, out);
    return Outcome::kDone;
  }
  if (g_lookahead) {
    auto r = g_lookahead->Take(archive.pos());
    if (r && r->status != plugin::DecodeAhead::kNotDecoded) {
      // As the decoder ends: a bad table after what it gave, a refusal of the output.
      const xlha::DecodeStatus status = xlha::DecodeStatus(r->status);
      const bool taken = g_lookahead->HandOn(std::move(r), out);
      if (status == xlha::DecodeStatus::kDone && !taken) return Outcome::kStopped;
      return OutcomeOf(status);
    }
  }
  uint64_t inFile = archive.size() > archive.pos() ? archive.size() - archive.pos() : 0;
  uint64_t available = h.packedSize < inFile ? h.packedSize : inFile;
  plugin::PackedBits in(archive, available);
  return OutcomeOf(xlha::Decode(method, in, h.originalSize, out));
}

// Whether a path exists, without following a link at its end.
bool Exists(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }

// Creates the folder that holds `path`, and its missing ancestors. Inside the extraction
// folder a link never counts as a folder, so nothing is written through one.
bool MakeParentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) {
    Report(Kind::kFatal, "Why?", "ROOT");
    return false;
  }
  bool inside = parent.size() > g_options.folder.size();
  struct stat st;
  int r = inside ? ::lstat(parent.c_str(), &st) : ::stat(parent.c_str(), &st);
  if (r == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    Report(Kind::kError, "Not a directory", parent.c_str());
    return false;
  }
  if (g_options.verbose) std::printf("Making directory \"%s\".\n", parent.c_str());
  if (::mkdir(parent.c_str(), 0777) == 0) return true;
  if (!MakeParentFolder(parent)) return false;
  if (::mkdir(parent.c_str(), 0777) == 0) return true;
  Report(Kind::kFatal, "Cannot make directory", parent.c_str(), errno);
  return false;
}

bool MakeFolder(const std::string& path) {
  struct stat st;
  if (Exists(path, &st)) {
    if (S_ISDIR(st.st_mode)) return true;
    Report(Kind::kError, "Not a directory", path.c_str());
    return false;
  }
  return MakeParentFolder(path + "/");
}

void SetTime(const std::string& path, const Header& h) {
  int64_t ns = h.Time() * 1000000000;
  platform::SetFileTimes(path, ns, ns);
}

void ExtractRegular(Archive& archive, const Header& h, Method method, const std::string& path) {
  if (g_options.dryRun) {
    std::printf("EXTRACT %s\n", path.c_str());
    return;
  }
  struct stat st;
  if (g_options.command != 't' && g_options.command != 'p' && Exists(path, &st)) {
    if (!S_ISREG(st.st_mode)) {
      Report(Kind::kError, "Already exist (not a file)", path.c_str());
      if (!g_options.force) return;
    } else if (!g_options.force) {
      // Without force the tool would ask; with no one to answer, the entry is skipped.
      if (g_options.skipOlder && st.st_mtime >= h.Time() && !g_options.quiet)
        std::printf("%s : Skipped...\n", path.c_str());
      return;
    }
  }

  plugin::OutFile file;
  StdoutSink console;
  plugin::ByteSink* target = nullptr;
  if (g_options.command == 'p') {
    target = &console;
  } else if (g_options.command != 't') {
    ::unlink(path.c_str());
    if (!file.Create(path)) {
      if (!MakeParentFolder(path)) return;
      if (!file.Create(path)) {
        Report(Kind::kError, "Cannot extract", path.c_str(), errno);
        return;
      }
    }
    target = &file;
  }

  bool indicator = !g_options.quiet && g_options.command != 'p';
  bool testing = g_options.command == 't';
  if (indicator) {
    std::printf("%s %s\r", testing ? "Testing" : "Melting", path.c_str());
    std::fflush(stdout);
  }
  EntrySink sink(target);
  Outcome outcome = Outcome::kDone;
  try {
    outcome = DecodeEntry(archive, h, method, sink);
  } catch (const std::bad_alloc&) {
    Report(Kind::kFatal, "virtual memory exhausted.\n", nullptr);
    return;
  }
  if (outcome == Outcome::kBadTable) Report(Kind::kError, "make_table()", "Bad table (5)\n");
  if (target == &file && !file.Close() && !plugin::OutputLimitReached())
    Report(Kind::kFatal, "File write error\n", nullptr);
  if (indicator) std::printf("%s  %s\n", testing ? "Tested" : "Melted", path.c_str());
  if (h.hasCrc && sink.crc != h.crc && outcome != Outcome::kStopped)
    Report(Kind::kError, "CRC error", path.c_str());
  if (target == &file) SetTime(path, h);
}

void ExtractEntry(Archive& archive, const Header& h) {
  uint16_t type = h.FileType();
  std::string stored = h.name;
  std::string target;
  if (type == 0xA000) {
    size_t bar = stored.find('|');
    if (bar != std::string::npos) {
      target = stored.substr(bar + 1);
      stored.resize(bar);
    }
  }
  std::string name = xlha::OutputName(stored, h.os, g_options.ignoreFolders);
  std::string path = g_options.folder.empty() ? name : g_options.folder + "/" + name;

  Method method = xlha::MethodFromName(h.method);
  if (method == Method::kUnknown) {
    Report(Kind::kError, "Unknown method skiped ...", path.c_str());
    return;
  }
  if (type == 0x8000 && method != Method::kLhd) {
    if (!xlha::HasDecoder(method)) {
      Report(Kind::kError, "Method not supported, skiped ...", path.c_str());
      return;
    }
    if (name.empty()) {
      Report(Kind::kError, "Cannot extract", h.name.c_str());
      return;
    }
    ExtractRegular(archive, h, method, path);
    return;
  }
  if (type == 0x4000 || type == 0xA000 || method == Method::kLhd) {
    if (g_options.ignoreFolders || g_options.command == 't' || g_options.command == 'p') return;
    if (type == 0xA000) {
      std::string text = name + " -> " + target;
      Report(Kind::kError, "Can't make Symbolic Link", text.c_str());
      return;
    }
    if (name.empty()) return;  // the extraction folder itself
    if (g_options.dryRun) {
      std::printf("MAKE DIRECTORY %s\n", path.c_str());
      return;
    }
    if (MakeFolder(path)) SetTime(path, h);
    return;
  }
  Report(Kind::kError, "Unknown information", path.c_str());
}

bool Selected(const Header& h, int argc, char** argv) {
  if (argc <= 3) return true;
  for (int i = 3; i < argc && argv[i]; ++i)
    if (h.name == argv[i]) return true;
  return false;
}

void Walk(Archive& archive, const std::string& archiveName, int argc, char** argv) {
  while (!g_fatal) {
    uint64_t start = archive.pos();
    Header h;
    HeaderResult r = xlha::ReadHeader(archive, g_options.keepCase, h);
    if (h.checksumMismatch) Report(Kind::kWarning, "Checksum error (LHarc file?)", archiveName.c_str());
    switch (r) {
      case HeaderResult::kOk: break;
      case HeaderResult::kEnd: return;
      case HeaderResult::kShortBase:
        Report(Kind::kFatal, "Invalid header (LHarc file ?)", archiveName.c_str());
        return;
      case HeaderResult::kBadExtended:
        Report(Kind::kFatal, "Invalid header (LHa file ?)", archiveName.c_str());
        return;
      case HeaderResult::kUnknownLevel:
        Report(Kind::kFatal, "Unknown level header", archiveName.c_str());
        return;
      case HeaderResult::kBadLevel0:
        Report(Kind::kFatal, "Unkonwn header (lha file?)", archiveName.c_str());
        return;
    }
    uint64_t dataStart = start + h.headerBytes;
    if (g_lookahead) g_lookahead->Fill(dataStart + h.packedSize, NextEntryAhead);
    if (Selected(h, argc, argv)) ExtractEntry(archive, h);
    if (!archive.Seek(dataStart + h.packedSize)) return;
  }
}

// Opens the archive as the tool does: exact names for known extensions, else the name,
// then with ".lzh" and ".lzs" added.
bool OpenArchive(Archive& archive, const std::string& name, std::string& opened) {
  static const char* const kKnown[] = {".lzh", ".lzs", ".com", ".exe", ".x", ".bak"};
  for (const char* ext : kKnown) {
    if (EndsWithNoCase(name, ext)) {
      opened = name;
      return archive.Open(name);
    }
  }
  for (const char* ext : {"", ".lzh", ".lzs"}) {
    opened = name + ext;
    if (archive.Open(opened)) return true;
  }
  opened = name;
  return false;
}

// A self-extracting file: the archive starts at the first plausible header in its first
// 64 KiB, else at the start.
void SkipProgram(Archive& archive) {
  std::vector<uint8_t> head(64 * 1024);
  size_t n = archive.Read(head.data(), head.size());
  size_t at = xlha::FindSelfExtractingHeader(head.data(), n);
  archive.Seek(at == xlha::kNotFound ? 0 : at);
}

}  // namespace

PLUGIN_ENTRY int32_t LHA_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  g_options = Options();
  g_fatal = false;

  if (argc < 2 || !argv || !argv[1]) {
    Usage();
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::fprintf(stderr, "LHa extractor (levels 0-2; -lh0- to -lh7-, -lzs-, -lz5-, -lz4-)\n");
    return 0;
  }
  if (!ParseCommand(argv[1])) return 0;
  if (argc < 3 || !argv[2]) {
    Usage();
    return 0;
  }
  if (!std::strchr("xetp", g_options.command)) {
    std::fprintf(stderr, "LHa: command '%c' is not available in this extractor\n", g_options.command);
    return 0;
  }
  while (g_options.folder.size() > 1 && g_options.folder.back() == '/') g_options.folder.pop_back();

  Archive archive;
  std::string name;
  errno = 0;
  if (!OpenArchive(archive, argv[2], name)) {
    Report(Kind::kFatal, "", name.c_str(), errno);
    return 0;
  }
  if (EndsWithNoCase(name, ".com") || EndsWithNoCase(name, ".exe") ||
      (name.size() >= 2 && name.compare(name.size() - 2, 2, ".x") == 0))
    SkipProgram(archive);
  try {
    // Listing a dry run decodes nothing.
    std::unique_ptr<plugin::ChainedLookahead> lookahead;
    if (!g_options.dryRun) lookahead = std::make_unique<plugin::ChainedLookahead>(name);
    g_lookahead = lookahead.get();
    Walk(archive, name, argc, argv);
    g_lookahead = nullptr;
  } catch (const std::bad_alloc&) {
    g_lookahead = nullptr;
    Report(Kind::kFatal, "not enough memory\n", nullptr);
  }
  std::fflush(stdout);
  return 0;
}
