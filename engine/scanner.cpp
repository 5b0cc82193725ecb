#include "engine/scanner.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/heldfile.h"
#include "platform/fs.h"

namespace avcore {

const Digest kZeroSectionDigest = {{0xbf, 0x61, 0x9e, 0xac, 0x0c, 0xdf, 0x3f, 0x68, 0xd4, 0x96,
                                    0xea, 0x93, 0x44, 0x13, 0x7e, 0x8b}};

namespace {

bool g_outputSet = false;
FILE* g_output = nullptr;

// Flushes buffered progress lines when the last flush is a quarter of a second or more
// ago, so that a long scan still shows its progress while short ones write once.
void FlushProgressNow(FILE* out) {
  static int64_t last = 0;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t now = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  if (now - last < 250) return;
  last = now;
  std::fflush(out);
}

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  FILE* out = g_outputSet ? g_output : stdout;
  if (!out) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  FlushProgressNow(out);
}

// The header and section addresses of the progress lines, as a 32-bit program prints
// its pointers.
int Address(const uint8_t* base, uint64_t offset) { return int(uint32_t(uintptr_t(base) + offset)); }

constexpr size_t kListSize = 101;  // a section's name list: 100 characters and the NUL
constexpr size_t kLongPathSize = 511;

const char* const kCamouflage[] = {
    ".jpeg", ".jpg",  ".ico",  ".gif",  ".png",  ".bmp",  ".midi", ".mid",  ".asf",  ".qt",
    ".rm",   ".mpg",  ".mpeg", ".avi",  ".wmv",  ".mov",  ".flv",  ".3gp",  ".3g2",  ".mp4",
    ".m4v",  ".amc",  ".mp3",  ".wma",  ".wav",  ".m4a",  ".tif",  ".tiff", ".pdf",  ".swf",
    ".eml",  ".wmf",  ".wab",  ".htm",  ".html", ".hlp",  ".lzh",  ".zip",  ".rar",  ".b64",
    ".z",    ".7z",   ".bh",   ".bz",   ".bz2",  ".tar",  ".doc",  ".jtd",  ".jhd",  ".csv",
    ".xls",  ".pot",  ".ppt",  ".pub",  ".docx", ".docm", ".dotx", ".dotm", ".pptx", ".pptm",
    ".potx", ".potm", ".ppsx", ".ppsm", ".ppam", ".sldx", ".sldm", ".thmx", ".xlsb", ".xlsx",
    ".xlsm", ".xltx", ".xltm", ".xlam"};

struct NamePattern {
  const char* tail;
  const char* verdict;
};
const NamePattern kNamePatterns[] = {
    {"  .exe", "Virus.Win32/Duda-executable"}, {"  .com", "Virus.Win32/Duda-executable"},
    {"  .cmd", "Virus.Win32/Duda-executable"}, {"  .lnk", "Virus.Win32/Duda-executable"},
    {"  .pif", "Virus.Win32/Duda-executable"}, {"  .scr", "Virus.Win32/Duda-executable"},
    {"  .bat", "Virus.Bat/Duda-executable"},   {"  .hta", "Virus.HTML/Duda-executable"},
    {"  .wsh", "Virus.WSH/Duda-executable"},   {"  .js", "Virus.JS/Duda-executable"},
    {"  .vbs", "Virus.VBS/Duda-executable"},
};
constexpr const char* kBadHeaderVerdict = "Virus.Win32/Duda-executable";
constexpr const char* kCamouflageVerdict = "Virus.Win32/Duda-camouflage";

void SetVerdict(char* verdict, const std::string& name) {
  std::snprintf(verdict, kVerdictSize, "%s", name.c_str());
}

void Note(ScanMatch* match, ScanMatch::Kind kind, int slot, int record) {
  if (match) *match = ScanMatch{kind, slot, record};
}

// The long form of a path is the path itself; it is taken into a 511-byte buffer.
std::string LongPath(const std::string& path) { return path.substr(0, kLongPathSize - 1); }

}  // namespace

// The size as the 32-bit scanner sees it; false when it cannot be taken.
bool ScanSize(int fd, uint32_t& size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > 0x7FFFFFFF) return false;
  size = uint32_t(st.st_size);
  return true;
}

namespace {

bool OverSizeLimit(uint32_t size) { return g.settings.size != 0 && size > ScanMaxSize(); }

// Reads the whole file into a zeroed buffer of size + 1 bytes (the NUL after the content).
std::unique_ptr<uint8_t[]> ReadForScan(int fd, uint32_t size) {
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(size) + 1]);
  if (!buf) {
    Print("Scan file readmemory. ng.\n");
    return buf;
  }
  Print("Scan file readmemory. ok.\n");
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, buf.get() + got, size - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  // A file cut short while being read leaves zeros where its bytes would have been.
  std::memset(buf.get() + got, 0, size_t(size) + 1 - got);
  return buf;
}

// Confirms a section hit named `name` against the whole-file records of the file's size
// bucket: the same file, or (outside the "BKD.W32.VB." family) one within 1/600 of
// the recorded size.
bool ConfirmSectionName(const SlotDatabase& signatures, const std::string& name, uint32_t fileSize,
                        const Digest& whole) {
  const SigTable* t = signatures.Slot(SizeBucket(int32_t(fileSize)));
  if (!t) return false;
  bool noTolerance = strncasecmp(name.c_str(), "BKD.W32.VB.", 11) == 0;
  for (uint32_t k : t->WithFamily(name)) {
    int32_t size = t->Size(k);
    if (size == int32_t(fileSize)) {
      if (std::memcmp(t->Digest(k), whole.bytes, 16) == 0) return true;
    } else if (!noTolerance) {
      int64_t slack = int64_t(uint32_t(size) / 600);
      int64_t s = int32_t(fileSize);
      if (s >= int64_t(size) - slack && s <= int64_t(size) + slack) return true;
    }
  }
  return false;
}

// Section match and vote; sets the verdict when sections of the file agree.
void SectionVote(const SlotDatabase& signatures, const ExecSections& sec, uint32_t fileSize,
                 char* verdict, ScanMatch* match) {
  char lists[kMaxSections][kListSize] = {};
  int hits[kMaxSections] = {};
  bool marks[kMaxSections] = {};
  int hitSlot[kMaxSections], hitRecord[kMaxSections];
  bool lastMark = false;

  for (int i = 0; i < kMaxSections; ++i) {
    const SectionEntry& e = sec.entries[i];
    if (e.size <= 0) continue;
    int slot = SizeBucket(e.size) + (e.code ? kCodeGroup : kOtherGroup);
    const SigTable* t = signatures.Slot(slot);
    if (!t) continue;
    char* list = lists[i];
    list[0] = '\0';
    marks[i] = false;
    if (!(e.digest == kZeroSectionDigest)) {
      for (uint32_t k : t->WithDigest(e.digest.bytes)) {
        if (t->Sections(k) != sec.count || t->Size(k) != e.size) continue;
        std::string name = DetectionName(*t, k, g_names);
        if (!ConfirmSectionName(signatures, name, fileSize, sec.whole)) continue;
        Print("MZ Check Hit -> %s\n", name.c_str());
        if (hits[i]++ == 0) {
          hitSlot[i] = slot;
          hitRecord[i] = int(k);
        }
        size_t length = std::strlen(list);
        if (length == 0 && !marks[i]) {
          std::snprintf(list, kListSize, "%s", name.c_str());
        } else if (name == list) {
        } else if (std::strstr(list, name.c_str())) {
          marks[i] = true;
        } else if (length + name.size() + 1 < kListSize) {
          std::strcat(list, ",");
          std::strcat(list, name.c_str());
          marks[i] = true;
        } else {
          Print("Over sample data...\n");
          marks[i] = true;
        }
      }
    }
    if (list[0] && !std::strstr(list, "W32")) list[0] = '\0';
    lastMark = marks[i];
  }

  // A name counts when another section's list names it too.
  int agreement = 0;
  for (int i = 0; i < kMaxSections; ++i) {
    char* rest = lists[i];
    for (int k = 0; k < hits[i]; ++k) {
      char* token = rest;
      if (char* comma = std::strchr(rest, ',')) {
        *comma = '\0';
        rest = comma + 1;
      }
      for (int j = 0; j < kMaxSections; ++j) {
        if (j != i && std::strstr(lists[j], token)) {
          ++agreement;
          break;
        }
      }
    }
    if (agreement == 0)
      lists[i][0] = '\0';
    else if (char* comma = std::strchr(lists[i], ','))
      *comma = '\0';
  }
  if (lastMark && agreement != 0) return;
  for (int i = 0; i < kMaxSections; ++i) {
    if (lists[i][0]) {
      SetVerdict(verdict, lists[i]);
      Note(match, ScanMatch::kSection, hitSlot[i], hitRecord[i]);
      return;
    }
  }
}

// First record of a PLAIN_DB or BINARY_DBK slot that the file hits, in table order.
uint32_t FirstWholeOrRangeHit(const SigTable& t, const uint8_t* data, const FileDigests& d,
                              bool& range) {
  uint32_t best = kNoRecord;
  auto whole = [&](const Digest& digest, int64_t size) {
    for (uint32_t k : t.WithDigest(digest.bytes)) {
      if (k >= best) return;
      if (!t.IsRange(k) && t.Size(k) == size) {
        best = k;
        return;
      }
    }
  };
  // Unhashed digests: no record of the table has any of their sizes (DigestsWanted).
  if (d.hashed) {
    whole(d.trimmed, d.size);
    if (d.text) whole(d.untrimmedDigest, d.untrimmed);
    if (d.dotDropped) whole(d.withoutDot, int64_t(d.size) - 1);
  }
  range = false;
  for (uint32_t k : t.RangesOfSize(int32_t(d.size))) {
    if (k >= best) break;
    int32_t offset = t.Offset(k), length = t.Length(k);
    if (offset < 0 || length < 0 || int64_t(offset) + length > int64_t(d.size)) continue;
    Digest digest = Md5Of(data + offset, size_t(length));
    if (std::memcmp(digest.bytes, t.Digest(k), 16) == 0) {
      best = k;
      range = true;
      break;
    }
  }
  return best;
}

uint32_t FirstTextHit(const SigTable& t, const FileDigests& d) {
  uint32_t best = kNoRecord;
  auto scan = [&](const Digest& digest, int64_t size) {
    for (uint32_t k : t.WithDigest(digest.bytes)) {
      if (k >= best) return;
      if (t.Size(k) == size) {
        best = k;
        return;
      }
    }
  };
  if (!d.hashed) return best;  // no record of the table has any of their sizes
  scan(d.trimmed, d.size);
  if (d.dotDropped) scan(d.withoutDot, int64_t(d.size) - 1);
  return best;
}

// The PLAIN_DB or BINARY_DBK slots a file's whole-file and range records are looked up
// in; returns how many (one or two).
int WholeFileSlots(const FileDigests& d, int slots[2]) {
  const int bucket = SizeBucket(int32_t(d.size));
  if (!d.text) {
    slots[0] = kBinaryGroup + bucket;
    return 1;
  }
  slots[0] = kPlainGroup + bucket;
  if (SizeBucket(int32_t(d.untrimmed)) != bucket + 1) return 1;
  slots[1] = kPlainGroup + bucket + 1;
  return 2;
}

// Whether a table DigestMatches looks in may hold a record of a size it would compare;
// when none can, the digests need not be computed.
bool DigestsWanted(const SlotDatabase& signatures, const FileDigests& d) {
  auto may = [&](int slot, bool untrimmed) {
    const SigTable* t = signatures.Slot(slot);
    return t && (t->MayHaveSize(d.size) || (untrimmed && t->MayHaveSize(d.untrimmed)) ||
                 (d.dotDropped && t->MayHaveSize(int64_t(d.size) - 1)));
  };
  int slots[2];
  const int count = WholeFileSlots(d, slots);
  for (int s = 0; s < count; ++s)
    if (may(slots[s], d.text)) return true;
  return d.text && may(kTextGroup + SizeBucket(int32_t(d.size)), false);
}

void DigestMatches(const SlotDatabase& signatures, const std::string& path, const uint8_t* data,
                   const FileDigests& d, char* verdict, ScanMatch* match) {
  Print(d.text ? "Check PLAIN_DB\n" : "Check BINARY_DBK\n");
  int slots[2];
  const int count = WholeFileSlots(d, slots);
  const int bucket = SizeBucket(int32_t(d.size));
  for (int s = 0; s < count; ++s) {
    const SigTable* t = signatures.Slot(slots[s]);
    if (!t) continue;
    bool range = false;
    uint32_t k = FirstWholeOrRangeHit(*t, data, d, range);
    if (k == kNoRecord) continue;
    SetVerdict(verdict, DetectionName(*t, k, g_names));
    Print("hit %s -> %s\n", path.c_str(), verdict);
    Note(match, range ? ScanMatch::kRange : ScanMatch::kWholeFile, slots[s], int(k));
  }
  if (d.text && !verdict[0]) {
    Print("Check TEXT_DB\n");
    int slot = kTextGroup + bucket;
    if (const SigTable* t = signatures.Slot(slot)) {
      uint32_t k = FirstTextHit(*t, d);
      if (k != kNoRecord) {
        SetVerdict(verdict, DetectionName(*t, k, g_names));
        Print("hit %s -> %s\n", path.c_str(), verdict);
        Note(match, ScanMatch::kText, slot, int(k));
      }
    }
  }
}

void FileNameHeuristic(const std::string& path, char* verdict, ScanMatch* match) {
  Print("Check DUDA_FILENAME\n");
  std::string name = LongPath(path);
  if (name.size() <= 6) return;
  for (const NamePattern& p : kNamePatterns) {
    size_t n = std::strlen(p.tail);
    if (strcasecmp(name.c_str() + name.size() - n, p.tail) == 0) {
      SetVerdict(verdict, p.verdict);
      Note(match, ScanMatch::kHeuristic, -1, -1);
      return;
    }
  }
}

void CamouflageHeuristic(const std::string& path, char* verdict, ScanMatch* match) {
  Print("Check DUDA_MZ_HEADER_CAMOUFLAGE\n");
  std::string name = LongPath(path);
  size_t dot = name.rfind('.');
  if (name.size() <= 5 || dot == std::string::npos) return;
  const char* extension = name.c_str() + dot;
  for (const char* e : kCamouflage) {
    if (strcasecmp(extension, e) == 0) {
      SetVerdict(verdict, kCamouflageVerdict);
      Note(match, ScanMatch::kHeuristic, -1, -1);
      return;
    }
  }
}

}  // namespace

FILE* ScanOutput() { return g_outputSet ? g_output : stdout; }

void SetScanOutput(FILE* out) {
  g_outputSet = true;
  g_output = out;
}

void ReadExecSections(const uint8_t* data, uint32_t size, ExecSections& out,
                      const ExecSections* known) {
  out = ExecSections();
  out.whole = known ? known->whole : Md5Of(data, size);
  // Bytes past the end of the file read as zero.
  auto at = [&](uint64_t off) -> uint32_t { return off < size ? data[off] : 0; };
  auto le16 = [&](uint64_t off) { return at(off) | at(off + 1) << 8; };
  auto le32 = [&](uint64_t off) { return le16(off) | le16(off + 2) << 16; };

  uint32_t h = le32(0x3C);
  if (!(int32_t(h) > 0 && h < size)) return;
  bool header = (at(h) == 'P' && at(h + 1) == 'E') || (at(h) == 'L' && at(h + 1) == 'E') ||
                (at(h) == 'N' && at(h + 1) == 'E');
  if (header && h < 64) {
    Print("Check DUDA_MZ_HEADER_VIRUS\n");
    out.badHeader = true;
  }
  // The count is read once more when it is not above the limit.
  Print("GetExecSecsion()\n");
  int n = int(le16(uint64_t(h) + 6));
  if (n > kMaxSections) {
    n = kMaxSections;
  } else {
    Print("GetExecSecsion()\n");
  }
  out.count = n;
  if (!(at(0) == 'M' && at(1) == 'Z' && at(h) == 'P' && at(h + 1) == 'E' && at(h + 2) == 0 &&
        at(h + 3) == 0))
    return;
  out.portable = true;
  uint32_t characteristics = le16(uint64_t(h) + 22);
  if (characteristics & 0x0002) Print("IMAGE_FILE_EXECUTABLE_IMAGE");
  if (characteristics & 0x0100) Print("IMAGE_FILE_32BIT_MACHINE");
  for (int i = 0; i < n; ++i) {
    uint64_t header = uint64_t(h) + 248 + 40 * uint64_t(i);
    Print("i=%d, pSec = %x\n", i, unsigned(Address(data, header)));
    if (header + 40 > size) continue;
    SectionEntry& e = out.entries[i];
    std::memcpy(e.name, data + header, 8);
    e.code = (le32(header + 36) & 0x20) != 0;
    int32_t s = int32_t(le32(header + 16));
    uint32_t p = le32(header + 20);
    if (s > 0) {
      Print("pDos=%d\n", Address(data, 0));
      Print("pEnd=%d\n", Address(data, size));
      Print("pDos+pSec->PointerToRawData=%d\n", Address(data, p));
      Print("pSec->SizeOfRawData=%d\n", s);
      if (p < size) {
        if (uint32_t(s) > size - p) s = int32_t(size - p);
        if (s > 0) {
          Print("pSec->SizeOfRawData=%d\n", s);
          e.size = s;
          e.digest = known ? known->entries[i].digest : Md5Of(data + p, size_t(s));
        }
      }
    }
    Print("\n");
  }
}

void PrepareDigestSizes(const uint8_t* data, uint32_t size, int executableFlag, FileDigests& out) {
  out = FileDigests();
  out.text = size == 0 || std::memchr(data, 0, size) == nullptr;
  out.untrimmed = size;
  uint32_t s = size;
  if (out.text) {
    if (s > 4 && std::memcmp(data + s - 4, "\r\n\r\n", 4) == 0) s -= 2;
    if (s > 2 && ((data[s - 2] == '\r' && data[s - 1] == '\r') ||
                  (data[s - 2] == '\n' && data[s - 1] == '\n')))
      s -= 1;
  }
  out.size = s;
  out.dotDropped = executableFlag == 0 && s > 0 && data[s - 1] == '.';
}

void HashDigests(const uint8_t* data, const Digest* whole, FileDigests& out) {
  out.hashed = true;
  const uint32_t s = out.size;
  if (!out.text && whole && !out.dotDropped) {
    out.trimmed = *whole;
    return;
  }
  // The digests differ only in how many of the last few bytes they cover, so the content
  // is hashed once up to the shortest of them and each digest finishes from a copy.
  uint32_t common = out.dotDropped ? s - 1 : s;
  Md5 prefix;
  prefix.Update(data, common);
  auto upTo = [&](uint32_t n) {
    Md5 m = prefix;
    m.Update(data + common, n - common);
    return m.Final();
  };
  if (out.text) out.untrimmedDigest = upTo(out.untrimmed);
  out.trimmed = whole ? *whole : upTo(s);
  if (out.dotDropped) out.withoutDot = upTo(s - 1);
}

void PrepareDigests(const uint8_t* data, uint32_t size, const Digest* whole, int executableFlag,
                    FileDigests& out) {
  PrepareDigestSizes(data, size, executableFlag, out);
  HashDigests(data, whole, out);
}

namespace {

struct ScanMemo {
  std::vector<uint8_t> content;  // empty: nothing kept
  bool haveSections = false;
  ExecSections sections;
  bool haveDigests[2] = {};  // by executable flag 0 / not 0
  FileDigests digests[2];
};

// Kept contents are bounded together, so a deep nest of large files cannot pile up copies.
constexpr size_t kMemoBudget = size_t(64) << 20;
std::vector<std::unique_ptr<ScanMemo>> g_memos;
size_t g_memoBytes = 0;

void ForgetMemo(ScanMemo& m) {
  g_memoBytes -= m.content.size();
  m = ScanMemo();
}

// The innermost memo when it holds exactly `data`; otherwise it is cleared and nullptr
// comes back.
ScanMemo* MatchingMemo(const uint8_t* data, uint32_t size) {
  if (g_memos.empty()) return nullptr;
  ScanMemo& m = *g_memos.back();
  if (!m.content.empty() && m.content.size() == size &&
      std::memcmp(m.content.data(), data, size) == 0)
    return &m;
  ForgetMemo(m);
  return nullptr;
}

// The innermost memo, now holding `data` when it fits; nullptr when there is none. Called
// only once something worth keeping has been computed, so that contents whose scan was
// cheap are not copied.
ScanMemo* KeepMemo(const uint8_t* data, uint32_t size) {
  if (g_memos.empty()) return nullptr;
  ScanMemo& m = *g_memos.back();
  ForgetMemo(m);
  if (size == 0 || size > kMemoBudget - g_memoBytes) return nullptr;
  m.content.assign(data, data + size);
  g_memoBytes += size;
  return &m;
}

}  // namespace

ScanMemoScope::ScanMemoScope() { g_memos.push_back(std::make_unique<ScanMemo>()); }

ScanMemoScope::~ScanMemoScope() {
  ForgetMemo(*g_memos.back());
  g_memos.pop_back();
}

namespace {

// The scan of content read whole, with the NUL after it; `path` names it.
void ScanLoaded(const SlotDatabase& signatures, const std::string& path, const uint8_t* data, uint32_t size,
                int executableFlag, char* verdict, ScanMatch* match) {
  bool mz = data[0] == 'M' && data[1] == 'Z';
  ScanMemo* memo = MatchingMemo(data, size);

  ExecSections sec;
  bool haveWhole = false;
  if (mz && size > 248) {
    ReadExecSections(data, size, sec, memo && memo->haveSections ? &memo->sections : nullptr);
    if (!memo) memo = KeepMemo(data, size);
    if (memo && !memo->haveSections) {
      memo->sections = sec;
      memo->haveSections = true;
    }
    haveWhole = true;
    if (sec.portable) SectionVote(signatures, sec, size, verdict, match);
  }
  bool text = std::memchr(data, 0, size) == nullptr;
  int level = g.settings.huristiclevel;
  if (!verdict[0]) {
    FileDigests d;
    int k = executableFlag == 0 ? 0 : 1;
    if (memo && memo->haveDigests[k]) {
      d = memo->digests[k];
    } else {
      PrepareDigestSizes(data, size, executableFlag, d);
      if (DigestsWanted(signatures, d)) HashDigests(data, haveWhole ? &sec.whole : nullptr, d);
      if (!memo && d.hashed) memo = KeepMemo(data, size);
      if (memo) {
        memo->digests[k] = d;
        memo->haveDigests[k] = true;
      }
    }
    DigestMatches(signatures, path, data, d, verdict, match);
    if (!verdict[0] && !(level & 0x01)) FileNameHeuristic(path, verdict, match);
  }
  if (sec.badHeader && !verdict[0] && !(level & 0x10)) {
    Print("Check DUDA_MZ_HEADER_VIRUS\n");
    SetVerdict(verdict, kBadHeaderVerdict);
    Note(match, ScanMatch::kHeuristic, -1, -1);
  }
  if (!verdict[0] && !(level & 0x40) && !text && mz) CamouflageHeuristic(path, verdict, match);

  LogF(1, "Scanner() success. nExe=%d, [%s]\n", executableFlag, path.c_str());
  Print("Scanner() end.\n");
}

// The opening every scan prints, whatever it then reads.
void ScanStart(const std::string& name, int executableFlag, char* verdict, ScanMatch* match) {
  if (match) *match = ScanMatch();
  LogF(1, "Scanner() Start. nExe=%d, [%s]\n", executableFlag, name.c_str());
  verdict[0] = '\0';
  Print("Scanning... %s\n", name.c_str());
}

// Whether content of `size` bytes is scanned at all; prints its size for those under 2 GiB.
bool ScanWanted(uint64_t size) {
  if (size > 0x7FFFFFFF) return false;
  if (g.verbose) Print("Scan file open. size = %lu\n", (unsigned long)size);
  return size != 0 && !OverSizeLimit(uint32_t(size));
}

// Reads the first `size` bytes of `fd` and scans them under `name`. Sizes from 2 GiB up are
// not scanned; nor are empty files and those over the scan size limit, once their size is
// printed.
void ScanHead(const SlotDatabase& signatures, const std::string& name, int fd, uint64_t size,
              int executableFlag, char* verdict, ScanMatch* match) {
  if (!ScanWanted(size)) return;
  std::unique_ptr<uint8_t[]> buffer = ReadForScan(fd, uint32_t(size));
  if (!buffer) return;
  ScanLoaded(signatures, name, buffer.get(), uint32_t(size), executableFlag, verdict, match);
}

// The scan of bytes already in memory, as ScanHead scans them from a file.
void ScanInMemory(const SlotDatabase& signatures, const std::string& name, const uint8_t* data, uint32_t size,
                  int executableFlag, char* verdict, ScanMatch* match) {
  if (!ScanWanted(size)) return;
  if (data[size] == 0) {
    Print("Scan file readmemory. ok.\n");
    ScanLoaded(signatures, name, data, size, executableFlag, verdict, match);
    return;
  }
  // The scan reads the content with the NUL after it.
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size_t(size) + 1]);
  Print(copy ? "Scan file readmemory. ok.\n" : "Scan file readmemory. ng.\n");
  if (!copy) return;
  std::memcpy(copy.get(), data, size);
  copy[size] = 0;
  ScanLoaded(signatures, name, copy.get(), size, executableFlag, verdict, match);
}

}  // namespace

void ScanBytes(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& name,
               const uint8_t* data, uint32_t size, int executableFlag, char* verdict, ScanMatch* match) {
  (void)white;
  ScanStart(name, executableFlag, verdict, match);
  ScanInMemory(signatures, name, data, size, executableFlag, verdict, match);
}

void Scanner(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& path,
             int executableFlag, char* verdict, ScanMatch* match) {
  (void)white;
  ScanStart(path, executableFlag, verdict, match);
  HeldBytes held;
  if (HeldFile(path, held)) {
    ScanInMemory(signatures, path, held.data, held.size, executableFlag, verdict, match);
    return;
  }
  int fd = platform::OpenRegularFile(path);
  if (fd < 0) {
    LogF(1, "Scanner() fail. nExe=%d, [%s]\n", executableFlag, path.c_str());
    Print("Scanner() end.\n");
    return;
  }
  uint32_t size = 0;
  ScanHead(signatures, path, fd, ScanSize(fd, size) ? size : UINT64_MAX, executableFlag, verdict, match);
  close(fd);
}

void ScanFileHead(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& name, int fd,
                  uint64_t size, int executableFlag, char* verdict, ScanMatch* match) {
  (void)white;
  ScanStart(name, executableFlag, verdict, match);
  ScanHead(signatures, name, fd, size, executableFlag, verdict, match);
}

bool WhiteListCheck(const SlotDatabase& white, const std::string& path, ScanMatch* match) {
  if (match) *match = ScanMatch();
  HeldBytes held;
  const bool inMemory = HeldFile(path, held);
  int fd = -1;
  uint32_t size = held.size;
  if (!inMemory) {
    fd = platform::OpenRegularFile(path);
    if (fd < 0) return false;
    if (!ScanSize(fd, size)) size = 0;
  }
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{fd};
  if (size == 0 || OverSizeLimit(size)) return false;
  if (g.verbose) Print("Scan file open. size = %lu\n", (unsigned long)size);
  // Most size buckets hold no white record at all: then the content cannot matter.
  auto empty = [&](int slot) {
    const SigTable* t = white.Slot(slot);
    return !t || t->size() == 0;
  };
  int bucket = SizeBucket(int32_t(size));
  if (empty(bucket + kPlainGroup) && empty(bucket + kBinaryGroup)) {
    Print("Scan file readmemory. ok.\n");  // as if read: the output stays the same
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer;
  const uint8_t* data = held.data;
  if (!inMemory) {
    buffer = ReadForScan(fd, size);
    if (!buffer) return false;
    data = buffer.get();
  } else {
    Print("Scan file readmemory. ok.\n");
  }
  bool text = std::memchr(data, 0, size) == nullptr;
  int slot = bucket + (text ? kPlainGroup : kBinaryGroup);
  if (empty(slot)) return false;
  const SigTable* t = white.Slot(slot);
  Digest whole = Md5Of(data, size);
  for (uint32_t k : t->WithDigest(whole.bytes)) {
    if (!t->IsRange(k) && t->Size(k) == int32_t(size)) {
      Print("hit %s -> WhiteList\n", path.c_str());
      Note(match, ScanMatch::kWhite, slot, int(k));
      return true;
    }
  }
  return false;
}

bool IsWhiteListed(const std::string& path) { return WhiteListCheck(g_white, path); }

}  // namespace avcore
