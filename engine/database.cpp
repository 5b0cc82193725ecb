#include "engine/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "engine/workfolder.h"
#include "platform/fs.h"
#include "platform/lzexpand.h"
#include "platform/paths.h"

namespace avcore {

NameDatabase g_names;
SlotDatabase g_signatures;
SlotDatabase g_white;

namespace {

constexpr int32_t kBucketBounds[kBucketCount - 1] = {
    0x100,   0x200,   0x300,   0x400,   0x500,   0x600,   0x700,   0x800,   0x900,   0xA00,
    0xB00,   0xC00,   0xD00,   0xE00,   0xF00,   0x1000,  0x1200,  0x1400,  0x1600,  0x1800,
    0x1A00,  0x1C00,  0x2000,  0x2200,  0x2400,  0x2800,  0x2C00,  0x3000,  0x3400,  0x3800,
    0x3C00,  0x4000,  0x4800,  0x5000,  0x5800,  0x6000,  0x6800,  0x7000,  0x7800,  0x8000,
    0x8800,  0x9000,  0x9800,  0x10000, 0x14000, 0x18000, 0x1C000, 0x20000, 0x28000, 0x30000,
    0x38000, 0x40000, 0x50000, 0x60000, 0x70000, 0x80000, 0xC0000, 0x100000, 0x200000};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// atoi as the C library reads it: the number at the start of the text.
int32_t Atoi(const char* text) { return int32_t(std::strtol(text, nullptr, 10)); }

// atoi over one TAB-separated field (the field ends at TAB or NUL): white space, a
// sign and digits, saturating as strtol does in a 64-bit long, then cut to 32 bits.
int32_t FieldNumber(const char* p) {
  while (*p == ' ' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v > limit ? v : v * 10 + uint64_t(*p - '0');
  if (v > limit) v = limit;
  return int32_t(int64_t(negative ? uint64_t(0) - v : v));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // not a digit: contributes nothing
}

uint64_t DigestHash(const uint8_t d[16]) {
  uint64_t a, b;
  std::memcpy(&a, d, 8);
  std::memcpy(&b, d + 8, 8);
  uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

uint64_t FamilyHash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (char c : s) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

std::string_view FamilyOf(const SigRecord& r) {
  return std::string_view(r.family, strnlen(r.family, kNameTextSize));
}

size_t IndexCapacity(size_t n) {
  size_t cap = 8;
  while (cap < n + n / 2) cap <<= 1;
  return cap;
}

// Builds chains of equal keys in table order: inserting from the last record to the
// first puts every record in front of the later ones with the same key.
template <class Hash, class Same>
void BuildChains(size_t n, std::vector<uint32_t>& heads, std::vector<uint32_t>& next, Hash hash,
                 Same same) {
  heads.assign(IndexCapacity(n), kNoRecord);
  next.assign(n, kNoRecord);
  size_t mask = heads.size() - 1;
  for (size_t k = n; k-- > 0;) {
    size_t h = size_t(hash(k)) & mask;
    while (heads[h] != kNoRecord && !same(heads[h], k)) h = (h + 1) & mask;
    next[k] = heads[h];
    heads[h] = uint32_t(k);
  }
}

}  // namespace

int SizeBucket(int32_t size) {
  for (int i = 0; i < kBucketCount - 1; ++i)
    if (size < kBucketBounds[i]) return i;
  return kBucketCount - 1;
}

// ---- Name tables ---------------------------------------------------------------------

void NameDatabase::Release() {
  for (int i = 0; i < 2; ++i) {
    tables_[i].clear();
    tables_[i].shrink_to_fit();
    lookup_[i].clear();
  }
}

void NameDatabase::SetTable(int which, std::vector<NameEntry> entries) {
  entries.push_back(NameEntry{});  // terminator
  tables_[which] = std::move(entries);
  lookup_[which].clear();
  // A record keeps its indexes in a signed byte.
  size_t usable = std::min<size_t>(tables_[which].size() - 1, 128);
  for (size_t i = 0; i < usable; ++i)
    lookup_[which].emplace(LowerText(tables_[which][i].text), int(i));  // keeps the first
}

int NameDatabase::Find(int which, std::string_view text) const {
  if (text.size() >= kNameTextSize || lookup_[which].empty()) return 0;
  auto it = lookup_[which].find(LowerText(text));
  return it == lookup_[which].end() ? 0 : it->second;
}

const char* NameDatabase::Text(int which, int index) const {
  if (index < 0 || size_t(index) >= Size(which)) return "";
  return tables_[which][size_t(index)].text;
}

// ---- Tables and their indexes --------------------------------------------------------

SigTable::SigTable(std::vector<SigRecord>&& records, size_t mainCount, bool familyIndex)
    : records_(std::move(records)), mainCount_(mainCount) {
  size_t n = records_.size();
  const SigRecord* r = records_.data();
  BuildChains(
      n, digestHeads_, digestNext_, [r](size_t k) { return DigestHash(r[k].digest); },
      [r](size_t a, size_t b) { return std::memcmp(r[a].digest, r[b].digest, 16) == 0; });
  if (familyIndex) {
    BuildChains(
        n, familyHeads_, familyNext_, [r](size_t k) { return FamilyHash(FamilyOf(r[k])); },
        [r](size_t a, size_t b) { return FamilyOf(r[a]) == FamilyOf(r[b]); });
  }
  for (size_t k = 0; k < n; ++k)
    if (r[k].offset != 0 || r[k].length != 0) ranges_.push_back(uint32_t(k));
  std::stable_sort(ranges_.begin(), ranges_.end(),
                   [r](uint32_t a, uint32_t b) { return r[a].size < r[b].size; });
  records_.push_back(SigRecord{});  // terminator
  records_.shrink_to_fit();
}

uint32_t SigTable::FirstWithDigest(const uint8_t digest[16]) const {
  if (digestHeads_.empty()) return kNoRecord;
  size_t mask = digestHeads_.size() - 1;
  for (size_t h = size_t(DigestHash(digest)) & mask; digestHeads_[h] != kNoRecord; h = (h + 1) & mask)
    if (std::memcmp(records_[digestHeads_[h]].digest, digest, 16) == 0) return digestHeads_[h];
  return kNoRecord;
}

uint32_t SigTable::FirstWithFamily(std::string_view family) const {
  if (familyHeads_.empty() || family.size() >= kNameTextSize) return kNoRecord;
  size_t mask = familyHeads_.size() - 1;
  for (size_t h = size_t(FamilyHash(family)) & mask; familyHeads_[h] != kNoRecord; h = (h + 1) & mask)
    if (FamilyOf(records_[familyHeads_[h]]) == family) return familyHeads_[h];
  return kNoRecord;
}

void SigTable::RangesOfSize(int32_t size, const uint32_t*& begin, const uint32_t*& end) const {
  const SigRecord* r = records_.data();
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), size,
                                [r](uint32_t k, int32_t v) { return r[k].size < v; });
  auto last = std::upper_bound(first, ranges_.end(), size,
                               [r](int32_t v, uint32_t k) { return v < r[k].size; });
  begin = ranges_.data() + (first - ranges_.begin());
  end = ranges_.data() + (last - ranges_.begin());
}

void SlotDatabase::Release() {
  for (auto& s : slots) s.reset();
}

size_t SlotDatabase::RecordCount() const {
  size_t n = 0;
  for (const auto& s : slots)
    if (s) n += s->size();
  return n;
}

// ---- Parsing ------------------------------------------------------------------------

bool LineReader::Next(char* line) {
  if (pos_ >= text_.size()) return false;
  size_t n = std::min(max_, text_.size() - pos_);
  if (const void* lf = std::memchr(text_.data() + pos_, '\n', n))
    n = size_t(static_cast<const char*>(lf) - (text_.data() + pos_)) + 1;
  std::memcpy(line, text_.data() + pos_, n);
  line[n] = '\0';
  pos_ += n;
  return true;
}

void ParseNameSource(std::string_view source, const NameDatabase& names, SigRecord& r) {
  std::string_view rest = source;
  size_t dot = rest.find('.');
  if (dot != std::string_view::npos && dot == 4 && strncasecmp(rest.data(), "HEUR", 4) == 0)
    rest.remove_prefix(5);
  r.category = 0;
  r.platform = 0;
  dot = rest.find('.');
  if (dot != std::string_view::npos) {
    r.category = int8_t(names.Find(0, rest.substr(0, dot)));
    rest.remove_prefix(dot + 1);
    dot = rest.find('.');
    if (dot != std::string_view::npos) {
      r.platform = int8_t(names.Find(1, rest.substr(0, dot)));
      rest.remove_prefix(dot + 1);
    }
  }
  std::string family(rest);
  size_t last = family.rfind('.');
  if (last != std::string::npos && last + 1 < family.size() && family[last + 1] >= 'a' &&
      family[last + 1] <= 'z') {
    // Letter suffixes are numbered: a = 1 ... z = 26, aa = 27 (bijective base 26).
    uint32_t n = 0;  // the unsigned long of the table format
    for (size_t i = last + 1; i < family.size() && family[i] >= 'a' && family[i] <= 'z'; ++i)
      n = n * 26 + uint32_t(family[i] - 'a' + 1);
    family.resize(last + 1);
    family += std::to_string(n);
  }
  std::memset(r.family, 0, sizeof(r.family));
  std::memcpy(r.family, family.data(), std::min(family.size(), kNameTextSize - 1));
}

SigRecord ParseRecordLine(const char* line, const NameDatabase& names) {
  SigRecord r;
  std::memset(&r, 0, sizeof(r));
  r.present = 1;
  int32_t* numbers[5] = {&r.sections, &r.column2, &r.size, &r.offset, &r.length};
  const char* p = line;
  for (int column = 0; column < 5; ++column) {
    *numbers[column] = FieldNumber(p);
    p = std::strchr(p, '\t');
    if (!p) return r;
    ++p;
  }
  size_t hexLen = std::strcspn(p, "\t");
  for (size_t i = 0; i < 32 && i < hexLen; ++i) {
    int v = HexValue(p[i]);
    r.digest[i / 2] |= uint8_t(i % 2 == 0 ? v << 4 : v);
  }
  p = std::strchr(p, '\t');
  if (!p) return r;
  ++p;
  const char* end = std::strchr(p, '\t');
  if (!end) return r;  // a name not closed by a TAB is no name
  ParseNameSource(std::string_view(p, size_t(end - p)), names, r);
  return r;
}

namespace {

// Calls `record` for each record line of a table file's text.
template <class F>
void ForEachRecordLine(std::string_view text, F record) {
  LineReader reader(text, kRecordLineSize);
  char line[kRecordLineSize];
  for (int header = 0; header < 2; ++header)
    if (!reader.Next(line)) return;
  while (reader.Next(line)) {
    if (Atoi(line) == kEndMarker) return;
    record(line);
  }
}

}  // namespace

void RecordRegion(std::string_view text, size_t& begin, size_t& end) {
  LineReader reader(text, kRecordLineSize);
  char line[kRecordLineSize];
  begin = end = text.size();
  for (int header = 0; header < 2; ++header)
    if (!reader.Next(line)) return;
  begin = reader.position();
  for (;;) {
    size_t at = reader.position();
    if (!reader.Next(line) || Atoi(line) == kEndMarker) {
      end = at;
      return;
    }
  }
}

size_t CountRecords(std::string_view text) {
  size_t n = 0;
  ForEachRecordLine(text, [&](const char*) { ++n; });
  return n;
}

void ParseRecords(std::string_view text, const NameDatabase& names, std::vector<SigRecord>& out) {
  ForEachRecordLine(text, [&](const char* line) { out.push_back(ParseRecordLine(line, names)); });
}

std::vector<NameEntry> ParseNameTable(std::string_view text) {
  std::vector<NameEntry> entries;
  ForEachRecordLine(text, [&](const char* line) {
    NameEntry e;
    e.present = 1;
    size_t n = std::min(std::strcspn(line, "\r\n"), kNameTextSize - 1);
    std::memcpy(e.text, line, n);
    entries.push_back(e);
  });
  return entries;
}

std::string DetectionName(const SigRecord& r, const NameDatabase& names) {
  std::string s = names.Text(0, r.category);
  if (r.category > 0) s += '.';
  s += names.Text(1, r.platform);
  if (r.platform > 0) s += '/';
  s.append(r.family, strnlen(r.family, kNameTextSize));
  return s;
}

// ---- Loading ------------------------------------------------------------------------

namespace {

bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  bool ok = true;
  try {
    out.resize(size_t(st.st_size));
  } catch (const std::exception&) {
    close(fd);
    return false;
  }
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += size_t(n);
  }
  out.resize(got);
  close(fd);
  return ok;
}

bool EndsWithDb(const std::string& name) {
  return name.size() >= 3 && strcasecmp(name.c_str() + name.size() - 3, ".db") == 0;
}

// Expands table files, one at a time, into a work folder of its own and reads the
// expanded text; each expanded copy is deleted at once, the folder when the load ends.
// One folder serves a whole load because creating and removing folders costs far more
// than the files themselves on a busy disk. A file that is missing or cannot be
// expanded gives no text.
class WorkFolderExpander {
 public:
  ~WorkFolderExpander() {
    if (!folder_.empty()) RemoveWorkFolder(folder_);
  }
  void operator()(const std::string& folder, const std::string& name, std::string& text) {
    text.clear();
    if (folder_.empty() && !CreateWorkFolder(folder_)) {
      folder_.clear();
      return;
    }
    std::string target = platform::JoinPath(folder_, name);
    if (platform::LzCopyFile(platform::JoinPath(folder, name), target) < 0 || !ReadWholeFile(target, text))
      text.clear();
    platform::DeleteFileRetry(target, 50, 100);
  }

 private:
  std::string folder_;
};

void PrintSpinner(size_t i) {
  static const char kSpinner[3] = {'|', '/', '-'};
  std::printf("%c\b", kSpinner[i % 3]);
  std::fflush(stdout);
}

constexpr const char* kTwelveBackspaces = "\b\b\b\b\b\b\b\b\b\b\b\b";

// Builds the table of one slot from its texts; null when memory runs out.
std::unique_ptr<SigTable> MakeTable(const NameDatabase& names, const std::string& mainText,
                                    const std::string& diffText, bool familyIndex) {
  try {
    std::vector<SigRecord> records;
    records.reserve(CountRecords(mainText) + CountRecords(diffText) + 1);
    ParseRecords(mainText, names, records);
    size_t mainCount = records.size();
    ParseRecords(diffText, names, records);
    return std::make_unique<SigTable>(std::move(records), mainCount, familyIndex);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

bool ReadTableFile(const std::string& path, std::string& text) {
  std::string raw;
  if (!ReadWholeFile(path, raw)) return false;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(raw.data());
  if (!platform::ReadSzddHeader(data, raw.size()).valid) {
    text = std::move(raw);
    return true;
  }
  text.clear();
  return platform::SzddExpand(data, raw.size(), [&](const uint8_t* p, size_t n) {
           text.append(reinterpret_cast<const char*>(p), n);
           return true;
         }) == platform::kLzOk;
}

void ReadTableOrNothing(const std::string& folder, const std::string& name, std::string& text) {
  if (!ReadTableFile(platform::JoinPath(folder, name), text)) text.clear();
}

std::vector<std::string> TableFiles(const std::string& folder) {
  std::vector<platform::FolderEntry> entries;
  std::vector<std::string> names;
  if (!platform::ListFolder(folder, entries)) return names;
  for (const platform::FolderEntry& e : entries)
    if (EndsWithDb(e.name)) names.push_back(e.name);
  return names;
}

unsigned LoadNameTables(NameDatabase& names, const std::string& folder, const TableReader& read,
                        bool progress) {
  names.Release();
  std::vector<std::string> files = TableFiles(folder);
  unsigned total = 0;
  // Two tables: the categories, then the platforms; further files are not loaded.
  for (size_t i = 0; i < files.size() && i < 2; ++i) {
    std::string text;
    read(folder, files[i], text);
    if (progress) PrintSpinner(i);
    try {
      std::vector<NameEntry> entries = ParseNameTable(text);
      total += unsigned(entries.size());
      names.SetTable(int(i), std::move(entries));
    } catch (const std::bad_alloc&) {
    }
  }
  return total;
}

unsigned LoadSlotTables(SlotDatabase& db, const NameDatabase& names, const std::string& folder,
                        const std::string& diffFolder, bool familyIndex, const TableReader& read,
                        bool progress) {
  db.Release();
  unsigned total = 0;
  std::vector<std::string> files = TableFiles(folder);
  // The engine has 300 slots; further files are not loaded.
  if (files.size() > size_t(kSlotCount)) files.resize(kSlotCount);
  // The two texts are reused from slot to slot: fresh large buffers cost page faults.
  std::string mainText, diffText;
  for (size_t i = 0; i < files.size(); ++i) {
    read(folder, files[i], mainText);
    diffText.clear();
    // A missing differential file adds nothing; there is nothing to expand.
    if (!diffFolder.empty() && platform::Exists(platform::JoinPath(diffFolder, files[i])))
      read(diffFolder, files[i], diffText);
    if (progress) PrintSpinner(i);
    db.slots[i] = MakeTable(names, mainText, diffText, familyIndex && int(i) < kCodeGroup);
    if (db.slots[i]) total += unsigned(db.slots[i]->size());
  }
  return total;
}

void LoadNameDatabase() {
  std::printf("Name Database Loading ... ");
  std::fflush(stdout);
  WorkFolderExpander expand;
  unsigned total = LoadNameTables(g_names, platform::JoinPath(g.dataFolder, "database/nam"),
                                  std::ref(expand), true);
  std::printf("%s", kTwelveBackspaces);
  std::printf("Total %u.          \n", total);
  std::fflush(stdout);
}

void ReleaseNameDatabase() { g_names.Release(); }

void LoadSignatureDatabase() {
  std::printf("Database Loading ... ");
  std::fflush(stdout);
  std::string folder = platform::JoinPath(g.dataFolder, "database");
  WorkFolderExpander expand;
  unsigned total = LoadSlotTables(g_signatures, g_names, folder, platform::JoinPath(folder, "diff"),
                                  true, std::ref(expand), true);
  std::printf("%s", kTwelveBackspaces);
  std::printf("Total %u.\n", total);
  std::fflush(stdout);
}

void ReleaseSignatureDatabase() { g_signatures.Release(); }

void LoadWhiteDatabase() {
  std::printf("White Database Loading ... ");
  std::fflush(stdout);
  WorkFolderExpander expand;
  unsigned total = LoadSlotTables(g_white, g_names, platform::JoinPath(g.dataFolder, "database/wte"),
                                  "", false, std::ref(expand), true);
  std::printf("%s", kTwelveBackspaces);
  std::printf("Total %u.          \n", total);
  std::fflush(stdout);
}

void ReleaseWhiteDatabase() { g_white.Release(); }

// ---- Stamp files --------------------------------------------------------------------

void ApplyStampLine(StampRecord& r, const char* line) {
  char buf[1024];
  size_t n = std::min(std::strcspn(line, "\r\n"), sizeof(buf) - 1);
  std::memcpy(buf, line, n);
  buf[n] = '\0';
  auto key = [&](const char* k) { return strncasecmp(buf, k, std::strlen(k)) == 0; };
  auto value = [&](const char* k) { return buf + std::strlen(k); };
  auto number16 = [&](const char* k) { return uint16_t(Atoi(value(k))); };
  if (key("name:")) r.name = value("name:");
  else if (key("size:")) r.size = Atoi(value("size:"));
  else if (key("md5:")) r.md5 = value("md5:");
  else if (key("year:")) r.year = number16("year:");
  else if (key("month:")) r.month = number16("month:");
  else if (key("dayofweek:")) r.dayOfWeek = number16("dayofweek:");
  else if (key("day:")) r.day = number16("day:");
  else if (key("hour:")) r.hour = number16("hour:");
  else if (key("minute:")) r.minute = number16("minute:");
  else if (key("second:")) r.second = number16("second:");
  else if (key("milliseconds:")) r.milliseconds = number16("milliseconds:");
}

StampRecord ParseStamp(std::string_view text) {
  StampRecord r;
  LineReader reader(text, 1023);
  char line[1023];
  while (reader.Next(line)) ApplyStampLine(r, line);
  return r;
}

bool StampTime(const StampRecord& r, int64_t& ms) {
  // The range and checks of a Windows SYSTEMTIME to FILETIME conversion.
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (r.year < 1601 || r.year > 30827 || r.month < 1 || r.month > 12 || r.day < 1 ||
      r.hour > 23 || r.minute > 59 || r.second > 59 || r.milliseconds > 999)
    return false;
  auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  int monthDays = kDays[r.month - 1] + (r.month == 2 && leap(r.year) ? 1 : 0);
  if (r.day > monthDays) return false;
  // Days since 1601-01-01 (proleptic Gregorian).
  int64_t y = int64_t(r.year) - 1601;
  int64_t days = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < r.month; ++m) days += kDays[m - 1] + (m == 2 && leap(r.year) ? 1 : 0);
  days += r.day - 1;
  ms = (((days * 24 + r.hour) * 60 + r.minute) * 60 + r.second) * 1000 + r.milliseconds;
  return true;
}

bool StampCheck(const std::string& path, StampRecord& stored) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  StampRecord fresh;
  char line[1023];
  while (std::fgets(line, sizeof(line), f)) ApplyStampLine(fresh, line);
  std::fclose(f);
  int64_t newTime = 0, storedTime = 0;
  // A stamp without a valid date-time never asks for a reload (else a damaged stamp
  // file would reload the databases before every request).
  if (!StampTime(fresh, newTime)) return false;
  if (StampTime(stored, storedTime) && storedTime >= newTime) return false;
  stored = fresh;
  return true;
}

// ---- Folder white list ----------------------------------------------------------------

bool FolderWhiteListFile(const std::string& whiteRoot, const std::string& folder,
                         std::string& listFolder, std::string& listFile) {
  // The first path component stands where a Windows path has its drive letter.
  if (folder.size() < 2 || folder[0] != '/') return false;
  size_t end = folder.find('/', 1);
  std::string drive = folder.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  auto bad = [](const std::string& c) { return c.empty() || c == "." || c == ".."; };
  if (bad(drive)) return false;
  listFolder = platform::JoinPath(whiteRoot, drive);
  size_t next = end == std::string::npos ? std::string::npos : folder.find('/', end + 1);
  if (next == std::string::npos) {
    listFile = platform::JoinPath(whiteRoot, drive + ".db");
    return true;
  }
  std::string component = folder.substr(end + 1, next - end - 1);
  if (bad(component)) return false;
  listFile = platform::JoinPath(listFolder, component + ".db");
  return true;
}

void RegisterFolderWhite(const std::string& folder) {
  std::string root = platform::JoinPath(g.profileFolder, "WENLIB/fwhite");
  std::string listFolder, listFile;
  bool mapped = FolderWhiteListFile(root, folder, listFolder, listFile);
  if (mapped) {
    platform::MakeFolderTree(root);
    platform::MakeFolder(listFolder);
  }
  std::printf("%s\n", folder.c_str());
  if (!mapped) return;
  if (FILE* f = std::fopen(listFile.c_str(), "r")) {
    char line[1023];
    bool found = false;
    while (!found && std::fgets(line, sizeof(line), f)) {
      line[std::strcspn(line, "\r\n")] = '\0';
      found = folder == line;
    }
    std::fclose(f);
    if (found) return;
  }
  if (FILE* f = std::fopen(listFile.c_str(), "a")) {
    std::fprintf(f, "%s\n", folder.c_str());
    std::fclose(f);
  }
}

}  // namespace avcore
