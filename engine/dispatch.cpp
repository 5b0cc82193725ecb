// Container recognition and the unpack handlers: each handler has a plug-in extract the
// file into a fresh work folder and scans that folder one level deeper.
#include "engine/dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "engine/database.h"
#include "engine/disasm.h"
#include "engine/engine.h"
#include "engine/folderscan.h"
#include "engine/heldfile.h"
#include "engine/scanner.h"
#include "engine/script.h"
#include "engine/unscript.h"
#include "engine/workfolder.h"
#include "platform/dynlib.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "plugins/common/output.h"
#include "plugins/common/plugin.h"

namespace avcore {
namespace {

// ---- The extraction budget of one request ------------------------------------------------

// Bytes the plug-ins of this request may still write; unlimited until a request starts.
bool g_budgetLimited = false;
uint64_t g_budgetLeft = 0;
time_t g_lastListCleanup = 0;

// Lists are read by their clients at once; after this long they are leftovers.
constexpr int kResultListMaxAge = 600;
constexpr int kResultListCleanupInterval = 60;

void OfferBudget() {
  if (g_budgetLimited)
    setenv(plugin::kExtractLimitVariable, std::to_string(g_budgetLeft).c_str(), 1);
  else
    unsetenv(plugin::kExtractLimitVariable);
}

void ChargeBudget(uint64_t written) {
  if (g_budgetLimited) g_budgetLeft = written >= g_budgetLeft ? 0 : g_budgetLeft - written;
}

uint64_t FolderBytes(const std::string& folder) {
  uint64_t total = 0;
  std::vector<platform::FolderEntry> entries;
  platform::ListFolder(folder, entries);
  for (const platform::FolderEntry& e : entries) {
    std::string path = platform::JoinPath(folder, e.name);
    uint64_t size = 0;
    if (e.isFolder)
      total += FolderBytes(path);
    else if (platform::FileSize(path, size))
      total += size;
  }
  return total;
}

}  // namespace

// ---- Plug-in calls -----------------------------------------------------------------------

namespace {
std::string ProgramArgument() { return platform::JoinPath(g.dataFolder, "avscan.exe"); }
}  // namespace

std::string SourceArgument(const std::string& path) {
  return platform::HasSeparator(path) ? path : platform::JoinPath(g.dataFolder, path);
}

namespace {
// Loading a plug-in costs more than most calls into it, so plug-ins stay loaded; the cache
// reloads one whose file was replaced and drops one whose file is gone.
platform::LibraryCache g_plugins;

// Calls the plug-in's entry once; what it wrote into the work folder is charged to the
// request's budget. A missing plug-in or entry is no error.
int32_t CallPlugin(const char* dll, const char* entryName, const std::string& workFolder,
                   const std::function<int32_t(void*)>& call) {
  uint64_t before = TakeFreshWorkFolder(workFolder) ? 0 : FolderBytes(workFolder);
  OfferBudget();
  int32_t result = 0;
  if (platform::Library* library = g_plugins.Get(g.dataFolder, dll)) {
    if (void* entry = library->Symbol(entryName)) result = call(entry);
  }
  uint64_t after = FolderBytes(workFolder);
  ChargeBudget(after > before ? after - before : 0);
  return result;
}

}  // namespace

void UnloadPlugins() { g_plugins.Clear(); }

int32_t CallArgvPlugin(const char* dll, const char* entryName, const std::string& workFolder,
                       std::vector<std::string> args) {
  args.insert(args.begin(), ProgramArgument());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return CallPlugin(dll, entryName, workFolder, [&](void* entry) {
    return reinterpret_cast<PluginArgvEntry>(entry)(int32_t(args.size()), argv.data());
  });
}

namespace {
struct Handler {
  const char* dll;
  const char* entry;
  const char* startLine;
  const char* endLine;
  bool fallback;  // scan the container itself when nothing came out
};

constexpr Handler kUnZip = {"xzip.dll", "UNZIP_Start", "UnZIP() -> ScanFolder() start(1).\n",
                            "UnZIP() -> ScanFolder() end(1).\n", true};
constexpr Handler kUnRar = {"xrar.dll", "UNRAR_Start", "UnRAR() -> ScanFolder() start.\n",
                            "UnRAR() -> ScanFolder() end.\n", true};
constexpr Handler kUnLha = {"xlha.dll", "LHA_Start", "UnLHA() -> ScanFolder() start.\n",
                            "UnLHA() -> ScanFolder() end.\n", true};
constexpr Handler kUnGca = {"xgca.dll", "UNGCA_Start", "UnGCA() -> ScanFolder() start.\n",
                            "UnGCA() -> ScanFolder() end.\n", true};
constexpr Handler kUn7z = {"x7z.dll", "UN7z_Start", "Un7z() -> ScanFolder() start.\n",
                           "Un7z() -> ScanFolder() end.\n", true};
constexpr Handler kUnArj = {"xarj.dll", "UNARJ_Start", "UnARJ() -> ScanFolder() start.\n",
                            "UnARJ() -> ScanFolder() end.\n", true};
constexpr Handler kUnGzip = {"xgzip.dll", "GZIP_Start", "UnGZIP() -> ScanFolder() start(1).\n",
                             "UnGZIP() -> ScanFolder() end(1).\n", true};
constexpr Handler kUnBz2 = {"xbz2.dll", "BZ2_Start", "UnBZ2() -> ScanFolder() start.\n",
                            "UnBZ2() -> ScanFolder() end.\n", true};
constexpr Handler kUnZ = {"xunz.dll", "UNZ_Start", "UnZ() -> ScanFolder() start.\n",
                          "UnZ() -> ScanFolder() end.\n", true};
constexpr Handler kXCab = {"xcab.dll", "CAB_Start", "XCAB() -> ScanFolder() start.\n",
                           "XCAB() -> ScanFolder() end.\n", true};
constexpr Handler kXMs = {"xms.dll", "XMS_Start", "XMS() -> ScanFolder() start.\n",
                          "XMS() -> ScanFolder() end.\n", true};
constexpr Handler kXMsi = {"xmsi.dll", "XMSI_Start", "XMSI() -> ScanFolder() start.\n",
                           "XMSI() -> ScanFolder() end.\n", true};
constexpr Handler kXMail = {"xmail.dll", "XMAIL_Start", "XMail() -> ScanFolder() start.\n",
                            "XMail() -> ScanFolder() end.\n", false};
constexpr Handler kUnTar = {"xtar.dll", "UNTAR_Start", "UnTar() -> ScanFolder() start.\n",
                            "UnTar() -> ScanFolder() end.\n", true};

}  // namespace

bool MakeWorkFolderFor(const char* dll, std::string& work) {
  work.clear();
  if (!platform::IsFile(platform::JoinPath(g.dataFolder, platform::PluginFileName(dll)))) return false;
  return CreateWorkFolder(work);
}

namespace {

// ScanFolder over a work folder that may not have been made.
int ScanWork(const std::string& work, int depth, char* verdict) {
  return work.empty() ? 0 : ScanFolder(work, 0, depth, verdict);
}

// The scan after the plug-in call; returns what ScanFolder reported.
int ScanExtracted(const Handler& h, const std::string& path, const std::string& work, int depth,
                  char* verdict) {
  LogF(1, "%s", h.startLine);
  int held = ScanWork(work, depth, verdict);
  LogF(1, "%s", h.endLine);
  if (h.fallback && held == 0) Scanner(g_signatures, g_white, path, 0, verdict);
  return held;
}

void FinishWorkFolder(const std::string& path, const std::string& work, const char* verdict) {
  if (work.empty()) return;
  RemoveWorkFolder(work);
  MargeResult(path, work, verdict);
}

// The common handler: work folder, plug-in call with `args` (after argument 0), scan,
// fallback scan, removal and merge. Returns the plug-in's result.
int32_t RunHandler(const Handler& h, const std::string& path, int depth, char* verdict,
                   const std::function<std::vector<std::string>(const std::string& source,
                                                                const std::string& work)>& args) {
  std::string work;
  int32_t result = 0;
  if (MakeWorkFolderFor(h.dll, work))
    result = CallArgvPlugin(h.dll, h.entry, work, args(SourceArgument(path), work));
  ScanExtracted(h, path, work, depth, verdict);
  FinishWorkFolder(path, work, verdict);
  return result;
}

std::vector<std::string> SourceThenFolder(const std::string& source, const std::string& work) {
  return {source, work};
}
std::vector<std::string> ExtractSourceToFolder(const std::string& source, const std::string& work) {
  return {"e", source, work};
}

// The one output file of a stream decompressor: the source's name without its last
// extension, in the work folder. Only the name is cut, never the folder path.
std::string DecompressedName(const std::string& path, const std::string& work) {
  std::string name(platform::BaseName(path));
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  if (name == "." || name == "..") name = platform::BaseName(path);  // "..gz" must not name a folder
  return platform::JoinPath(work, name);
}

// ---- The handlers ------------------------------------------------------------------------

void XCAB(const std::string& path, int depth, char* verdict) {
  RunHandler(kXCab, path, depth, verdict, SourceThenFolder);
}

int XMSI(const std::string& path, int depth, char* verdict) {
  return RunHandler(kXMsi, path, depth, verdict, SourceThenFolder);
}

void UnLHA(const std::string& path, int depth, char* verdict) {
  RunHandler(kUnLha, path, depth, verdict, [](const std::string& source, const std::string& work) {
    return std::vector<std::string>{"-xq2w=" + work, source};
  });
}

// The bytes of `in` from its position to the end, as far as the budget allows.
void WriteRest(FILE* in, const std::string& target) {
  uint64_t room = g_budgetLimited ? g_budgetLeft : UINT64_MAX;
  uint64_t written = 0;
  if (FILE* out = std::fopen(target.c_str(), "wb")) {
    std::vector<char> buf(65536);
    size_t n;
    while (written < room && (n = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
      if (n > room - written) n = size_t(room - written);
      written += std::fwrite(buf.data(), 1, n, out);
    }
    std::fclose(out);
  }
  ChargeBudget(written);
}

// A stored first member that holds an executable after other bytes (a self-extractor's
// payload, say) is written out as "object" and scanned on its own.
void ZipStoredMember(const std::string& path, const std::string& work, int depth, char* verdict) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return;
  uint8_t head[30];
  long found = -1;
  if (std::fread(head, 1, sizeof(head), in) == sizeof(head) && (head[8] | head[9] << 8) == 0) {
    long offset = 30L + long(head[26] | head[27] << 8);
    if (std::fseek(in, offset, SEEK_SET) == 0) {
      // "MZ" before the first NUL byte.
      int previous = -1;
      for (long pos = offset;; ++pos) {
        int c = std::getc(in);
        if (c == EOF || c == 0) break;
        if (previous == 'M' && c == 'Z') {
          found = pos - 1;
          break;
        }
        previous = c;
      }
    }
  }
  bool carved = found >= 0 && std::fseek(in, found, SEEK_SET) == 0;
  if (carved) WriteRest(in, platform::JoinPath(work, "object"));
  std::fclose(in);
  if (carved) ScanFolder(work, 0, depth, verdict);
}

void UnZIP(const std::string& path, int depth, char* verdict) {
  std::string work;
  if (MakeWorkFolderFor(kUnZip.dll, work))
    CallArgvPlugin(kUnZip.dll, kUnZip.entry, work, {SourceArgument(path), "-d", work});
  int held = ScanExtracted(kUnZip, path, work, depth, verdict);
  if (held == 0 && verdict[0] == '\0' && (!work.empty() || CreateWorkFolder(work)))
    ZipStoredMember(path, work, depth, verdict);
  FinishWorkFolder(path, work, verdict);
}

void Un7z(const std::string& path, int depth, char* verdict) {
  RunHandler(kUn7z, path, depth, verdict, ExtractSourceToFolder);
}

void UnGZIP(const std::string& path, int depth, char* verdict) {
  RunHandler(kUnGzip, path, depth, verdict, [&](const std::string& source, const std::string& work) {
    return std::vector<std::string>{"-d", source, DecompressedName(path, work)};
  });
}

void UnBZ2(const std::string& path, int depth, char* verdict) {
  RunHandler(kUnBz2, path, depth, verdict, [&](const std::string& source, const std::string& work) {
    return std::vector<std::string>{"-d", source, DecompressedName(path, work)};
  });
}

// The tar plug-in reads one command line, so the paths go in quotes. A path with a
// quote of its own could add options or folders to that line: such an archive is
// handed over under a plain name (a link in a work folder of its own).
void UnTar(const std::string& path, int depth, char* verdict) {
  std::string work;
  if (MakeWorkFolderFor(kUnTar.dll, work)) {
    std::string source = SourceArgument(path);
    std::string alias;
    if (source.find('"') != std::string::npos && CreateWorkFolder(alias)) {
      std::string link = platform::JoinPath(alias, "archive.tar");
      if (::link(source.c_str(), link.c_str()) == 0 || symlink(source.c_str(), link.c_str()) == 0)
        source = link;
    }
    if (source.find('"') == std::string::npos) {
      std::string commandLine = "-x \"" + source + "\" \"" + work + "/\"";
      CallPlugin(kUnTar.dll, kUnTar.entry, work, [&](void* entry) {
        char output[1000] = {};
        uint32_t reserved = 0;
        return reinterpret_cast<PluginCommandLineEntry>(entry)(commandLine.c_str(), output,
                                                               sizeof(output), &reserved);
      });
    }
    if (!alias.empty()) RemoveWorkFolder(alias);
  }
  ScanExtracted(kUnTar, path, work, depth, verdict);
  FinishWorkFolder(path, work, verdict);
}

void UnRAR(const std::string& path, int depth, char* verdict) {
  RunHandler(kUnRar, path, depth, verdict, SourceThenFolder);
}

void UnARJ(const std::string& path, int depth, char* verdict) {
  RunHandler(kUnArj, path, depth, verdict, ExtractSourceToFolder);
}

void UnGCA(const std::string& path, int depth, char* verdict) {
  RunHandler(kUnGca, path, depth, verdict, ExtractSourceToFolder);
}

void XMS(const std::string& path, int depth, char* verdict) {
  RunHandler(kXMs, path, depth, verdict, SourceThenFolder);
}

void UnZ(const std::string& path, int depth, char* verdict) {
  RunHandler(kUnZ, path, depth, verdict, SourceThenFolder);
}

void XMail(const std::string& path, int depth, char* verdict) {
  RunHandler(kXMail, path, depth, verdict, SourceThenFolder);
}

// The text decoders: their folder is scanned into the verdict only when the plug-in
// says it decoded something; otherwise it is only emptied. Without `call` the plug-in
// is known to find nothing and is left out, as a missing one would be.
int32_t XB64(const std::string& path, int depth, char* verdict, bool call = true) {
  std::string work;
  int32_t result = 0;
  if (call && MakeWorkFolderFor("xb64.dll", work))
    result = CallArgvPlugin("xb64.dll", "UNB64_Start", work, {SourceArgument(path), work});
  LogF(1, "%s", result ? "XB64() -> ScanFolder() start(1).\n" : "XB64() -> ScanFolder() start(2).\n");
  ScanWork(work, depth, result ? verdict : nullptr);
  LogF(1, "%s", result ? "XB64() -> ScanFolder() end(1).\n" : "XB64() -> ScanFolder() end(2).\n");
  FinishWorkFolder(path, work, verdict);
  return result;
}

int32_t XUUE(const std::string& path, int depth, char* verdict, bool call = true) {
  std::string work;
  int32_t result = 0;
  LogF(1, "XUUE() XUUE_Start Start\n");
  if (call && MakeWorkFolderFor("xuue.dll", work))
    result = CallArgvPlugin("xuue.dll", "XUUE_Start", work, {SourceArgument(path), work});
  LogF(1, "XUUE() XUUE_Start end\n");
  LogF(1, "%s", result ? "XUUE() -> ScanFolder() start(1).\n" : "XUUE() -> ScanFolder() start(2).\n");
  ScanWork(work, depth, result ? verdict : nullptr);
  LogF(1, "XUUE() -> ScanFolder() end(1).\n");
  FinishWorkFolder(path, work, verdict);
  return result;
}

int32_t XXXE(const std::string& path, int depth, char* verdict, bool call = true) {
  std::string work;
  int32_t result = 0;
  if (call && MakeWorkFolderFor("xxxe.dll", work))
    result = CallArgvPlugin("xxxe.dll", "XXXE_Start", work, {SourceArgument(path), work});
  LogF(1, "%s", result ? "XXXE() -> ScanFolder() start(1).\n" : "XXXE() -> ScanFolder() start(2).\n");
  ScanWork(work, depth, result ? verdict : nullptr);
  LogF(1, "XXXE() -> ScanFolder() end(1).\n");
  FinishWorkFolder(path, work, verdict);
  return result;
}

// ---- Recognition -------------------------------------------------------------------------

bool StartsWith(const uint8_t* h, const char* text, size_t offset = 0) {
  return std::memcmp(h + offset, text, std::strlen(text)) == 0;
}

bool StartsWithBytes(const uint8_t* h, std::initializer_list<uint8_t> bytes, size_t offset = 0) {
  size_t i = offset;
  for (uint8_t b : bytes)
    if (h[i++] != b) return false;
  return true;
}

char Lower(uint8_t c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// "post ", and a first line that ends with "http/1." and one more character.
bool IsHttpPost(const uint8_t* h) {
  static const char kPost[] = "post ";
  for (size_t i = 0; i < 5; ++i)
    if (Lower(h[i]) != kPost[i]) return false;
  size_t end = 0;
  while (end < kHeaderSize - 1 && h[end] != '\r' && h[end] != '\n' && h[end] != '\0') ++end;
  if (h[end] != '\r' && h[end] != '\n') return false;
  static const char kVersion[] = "http/1.";
  if (end < 5 + 8) return false;
  for (size_t i = 0; i < 7; ++i)
    if (Lower(h[end - 8 + i]) != kVersion[i]) return false;
  return true;
}

// The header-part test of mail messages, one line at a time.
class MailTest {
 public:
  // True once the line shows a mail header.
  bool Line(std::string_view line) {
    if (line.empty()) return false;
    if (line[0] == '\r' || line[0] == '\n') {
      inHeader_ = false;
      return false;
    }
    if (!inHeader_) {
      if (line.size() >= 2 && line[0] == '-' && line[1] == '-') inHeader_ = true;
      return false;
    }
    if (!IsLetter(line[0])) return false;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon + 1 >= line.size()) return false;
    if (line[colon + 1] != ' ' && line[colon + 1] != '\t') return false;
    for (size_t i = 0; i < colon; ++i) {
      char c = line[i];
      if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '-') {
        inHeader_ = false;  // not a header part after all
        return false;
      }
    }
    return true;
  }

 private:
  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  bool inHeader_ = true;
};

// Lines as a 2047-byte line buffer returns them: at most 2046 bytes each.
constexpr size_t kMailLineBuffer = 2047;

bool IsMailFile(const std::string& path) {
  HeldBytes held;
  // Only text comes here: the held bytes have no NUL that would end a line early.
  if (HeldFile(path, held) && !std::memchr(held.data, 0, held.size))
    return IsMailMessage(std::string_view(reinterpret_cast<const char*>(held.data), held.size));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  MailTest test;
  char line[kMailLineBuffer];
  bool mail = false;
  while (!mail && std::fgets(line, sizeof(line), f)) mail = test.Line(line);
  std::fclose(f);
  return mail;
}

struct FileFacts {
  uint64_t size = 0;
  bool binary = false;
  std::unique_ptr<uint8_t[]> header;
};


// Reads the header and looks for a NUL byte; the rest of the file is only read as far
// as it takes to find one.
void ReadFacts(int fd, FileFacts& facts) {
  facts.header.reset(new uint8_t[kHeaderSize]());
  static std::vector<uint8_t> buf(65536);  // the engine serves one request at a time
  uint64_t offset = 0;
  while (offset < facts.size) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (offset < kHeaderSize - 1) {
      size_t take = std::min<size_t>(size_t(n), kHeaderSize - 1 - size_t(offset));
      std::memcpy(facts.header.get() + offset, buf.data(), take);
    }
    if (std::memchr(buf.data(), 0, size_t(n))) {
      facts.binary = true;
      break;
    }
    offset += uint64_t(n);
  }
}

bool DisassemblyAllowed(bool media, const char* verdict) {
  return verdict[0] == '\0' && !(g.settings.huristiclevel & 0x80) && !media;
}

}  // namespace

void BeginScanRequest() {
  g_budgetLimited = g.settings.extractlimit != 0;
  g_budgetLeft = uint64_t(g.settings.extractlimit) << 20;
  time_t now = std::time(nullptr);
  if (now - g_lastListCleanup >= kResultListCleanupInterval || now < g_lastListCleanup) {
    g_lastListCleanup = now;
    RemoveOldResultLists(kResultListMaxAge);
  }
}

uint64_t ExtractBudgetLeft() { return g_budgetLimited ? g_budgetLeft : UINT64_MAX; }

void ChargeExtractBudget(uint64_t written) { ChargeBudget(written); }

bool HasMediaMark(const uint8_t* h) {
  return StartsWith(h, "BM") || StartsWith(h, "GIF87a") || StartsWith(h, "GIF89a") ||
         StartsWithBytes(h, {0xFF, 0xD8}) || (h[0] == 0x89 && StartsWith(h, "PNG", 1)) ||
         StartsWithBytes(h, {'M', 'M', 0x00, '*'}) || StartsWithBytes(h, {'I', 'I', '*', 0x00}) ||
         StartsWith(h, "WAVE", 8) || StartsWith(h, ".snd") ||
         StartsWithBytes(h, {'.', 'r', 'a', 0xFD}) || StartsWith(h, "AVI ", 8) ||
         StartsWithBytes(h, {0x30, 0x26, 0xB2, 0x75}) || StartsWith(h, "FLV") ||
         (h[0] == 0x8A && StartsWith(h, "MNG", 1)) ||
         (h[0] == 0x00 && std::memcmp(h + 4, "Standard Jet DB", 16) == 0) ||
         StartsWithBytes(h, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}) ||
         StartsWithBytes(h, {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x06, 0x00});
}

int MagicType(const uint8_t* h, bool binary) {
  if (binary && StartsWith(h, "MZ")) return 1;
  if (binary && StartsWithBytes(h, {'M', 'S', 'C', 'F', 0, 0, 0, 0})) return 7;
  if (binary && StartsWithBytes(h, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00})) return 6;
  if (h[2] == '-' && h[3] == 'l' && h[4] == 'h' && h[6] == '-') return 8;
  if (StartsWithBytes(h, {0x50, 0x4B, 0x03, 0x04}) || StartsWith(h, "PK00")) return 9;
  if (StartsWithBytes(h, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C})) return 10;
  if (StartsWithBytes(h, {0x1F, 0x8B})) return 11;
  if (StartsWith(h, "BZh")) return 12;
  if (StartsWith(h, "ustar", 257)) return 13;
  if (StartsWith(h, "Rar!")) return 14;
  if (StartsWithBytes(h, {0x60, 0xEA})) return 15;
  // Plain archives ("GCA0", "GCA1") as well as wrapped ones: the plug-in reads both.
  if (StartsWith(h, "GCAX") || StartsWith(h, "GCA0") || StartsWith(h, "GCA1")) return 16;
  if (StartsWith(h, "SZDD")) return 17;
  if (StartsWithBytes(h, {0x1F, 0x9D})) return 18;
  if (StartsWith(h, "%PDF")) return 19;
  if (StartsWith(h, "ITFS")) return 20;
  bool post = true;
  for (size_t i = 0; i < 5; ++i)
    if (Lower(h[i]) != "post "[i]) post = false;
  if (post) return IsHttpPost(h) ? 22 : 0;
  return 23;
}

bool IsMailMessage(std::string_view text) {
  MailTest test;
  while (!text.empty()) {
    size_t end = text.find('\n');
    size_t take = end == std::string_view::npos ? text.size() : end + 1;
    if (take > kMailLineBuffer - 1) take = kMailLineBuffer - 1;
    if (test.Line(text.substr(0, take))) return true;
    text.remove_prefix(take);
  }
  return false;
}

void TrimCRLLF(const std::string& path, char* verdict) {
  HeldBytes held;
  if (HeldFile(path, held)) {
    // Trailing CR and LF bytes; the first byte always stays.
    uint32_t keep = held.size;
    while (keep > 1 && (held.data[keep - 1] == '\r' || held.data[keep - 1] == '\n')) --keep;
    const std::string copy = platform::JoinPath(WorkFolderName(), platform::BaseName(path));
    LogF(1, "TrimCRLLF() -> Scanner() start.\n");
    ScanBytes(g_signatures, g_white, copy, held.data, keep, 0, verdict);
    LogF(1, "TrimCRLLF() -> Scanner() end.\n");
    return;
  }
  int fd = platform::OpenRegularFile(path);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    // Trailing CR and LF bytes, counted from the end; the first byte always stays.
    off_t keep = st.st_size;
    char tail[4096];
    for (bool more = true; more && keep > 1;) {
      off_t from = std::max<off_t>(1, keep - off_t(sizeof(tail)));
      ssize_t n = pread(fd, tail, size_t(keep - from), from);
      if (n != keep - from) break;
      while (n > 0 && (tail[n - 1] == '\r' || tail[n - 1] == '\n')) --n;
      more = n == 0;
      keep = from + n;
    }
    // The trimmed copy is scanned under the name it would have in a work folder of its
    // own; its bytes are read from the file itself rather than written out and read back.
    const std::string copy = platform::JoinPath(WorkFolderName(), platform::BaseName(path));
    LogF(1, "TrimCRLLF() -> Scanner() start.\n");
    ScanFileHead(g_signatures, g_white, copy, fd, uint64_t(keep), 0, verdict);
    LogF(1, "TrimCRLLF() -> Scanner() end.\n");
  }
  if (fd >= 0) close(fd);
}

int GetCommpressType(const std::string& path, int executableFlag, int depth, char* verdict) {
  VerbosePrint("GetCommpressType() Scan File = %s\n", path.c_str());
  HeldFileScope heldScope(path);
  FileFacts facts;
  HeldBytes held;
  if (HeldFile(path, held)) {
    facts.size = held.size;
    facts.header.reset(new uint8_t[kHeaderSize]());
    std::memcpy(facts.header.get(), held.data, std::min<size_t>(held.size, kHeaderSize - 1));
    facts.binary = std::memchr(held.data, 0, held.size) != nullptr;
    if (depth > 0 && facts.size >= ScanMaxSize()) return 0;
  } else {
    int fd = platform::OpenRegularFile(path);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < 0) {
      close(fd);
      return 0;
    }
    facts.size = uint64_t(st.st_size);
    if (depth > 0 && facts.size >= ScanMaxSize()) {
      close(fd);
      return 0;
    }
    ReadFacts(fd, facts);
    close(fd);
  }
  const uint8_t* h = facts.header.get();
  const bool media = facts.binary && HasMediaMark(h);

  ScanMemoScope memo;
  Scanner(g_signatures, g_white, path, executableFlag, verdict);
  if (verdict[0] != '\0') return 0;

  // Deeper than this a container is scanned, never opened.
  const bool open = depth <= kMaxNesting;
  int type = 0;
  if (facts.binary || (h[0] == 0x1F && h[1] == 0x9D)) {
    int magic = open ? MagicType(h, facts.binary) : 0;
    switch (magic) {
      case 1:
        VerbosePrint("GetCommpressType() UnExe Start\n");
        type = 1;
        Scanner(g_signatures, g_white, path, 1, verdict);
        if (executableFlag == 0 && DisassemblyAllowed(media, verdict)) DisASM(path, depth, verdict);
        break;
      case 7:
        VerbosePrint("GetCommpressType() XCAB Start\n");
        type = 7;
        XCAB(path, depth, verdict);
        break;
      case 6:
        VerbosePrint("GetCommpressType() XMSI Start\n");
        type = 6;
        XMSI(path, depth, verdict);
        break;
      case 8:
        VerbosePrint("GetCommpressType() UnLHA Start\n");
        type = 8;
        UnLHA(path, depth, verdict);
        break;
      case 9:
        VerbosePrint("GetCommpressType() UnZIP Start\n");
        type = 9;
        UnZIP(path, depth, verdict);
        break;
      case 10:
        VerbosePrint("GetCommpressType() Un7z Start\n");
        type = 10;
        Un7z(path, depth, verdict);
        break;
      case 11:
        VerbosePrint("GetCommpressType() UnGZIP Start\n");
        type = 11;
        UnGZIP(path, depth, verdict);
        break;
      case 12:
        VerbosePrint("GetCommpressType() UnBZ2 Start\n");
        type = 12;
        UnBZ2(path, depth, verdict);
        break;
      case 13:
        VerbosePrint("GetCommpressType() UnTar Start\n");
        type = 13;
        UnTar(path, depth, verdict);
        break;
      case 14:
        VerbosePrint("GetCommpressType() UnRAR Start\n");
        type = 14;
        UnRAR(path, depth, verdict);
        break;
      case 15:
        VerbosePrint("GetCommpressType() UnARJ Start\n");
        type = 15;
        UnARJ(path, depth, verdict);
        break;
      case 16:
        VerbosePrint("GetCommpressType() UnGca Start\n");
        type = 16;
        UnGCA(path, depth, verdict);
        break;
      case 17:
        VerbosePrint("GetCommpressType() XMS Start\n");
        type = 17;
        XMS(path, depth, verdict);
        break;
      case 18:
        VerbosePrint("GetCommpressType() UnZ Start\n");
        type = 18;
        UnZ(path, depth, verdict);
        break;
      case 19:
      case 20:
        type = magic;
        break;
      case 22:
        type = 22;
        XMail(path, depth, verdict);
        if (verdict[0] == '\0') UnScript(path, depth, verdict);
        break;
      case 23:
        if (DisassemblyAllowed(media, verdict)) {
          VerbosePrint("GetCommpressType() DisASM Start\n");
          type = 23;
          DisASM(path, depth, verdict);
        }
        break;
      default:  // "post " without a request line, or nested too deep
        break;
    }
  } else if (open && depth <= g.settings.analyze) {
    if (depth < g.settings.analyze && IsMailFile(path)) {
      VerbosePrint("GetCommpressType() XMail Start\n");
      XMail(path, depth, verdict);
      if (verdict[0] == '\0') UnScript(path, depth, verdict);
      if (verdict[0] == '\0') Scanner(g_signatures, g_white, path, 0, verdict);
      return kTypeMail;
    }
    TextDecoderHints hints;
    if (verdict[0] == '\0') {
      VerbosePrint("GetCommpressType() UnScript Start\n");
      UnScript(path, depth, verdict, &hints);
    }
    if (verdict[0] == '\0') {
      VerbosePrint("GetCommpressType() XB64 Start(2)\n");
      XB64(path, depth, verdict, hints.base64);
    }
    if (verdict[0] == '\0') {
      VerbosePrint("GetCommpressType() XUUE Start(3)\n");
      XUUE(path, depth, verdict, hints.beginLine);
    }
    if (verdict[0] == '\0') {
      VerbosePrint("GetCommpressType() XXXE Start(2)\n");
      XXXE(path, depth, verdict, hints.beginLine);
    }
    if (verdict[0] == '\0') {
      VerbosePrint("GetCommpressType() TrimCRLLF Start(1)\n");
      TrimCRLLF(path, verdict);
    }
    if (verdict[0] == '\0') Scanner(g_signatures, g_white, path, 0, verdict);
    return kTypeFinalScan;
  }

  if (verdict[0] == '\0') {
    type = kTypeFinalScan;
    Scanner(g_signatures, g_white, path, executableFlag, verdict);
  }
  VerbosePrint("GetCommpressType() End\n");
  return type;
}

}  // namespace avcore
