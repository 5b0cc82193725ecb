/*
 * Loads a database folder into memory, lets callers add names and record lines there, and writes
 * the changes back as packed table files. Open comes first: it takes the folder lock, then reads
 * the name tables and the slots of the three parts. NameSource and AddLine touch only memory and
 * set dirty flags. Save turns those flags into file writes, queues a stamp for each part it wrote
 * and writes the queue at the end. Slot bodies are kept without header and end marker, which are
 * added again on writing.
 */
#include "tools/avdb/dbedit.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/md5.h"
#include "platform/fs.h"
#include "platform/lzexpand.h"
#include "platform/paths.h"

namespace avdb {
namespace {

using avcore::kSlotCount;

// The position in the list is the entry number. Entry 0 has to stay empty, because NameSource
// takes a lookup result of 0 as "not in the table". Used only for a folder without name tables.
const char* const kDefaultCategories[] = {
    "",        "Virus",   "Worm",     "Trojan",    "Backdoor",    "Adware",   "Spyware",
    "Exploit", "Dropper", "Rootkit",  "HackTool",  "Riskware",    "Joke",     "Hoax",
    "Constructor", "Downloader", "Phishing", "Packed"};
const char* const kDefaultPlatforms[] = {
    "",     "Win32", "Win64", "W32",  "W97M",  "X97M",   "DOS",   "Boot", "JS",    "VBS",
    "HTML", "WSH",   "Bat",   "Linux", "Java", "PHP",    "Perl",  "Python", "Email", "MSIL",
    "Android", "Multi"};

// Indexed by int(Part), as is kStampName, so both must keep the order of the enum.
const char* const kPartLabel[3] = {"signature", "differential", "white"};
const char* const kStampName[3] = {"signature tables", "differential files", "white tables"};

// The length check comes first, so name[0] to name[2] exist. Leading zeros do not make the number
// octal: "010.db" is slot 10. On a false return `slot` may already hold an out-of-range number.
bool SlotFileNumber(const std::string& name, int& slot) {
  if (name.size() != 6 || name.compare(3, 3, ".db") != 0) return false;
  for (int i = 0; i < 3; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  slot = std::atoi(name.substr(0, 3).c_str());
  return slot < kSlotCount;
}

// The inverse of SlotFileNumber. Zero padding makes name order equal slot order: "007.db" sorts
// before "010.db", while "7.db" would sort after "10.db".
std::string SlotFileName(int slot) {
  char name[16];
  std::snprintf(name, sizeof(name), "%03d.db", slot);
  return name;
}

// Counts line ends, so a last line without one would be missed. ReadSlots and AddLine both close
// their lines, which makes this the record count.
size_t LineCount(const std::string& body) {
  size_t n = 0;
  for (char c : body) n += c == '\n';
  return n;
}

// Writes through a temporary name and renames, so a reader sees the old or the new file.
bool WriteFileAtomic(const std::string& path, const std::string& data, std::string& error) {
  // The temporary file lies in the same folder as the target, because rename works only within one
  // file system.
  std::string temp = path + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = temp + ": " + std::strerror(errno);
    return false;
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    // An interrupted write has stored nothing and is repeated. A short write is no error either:
    // `p` and `left` move on by what was taken.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = temp + ": " + std::strerror(errno);
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  // close can still report a failed write, so its result is checked before the rename; on failure
  // the old file stays in place.
  if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

std::string Compressed(const std::string& text) {
  std::vector<uint8_t> packed =
      platform::SzddCompress(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 'b');
  return std::string(packed.begin(), packed.end());
}

// The five compared characters include the dot, and case does not matter: "heur.Virus.Win32.X"
// passes, "Heuristic" does not.
bool StartsWithHeur(const std::string& s) { return s.size() > 4 && strncasecmp(s.c_str(), "HEUR.", 5) == 0; }

}  // namespace

std::string PartFolder(const std::string& database, Part part) {
  switch (part) {
    case Part::kSignatures: return database;
    case Part::kDiff: return platform::JoinPath(database, "diff");
    case Part::kWhite: return platform::JoinPath(database, "wte");
  }
  // Reached only with a value outside the enum.
  return database;
}

std::string PartStamp(const std::string& database, Part part) {
  switch (part) {
    case Part::kSignatures: return platform::JoinPath(database, "index.html");
    case Part::kDiff: return platform::JoinPath(database, "diff/diff.html");
    case Part::kWhite: return platform::JoinPath(database, "wte/wte.html");
  }
  return database;
}

std::string NamesFolder(const std::string& database) { return platform::JoinPath(database, "nam"); }

// The second column is fixed at 0. Sections 0, size 68, offset 0 and length 0 give "0 0 68 0 0",
// then digest and name, with a TAB after each column. The line end is left to AddLine. Four int32
// values of at most 11 characters, five TABs and the 0 need 50 bytes, so `head` cannot overflow.
std::string RecordLine(int sections, int size, int offset, int length, const std::string& md5Hex,
                       const std::string& nameSource) {
  char head[96];
  std::snprintf(head, sizeof(head), "%d\t0\t%d\t%d\t%d\t", sections, size, offset, length);
  return head + md5Hex + "\t" + nameSource + "\t";
}

bool ParseInt(const std::string& text, int& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  // strtoll skips leading blanks, so " 5" gets this far and is refused here; "+5" is accepted as
  // 5. `out` is written only on success.
  for (char c : text)
    if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) return false;
  out = int(v);
  return true;
}

bool IsDigestHex(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool WriteStamp(const std::string& path, const std::string& name, long records,
                const std::string& md5Hex, std::string& error) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Milliseconds since 1601-01-01 (UTC, so a clock change for summer time never makes
  // a stamp older than the one before).
  int64_t ms = (int64_t(now.tv_sec) + 11644473600LL) * 1000 + now.tv_nsec / 1000000;
  std::string old;
  // When the clock stands at or behind the old stamp, the new time is the old one plus a
  // millisecond: old 5000 and clock 4990 give 5001. A stamp that cannot be read or parsed leaves
  // the clock time as it is.
  if (avcore::ReadTableFile(path, old)) {
    int64_t before = 0;
    if (avcore::StampTime(avcore::ParseStamp(old), before) && before >= ms) ms = before + 1;
  }
  // Taken from the adjusted `ms`, not from `now`, so that the date fields carry the added
  // millisecond too.
  time_t seconds = time_t(ms / 1000 - 11644473600LL);
  tm t;
  gmtime_r(&seconds, &t);
  char text[512];
  std::snprintf(text, sizeof(text),
                "name:%s\nsize:%ld\nmd5:%s\nyear:%d\nmonth:%d\ndayofweek:%d\nday:%d\nhour:%d\n"
                "minute:%d\nsecond:%d\nmilliseconds:%d\n",
                name.c_str(), records, md5Hex.c_str(), t.tm_year + 1900, t.tm_mon + 1, t.tm_wday,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, int(ms % 1000));
  return WriteFileAtomic(path, text, error);
}

bool Database::Open(std::string& error) {
  if (!platform::MakeFolderTree(folder_)) {
    error = folder_ + ": cannot create the folder";
    return false;
  }
  std::string lock = platform::JoinPath(folder_, ".avdb.lock");
  lockFd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Waits until another holder lets go. The lock precedes the first read, since Save writes back
  // what was read here: two runs working on the same old state would lose one run's records. The
  // descriptor stays in lockFd_, so the lock outlasts this call.
  if (lockFd_ < 0 || flock(lockFd_, LOCK_EX) != 0) {
    error = lock + ": " + std::strerror(errno);
    return false;
  }
  return ReadNames(error) && ReadSlots(Part::kSignatures, error) && ReadSlots(Part::kDiff, error) &&
         ReadSlots(Part::kWhite, error);
}

// One foreign or unreadable file fails the whole read. Slots without a file keep present == false,
// which WriteSlots uses to create them.
bool Database::ReadSlots(Part part, std::string& error) {
  std::string folder = PartFolder(folder_, part);
  for (const std::string& name : avcore::TableFiles(folder)) {
    int slot = -1;
    if (!SlotFileNumber(name, slot)) {
      error = platform::JoinPath(folder, name) +
              ": not a slot file of avdb (000.db to 299.db); it would shift the slot order, "
              "so move it away first";
      return false;
    }
    std::string text;
    if (!avcore::ReadTableFile(platform::JoinPath(folder, name), text)) {
      error = platform::JoinPath(folder, name) + ": cannot be read";
      return false;
    }
    // Only the record region is kept, as WriteSlots puts a fresh header and end marker around it.
    size_t begin, end;
    avcore::RecordRegion(text, begin, end);
    SlotText& s = tables_[int(part)][slot];
    s.body = text.substr(begin, end - begin);
    // Without this, the next AddLine would join its record to an unclosed last line. The slot is
    // not marked dirty for it.
    if (!s.body.empty() && s.body.back() != '\n') s.body += '\n';
    s.present = true;
  }
  return true;
}

// The order of the listing decides the meaning: the first file holds the categories, the second
// the platforms. Further files are not read.
bool Database::ReadNames(std::string& error) {
  std::string folder = NamesFolder(folder_);
  std::vector<std::string> files = avcore::TableFiles(folder);
  if (files.size() == 1) {
    error = folder + ": holds one name table; the engine needs two (categories, platforms)";
    return false;
  }
  if (files.empty()) {
    // A new database: the usual categories and platforms.
    nameFiles_[0] = "category.db";
    // "category.db" sorts before "platform.db", as the reading by position needs.
    nameFiles_[1] = "platform.db";
    nameEntries_[0].assign(std::begin(kDefaultCategories), std::end(kDefaultCategories));
    nameEntries_[1].assign(std::begin(kDefaultPlatforms), std::end(kDefaultPlatforms));
    // Makes Save write the defaults even when no name is added.
    namesDirty_ = true;
  } else {
    for (int i = 0; i < 2; ++i) {
      nameFiles_[i] = files[size_t(i)];
      std::string text;
      if (!avcore::ReadTableFile(platform::JoinPath(folder, files[size_t(i)]), text)) {
        error = platform::JoinPath(folder, files[size_t(i)]) + ": cannot be read";
        return false;
      }
      nameEntries_[i].clear();
      for (const avcore::NameEntry& e : avcore::ParseNameTable(text)) nameEntries_[i].push_back(e.text);
    }
  }
  RebuildNames();
  return true;
}

// Fills both tables anew from nameEntries_, which is the master copy. It must follow each change
// there, or Find and DetectionNameOf work on old entries. The order is kept, so positions stay
// entry numbers.
void Database::RebuildNames() {
  for (int i = 0; i < 2; ++i) {
    std::vector<avcore::NameEntry> entries;
    for (const std::string& text : nameEntries_[i]) {
      avcore::NameEntry e;
      e.present = 1;
      // Cuts a longer text to the field and always ends it with a NUL.
      std::snprintf(e.text, sizeof(e.text), "%s", text.c_str());
      entries.push_back(e);
    }
    names_.SetTable(i, std::move(entries));
  }
}

// Rewrites the slash form to dots, then checks the first two parts against the name tables.
// "Virus.Win32/Foo" becomes "Virus.Win32.Foo" with category "Virus" and platform "Win32".
// "Virus.Foo" has only one dot, so "Foo" counts as family and is not added as a platform. A name
// without a dot has nothing to look up.
bool Database::NameSource(const std::string& given, std::string& source, std::string& note,
                          std::string& error) {
  note.clear();
  if (given.empty()) {
    error = "empty detection name";
    return false;
  }
  // Either character would break the record line, whose columns end with TABs and whose records
  // end with line ends.
  if (given.find_first_of("\t\r\n") != std::string::npos) {
    error = "a detection name cannot hold a TAB or a line break";
    return false;
  }
  source = given;
  // The detection-name form "Category.Platform/Family" (or "Platform/Family").
  size_t slash = given.rfind('/');
  if (slash != std::string::npos) {
    std::string prefix = given.substr(0, slash);
    std::string family = given.substr(slash + 1);
    // A prefix without a dot is a platform alone, and the leading dot keeps the category place
    // empty: "Win32/Foo" becomes ".Win32.Foo".
    source = (prefix.find('.') == std::string::npos ? "." + prefix : prefix) + "." + family;
  }
  // The parts the engine looks up, as it splits them.
  std::string rest = StartsWithHeur(source) ? source.substr(5) : source;
  size_t dot = rest.find('.');
  if (dot == std::string::npos) return true;
  std::string parts[2];
  parts[0] = rest.substr(0, dot);
  rest = rest.substr(dot + 1);
  dot = rest.find('.');
  if (dot != std::string::npos) parts[1] = rest.substr(0, dot);
  static const char* const kWhat[2] = {"category", "platform"};
  for (int i = 0; i < 2; ++i) {
    const std::string& part = parts[i];
    if (part.empty() || names_.Find(i, part) != 0) continue;
    // Find gives 0 for a miss and for entry 0 alike, so a part equal to entry 0 has to be told
    // apart here.
    if (!nameEntries_[i].empty() && strcasecmp(nameEntries_[i][0].c_str(), part.c_str()) == 0) continue;
    // The text and its NUL must fit the entry, or RebuildNames would cut it and later lookups
    // would miss it.
    if (part.size() >= avcore::kNameTextSize) {
      error = std::string(kWhat[i]) + " '" + part + "' is longer than 23 characters";
      return false;
    }
    // Entry 0 counts in the size, so 128 entries are 127 usable names.
    if (nameEntries_[i].size() >= 128) {
      error = std::string("the ") + kWhat[i] + " table is full (127 entries)";
      return false;
    }
    // atoi reads leading digits only, so "99x" is refused as well, while "x99" passes.
    if (std::atoi(part.c_str()) == avcore::kEndMarker) {
      error = std::string(kWhat[i]) + " '" + part + "' would read as the end marker 99";
      return false;
    }
    // Appended at the end, so existing entries keep their numbers.
    nameEntries_[i].push_back(part);
    namesDirty_ = true;
    RebuildNames();
    note += std::string(note.empty() ? "" : "; ") + "new " + kWhat[i] + " '" + part + "'";
  }
  return true;
}

// Uses the current name tables, so NameSource should have run first to add new categories and
// platforms.
std::string Database::DetectionNameOf(const std::string& source) const {
  avcore::SigRecord r{};
  avcore::ParseNameSource(source, names_, r);
  return avcore::DetectionName(r, names_);
}

// Changes memory only. `slot` is not checked and must lie in 0 to kSlotCount - 1; a line end
// inside `line` would make two records of it.
void Database::AddLine(Part part, int slot, const std::string& line) {
  SlotText& s = tables_[int(part)][slot];
  s.body += line;
  s.body += '\n';
  s.dirty = true;
}

bool Database::WriteSlots(Part part, std::string& error) {
  std::string folder = PartFolder(folder_, part);
  bool changed = false;
  for (int i = 0; i < kSlotCount; ++i) {
    SlotText& s = tables_[int(part)][i];
    // Every signature and white slot has its file, so that the listing gives the slot
    // order; differential files exist only where they hold records.
    bool needed = s.dirty || (!s.present && part != Part::kDiff);
    if (!needed) continue;
    // The folder is made before the first write only, so a part with nothing to write creates
    // none.
    if (!changed && !platform::MakeFolderTree(folder)) {
      error = folder + ": cannot create the folder";
      return false;
    }
    changed = true;
    char header[128];
    std::snprintf(header, sizeof(header), "avdb %s table, slot %d\n%zu records\n", kPartLabel[int(part)],
                  i, LineCount(s.body));
    std::string text = header + s.body + "99\n";
    if (!WriteFileAtomic(platform::JoinPath(folder, SlotFileName(i)), Compressed(text), error)) return false;
    s.present = true;
    s.dirty = false;
  }
  // An unchanged part with a stamp gets no new one, which spares the engine a reload. Signature
  // and white tables lacking a stamp still go on to get it.
  if (!changed && platform::Exists(PartStamp(folder_, part))) return true;
  if (part == Part::kDiff && !changed) return true;
  // The digest covers the record text of all slots in slot order, taken from memory. Headers, end
  // markers and packing stay out of it.
  avcore::Md5 md5;
  long records = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    const std::string& body = tables_[int(part)][i].body;
    md5.Update(body.data(), body.size());
    records += long(LineCount(body));
  }
  avcore::Digest d = md5.Final();
  pendingStamps_.push_back({PartStamp(folder_, part), kStampName[int(part)], records,
                            avcore::DigestHex(d.bytes)});
  return true;
}

// Both files are written even if one table changed, since there is a single dirty flag and a
// single stamp. Unlike in WriteSlots, the digest covers the header and end marker as well.
bool Database::WriteNames(std::string& error) {
  std::string folder = NamesFolder(folder_);
  if (!namesDirty_ && platform::Exists(platform::JoinPath(folder, "nam.html"))) return true;
  if (!platform::MakeFolderTree(folder)) {
    error = folder + ": cannot create the folder";
    return false;
  }
  avcore::Md5 md5;
  long entries = 0;
  static const char* const kLabel[2] = {"categories", "platforms"};
  for (int i = 0; i < 2; ++i) {
    std::string text = std::string("avdb name table: ") + kLabel[i] + "\nentry 0 stands for none\n";
    for (const std::string& e : nameEntries_[i]) text += e + "\n";
    text += "99\n";
    md5.Update(text.data(), text.size());
    // Entry 0 is counted: the default tables give 18 + 22 = 40.
    entries += long(nameEntries_[i].size());
    if (!WriteFileAtomic(platform::JoinPath(folder, nameFiles_[i]), Compressed(text), error)) return false;
  }
  namesDirty_ = false;
  avcore::Digest d = md5.Final();
  pendingStamps_.push_back(
      {platform::JoinPath(folder, "nam.html"), "name tables", entries, avcore::DigestHex(d.bytes)});
  return true;
}

bool Database::Save(std::string& error) {
  // Drops stamps left over from a Save that failed midway.
  pendingStamps_.clear();
  if (!WriteNames(error) || !WriteSlots(Part::kSignatures, error) || !WriteSlots(Part::kDiff, error) ||
      !WriteSlots(Part::kWhite, error))
    return false;
  // The stamps come last: an engine that sees one reloads every table, and by then all
  // of them are in place.
  for (const PendingStamp& p : pendingStamps_)
    if (!WriteStamp(p.path, p.name, p.records, p.md5, error)) return false;
  pendingStamps_.clear();
  return true;
}

}  // namespace avdb
