// avdb: builds, lists and checks the engine's signature, white and name tables.
//
// The database folder is "<folder of avdb>/database" unless -d names another. Every
// change is written as whole slot files (SZDD-compressed, as the engine reads them)
// and then the stamp files, so a running engine reloads before its next request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/md5.h"
#include "engine/scanner.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "tools/avdb/dbedit.h"
#include "tools/avdb/listing.h"

namespace {

using avcore::kSlotCount;
using avdb::Database;
using avdb::Part;

// Exit code for bad usage, a failed command, or a path that check cannot read. check uses 1 for a
// match, so a script can tell a finding from a failure.
constexpr int kExitError = 2;

// Goes to stderr even for --help, so stdout carries only command results.
void Usage() {
  std::fputs(
      "usage: avdb [-d DATABASE] COMMAND [OPTIONS] ARGS\n"
      "  DATABASE defaults to the \"database\" folder beside avdb (the engine's data folder).\n"
      "commands:\n"
      "  init                        create an empty database (all slot files, name tables)\n"
      "  add --name NAME [--diff] [--text-db] [--range OFF:LEN] FILE...\n"
      "                              signature records of sample files (whole file; a text file\n"
      "                              by its trimmed text; --text-db for the TEXT_DB tables)\n"
      "  add --sections --name NAME [--diff] FILE...\n"
      "                              section records of executables, with their confirmation\n"
      "  add --listing --name NAME [--diff] FILE...\n"
      "                              disassembly listing records of PE executables (xpeek)\n"
      "  add --white FILE...         white-list files\n"
      "  add-hashes [--white] [--diff] [--text] [--confirm] LIST...\n"
      "                              lines \"md5:size:name\" (--text: text files)\n"
      "  add-sections --count N [--other] [--diff] LIST...\n"
      "                              lines \"size:md5:name\" of sections (N: the file's section count)\n"
      "  add-records [--white] [--diff] LIST...\n"
      "                              table lines: GROUP or slot, then the seven columns, TABs between;\n"
      "                              GROUP is binary, code, other, text or plain\n"
      "  list [--white] [--slot N]   the records with their slots and detection names\n"
      "  check FILE...               which record (or heuristic) a file matches\n"
      "  names                       the category and platform tables\n"
      "NAME is \"Category.Platform.Family\" or \"Category.Platform/Family\"; LIST \"-\" is stdin.\n",
      stderr);
}

// readlink adds no terminator, so one byte of the buffer is kept back for it. If the link cannot
// be read, the current folder stands in, and the default database path then depends on where avdb
// was started.
std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return platform::CurrentDirectory();
  buf[n] = '\0';
  return platform::FolderOf(buf);
}

// Reads the whole file into data, or fails with error set. On success the size is between 1 and
// 0x7FFFFFFF, and the callers' casts to int and int32_t rely on that.
bool ReadSample(const std::string& path, std::string& data, std::string& error) {
  // O_NONBLOCK keeps open from hanging on a named pipe that has no writer; fstat then turns away
  // everything but regular files.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    error = path + ": not a readable file";
    return false;
  }
  if (st.st_size == 0 || st.st_size > 0x7FFFFFFF) {
    close(fd);
    error = path + (st.st_size == 0 ? ": empty file (the engine never scans one)"
                                     : ": larger than the engine's 2 GiB limit");
    return false;
  }
  data.resize(size_t(st.st_size));
  size_t got = 0;
  // pread may return less than was asked for, so the loop goes on from got. A file that shrank
  // after fstat ends the loop early and is reported as a read error, so a digest is never taken
  // over a half-filled buffer.
  while (got < data.size()) {
    ssize_t r = pread(fd, data.data() + got, data.size() - got, off_t(got));
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  if (got != data.size()) {
    error = path + ": read error";
    return false;
  }
  return true;
}

// Slots are laid out group after group, kBucketCount slots each, so the quotient is the group:
// slot kBucketCount gives 1, "code". The index is not checked; slot must lie in 0 to kSlotCount -
// 1.
const char* GroupName(int slot) {
  static const char* const kNames[5] = {"binary", "code", "other", "text", "plain"};
  return kNames[slot / avcore::kBucketCount];
}

// One record waiting to be added.
struct NewRecord {
  // Table set the record goes to: main signatures, differential or white.
  Part part;
  // Group offset plus the size bucket, or a slot number typed in a hand-written list.
  int slot;
  // Finished table line; main hands it to AddLine unchanged.
  std::string line;
  std::string what;  // shown when it is added
};

// Options of all commands in one set. ParseOptions does not check whether an option suits the
// command; main and the record builders refuse the combinations they cannot serve.
struct Options {
  std::string name;
  bool white = false, diff = false, textDb = false, sections = false, listing = false, text = false, confirm = false,
       other = false;
  // -1 means not given; add-sections then refuses to run, since each of its records needs a
  // section count.
  int count = -1;
  bool hasRange = false;
  int rangeOffset = 0, rangeLength = 0;
  // -1 means every slot; only list reads it.
  int slot = -1;
  std::vector<std::string> args;
};

// Takes "OFFSET:LENGTH", so "16:32" gives offset 16 and length 32. Length 0 is refused because
// records without a range are written with offset 0 and length 0.
bool ParseRange(const std::string& text, int& offset, int& length) {
  size_t colon = text.find(':');
  return colon != std::string::npos && avdb::ParseInt(text.substr(0, colon), offset) &&
         avdb::ParseInt(text.substr(colon + 1), length) && offset >= 0 && length > 0;
}

// Options and plain arguments may be mixed in any order after the command; a repeated value option
// keeps the last value. Returns false with error set at the first mistake.
bool ParseOptions(int argc, char** argv, int first, Options& o, std::string& error) {
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the value and moves i past it, so the loop does not see it again.
    // The value is taken as it stands, even if it starts with "-".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--name") {
      if (!value(o.name)) return false;
    } else if (a == "--white") {
      o.white = true;
    } else if (a == "--diff") {
      o.diff = true;
    } else if (a == "--text-db") {
      o.textDb = true;
    } else if (a == "--sections") {
      o.sections = true;
    } else if (a == "--listing") {
      o.listing = true;
    } else if (a == "--text") {
      o.text = true;
    } else if (a == "--confirm") {
      o.confirm = true;
    } else if (a == "--other") {
      o.other = true;
    } else if (a == "--count") {
      // The message replaces the one value() may have set, so a missing number and a bad one read
      // the same.
      if (!value(v) || !avdb::ParseInt(v, o.count) || o.count < 1 || o.count > avcore::kMaxSections) {
        error = "--count takes a section count from 1 to 10";
        return false;
      }
    } else if (a == "--range") {
      if (!value(v) || !ParseRange(v, o.rangeOffset, o.rangeLength)) {
        error = "--range takes OFFSET:LENGTH (decimal, length above 0)";
        return false;
      }
      o.hasRange = true;
    } else if (a == "--slot") {
      if (!value(v) || !avdb::ParseInt(v, o.slot) || o.slot < 0 || o.slot >= kSlotCount) {
        error = "--slot takes a slot number from 0 to 299";
        return false;
      }
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      error = "unknown option " + a;
      return false;
    } else {
      o.args.push_back(a);
    }
  }
  // The record builders test white before diff, so without this check --diff would be dropped
  // silently.
  if (o.white && o.diff) {
    error = "the white tables have no differential files";
    return false;
  }
  return true;
}

std::string Hex(const avcore::Digest& d) { return avcore::DigestHex(d.bytes); }

// Name source for a signature record, with the notes of new name-table entries.
bool Source(Database& db, const std::string& given, bool confirm, std::string& source, std::string& error) {
  std::string note;
  // Works on the open database in memory; a name entry announced in the note reaches the disk only
  // when main gets as far as Save.
  if (!db.NameSource(given, source, note, error)) return false;
  if (!note.empty()) std::fprintf(stderr, "avdb: %s\n", note.c_str());
  if (confirm) {
    // Confirmation records carry the full detection name in their family field.
    std::string name = db.DetectionNameOf(source);
    // The two leading dots leave the category and platform parts empty, so the whole name lands in
    // the family part: "A.B/C" becomes "..A.B/C".
    source = ".." + name;
    // Round trip: the name read back from the new source must equal the one put in. A name that
    // the family field would cut or change is refused here instead of being reported wrongly
    // later.
    if (db.DetectionNameOf(source) != name) {
      error = "'" + name +
              "' cannot stand in a family field (over 23 characters, or a lower-case letter "
              "after its last '.')";
      return false;
    }
  }
  return true;
}

// ---- add: records computed from sample files ------------------------------------------

// Records of the disassembly scan: one per listing file the engine compares, in the text
// tables of the executable's size, whole-listing digests. The engine needs two of them to
// match (the header summary and a code listing, or two code listings).
bool ListingRecords(Database& db, Part part, const std::string& source, const std::string& path, uint32_t size,
                    std::vector<NewRecord>& out, std::string& error) {
  const std::string name = db.DetectionNameOf(source);
  if (name.find('/') == std::string::npos) {
    error = path + ": '" + name + "': a listing finding is reported only for a name with a \"/\"";
    return false;
  }
  // The listing threshold comes from the fastscan.ini beside the database folder, the same file
  // Check loads, so records are built with the limit used for scanning.
  avcore::Settings settings;
  avcore::ReadSettingsFile(platform::JoinPath(platform::FolderOf(db.folder()), "fastscan.ini"), settings);
  std::vector<avdb::ListingFile> files;
  size_t written = 0;
  if (!avdb::ExecutableListings(ProgramFolder(), path, settings.huristicrange2, files, written, error)) {
    error = path + ": " + error;
    return false;
  }
  // Two different failures: nothing written means the file could not be listed at all, while fewer
  // than two files means it was listed but too little of it passes the length limit.
  if (written == 0) {
    error = path + ": not a PE executable the disassembly plug-in lists";
    return false;
  }
  if (files.size() < 2) {
    error = path + ": no code listing longer than " + std::to_string(settings.huristicrange2) +
            " bytes ([huristicrange2]); the engine could not match it";
    return false;
  }
  // The bucket comes from the executable's size, not the listing's, and the group is plain
  // although the executable itself is binary. The size column below holds the executable's size as
  // well.
  const int slot = avcore::SizeBucket(int32_t(size)) + avcore::kPlainGroup;
  std::set<std::string> seen;
  for (const avdb::ListingFile& f : files) {
    std::string line = avdb::RecordLine(0, int(size), 0, 0, Hex(f.digest), source);
    // Listings with equal content give the same digest and so the same line; one copy is enough.
    if (!seen.insert(line).second) continue;
    out.push_back({part, slot, line, path + ": listing " + f.name + ", slot " + std::to_string(slot) + ": " + name});
  }
  return true;
}

bool SampleRecords(Database& db, const Options& o, const std::string& path, std::vector<NewRecord>& out,
                   std::string& error) {
  // Builds the records of one sample. The first mode that applies wins: white, listing, sections,
  // range, then whole file. Each branch returns by itself, and main has already refused the
  // combinations that would clash.
  std::string data;
  if (!ReadSample(path, data, error)) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  uint32_t size = uint32_t(data.size());
  Part part = o.white ? Part::kWhite : o.diff ? Part::kDiff : Part::kSignatures;
  // The size test comes first, so the two header bytes are read only when they exist.
  bool mz = size > 248 && p[0] == 'M' && p[1] == 'Z';

  std::string source = "white";
  // A white record without --name keeps the fixed source "white"; a given name is resolved like
  // any other.
  if (!o.white || !o.name.empty()) {
    if (!Source(db, o.name, false, source, error)) {
      error = path + ": " + error;
      return false;
    }
  }

  if (o.white) {
    // The white-list check digests the file as it is, text or not.
    bool text = std::memchr(p, 0, size) == nullptr;
    int slot = avcore::SizeBucket(int32_t(size)) + (text ? avcore::kPlainGroup : avcore::kBinaryGroup);
    out.push_back({part, slot, avdb::RecordLine(0, int(size), 0, 0, Hex(avcore::Md5Of(p, size)), source),
                   path + ": white, slot " + std::to_string(slot)});
    return true;
  }

  if (o.listing) return ListingRecords(db, part, source, path, size, out, error);

  if (o.sections) {
    avcore::ExecSections sec;
    // Sections are parsed only after the MZ test; a file that fails it is refused by the next line
    // without looking at what sec holds.
    if (mz) avcore::ReadExecSections(p, size, sec);
    if (!mz || !sec.portable) {
      error = path + ": not a Windows executable (MZ and a PE header)";
      return false;
    }
    std::string name = db.DetectionNameOf(source);
    if (name.find("W32") == std::string::npos) {
      error = path + ": '" + name + "': section findings count only when the name holds \"W32\"";
      return false;
    }
    // The confirmation record needs its own source form, with the full name in the family field,
    // so the name is resolved a second time with confirm set.
    std::string confirmSource;
    if (!Source(db, o.name, true, confirmSource, error)) {
      error = path + ": " + error;
      return false;
    }
    std::set<std::string> seen;
    int usable = 0;
    for (const avcore::SectionEntry& e : sec.entries) {
      // Sections without data or with the zero digest say nothing about the file, so they get no
      // record and do not count as usable.
      if (e.size <= 0 || e.digest == avcore::kZeroSectionDigest) continue;
      ++usable;
      int slot = avcore::SizeBucket(e.size) + (e.code ? avcore::kCodeGroup : avcore::kOtherGroup);
      std::string line = avdb::RecordLine(sec.count, e.size, 0, 0, Hex(e.digest), source);
      // The slot is part of the key: a code and a data section can have the same size and digest,
      // and so the same line, yet belong to different groups.
      if (!seen.insert(std::to_string(slot) + line).second) continue;
      out.push_back({part, slot, line,
                     path + ": section '" + std::string(e.name) + "', slot " + std::to_string(slot) + ": " + name});
    }
    if (usable < 2) {
      error = path + ": fewer than two sections with data; a section finding needs two that agree";
      // Drops the section records already pushed. main passes a fresh vector for each sample, so
      // no other file's records are lost.
      out.clear();
      return false;
    }
    // No group offset is added: the bare bucket number falls in the first group, which GroupName
    // calls binary. The record has section count 0, as it stands for the file as a whole.
    int slot = avcore::SizeBucket(int32_t(size));
    out.push_back({part, slot, avdb::RecordLine(0, int(size), 0, 0, Hex(sec.whole), confirmSource),
                   path + ": confirmation, slot " + std::to_string(slot) + ": " + name});
    return true;
  }

  avcore::Digest whole;
  // For an MZ file the digest of all bytes is computed here and handed to PrepareDigests; other
  // files pass a null pointer.
  if (mz) whole = avcore::Md5Of(p, size);
  avcore::FileDigests d;
  avcore::PrepareDigests(p, size, mz ? &whole : nullptr, 0, d);
  std::string name = db.DetectionNameOf(source);
  if (o.hasRange) {
    if (o.textDb) {
      error = "range records are matched in the binary and plain tables only";
      return false;
    }
    // The sum is made in 64 bits because two valid ints can overflow: offset 2147483647 with
    // length 1 would turn negative in 32 bits and pass the test.
    if (int64_t(o.rangeOffset) + o.rangeLength > int64_t(d.size)) {
      error = path + ": the range ends past the end of the content (" + std::to_string(d.size) + " bytes)";
      return false;
    }
    // d.size is used for both the slot and the size column, so the two agree even where it differs
    // from the file's size on disk.
    int slot = avcore::SizeBucket(int32_t(d.size)) + (d.text ? avcore::kPlainGroup : avcore::kBinaryGroup);
    avcore::Digest rd = avcore::Md5Of(p + o.rangeOffset, size_t(o.rangeLength));
    out.push_back({part, slot, avdb::RecordLine(0, int(d.size), o.rangeOffset, o.rangeLength, Hex(rd), source),
                   path + ": range, slot " + std::to_string(slot) + ": " + name});
    return true;
  }
  // --text-db matters only for text content; a binary sample goes to the binary group with or
  // without it.
  int group = d.text ? (o.textDb ? avcore::kTextGroup : avcore::kPlainGroup) : avcore::kBinaryGroup;
  int slot = avcore::SizeBucket(int32_t(d.size)) + group;
  out.push_back({part, slot, avdb::RecordLine(0, int(d.size), 0, 0, Hex(d.trimmed), source),
                 path + ": " + GroupName(slot) + ", slot " + std::to_string(slot) + ", " +
                     std::to_string(d.size) + " bytes: " + name});
  return true;
}

// ---- lists -------------------------------------------------------------------------------

// Calls `line` for each line of a list file ("-": standard input) with its number.
template <class F>
bool ForEachListLine(const std::string& path, F line, std::string& error) {
  std::ifstream file;
  // Standard input is the default; the pointer moves to file only after a named list has opened.
  std::istream* in = &std::cin;
  if (path != "-") {
    file.open(path);
    if (!file) {
      error = path + ": cannot be read";
      return false;
    }
    in = &file;
  }
  std::string text;
  // The count is raised in the loop header, so skipped lines count too and an error such as
  // "list:7:" points to the line an editor shows.
  for (long number = 1; std::getline(*in, text); ++number) {
    // Lists with CRLF line ends would otherwise carry the '\r' into the last field, the name.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Blank lines and lines starting with "#" are skipped, so lists can hold notes.
    if (text.empty() || text[0] == '#') continue;
    std::string why;
    if (!line(text, why)) {
      error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
  }
  return true;
}

// Splits into at most maxParts pieces; the last one keeps the rest, separators included. "a:b:c:d"
// with ':' and 3 gives "a", "b" and "c:d", so a name may hold a colon. An empty text gives one
// empty piece.
std::vector<std::string> Split(const std::string& text, char separator, size_t maxParts) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() + 1 < maxParts) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) break;
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Zero is refused as it is for samples, where an empty file gets no record. why is set only on
// failure.
bool SizeField(const std::string& text, int& size, std::string& why) {
  if (!avdb::ParseInt(text, size) || size <= 0) {
    why = "size '" + text + "' is not a decimal number above 0";
    return false;
  }
  return true;
}

// Checks the form only; the text goes into the record as it was typed.
bool DigestField(const std::string& text, std::string& why) {
  if (!avdb::IsDigestHex(text)) {
    why = "digest '" + text + "' is not 32 hexadecimal digits";
    return false;
  }
  return true;
}

// Names seen before are resolved once (hash lists repeat them).
struct SourceCache {
  // Keyed by the given name alone, without confirm, so one cache must serve a single confirm
  // setting. Each builder makes its own for that reason. Failed names are not stored.
  std::map<std::string, std::string> sources;
  bool Get(Database& db, const std::string& given, bool confirm, std::string& source, std::string& why) {
    auto it = sources.find(given);
    if (it != sources.end()) {
      source = it->second;
      return true;
    }
    if (!Source(db, given, confirm, source, why)) return false;
    sources.emplace(given, source);
    return true;
  }
};

// Turns "md5:size:name" lines into whole-file records. The first bad line in any list stops the
// run, and as main adds nothing before the builder succeeds, the tables stay as they were.
bool HashRecords(Database& db, const Options& o, std::vector<NewRecord>& out, std::string& error) {
  Part part = o.white ? Part::kWhite : o.diff ? Part::kDiff : Part::kSignatures;
  SourceCache cache;
  for (const std::string& list : o.args) {
    bool ok = ForEachListLine(list, [&](const std::string& text, std::string& why) {
      std::vector<std::string> f = Split(text, ':', 3);
      // The name may be left out only for white records, which then use "white".
      if (f.size() < 2 || (f.size() < 3 && !o.white)) {
        why = "expected md5:size:name";
        return false;
      }
      int size;
      if (!DigestField(f[0], why) || !SizeField(f[1], size, why)) return false;
      std::string source = "white";
      if (f.size() == 3 && !cache.Get(db, f[2], o.confirm, source, why)) return false;
      int slot = avcore::SizeBucket(size) + (o.text ? avcore::kPlainGroup : avcore::kBinaryGroup);
      // The empty last field keeps main quiet for each record; list commands print only the total
      // at the end.
      out.push_back({part, slot, avdb::RecordLine(0, size, 0, 0, f[0], source), ""});
      return true;
    }, error);
    if (!ok) return false;
  }
  return true;
}

// Builds section records from lines with the size first and the digest second, the reverse of the
// hash lists. One --count applies to every line of all lists in the call, so executables with
// different section counts need separate runs.
bool SectionListRecords(Database& db, const Options& o, std::vector<NewRecord>& out, std::string& error) {
  if (o.count < 1) {
    error = "add-sections needs --count N, the section count of the executables";
    return false;
  }
  Part part = o.diff ? Part::kDiff : Part::kSignatures;
  SourceCache cache;
  for (const std::string& list : o.args) {
    bool ok = ForEachListLine(list, [&](const std::string& text, std::string& why) {
      std::vector<std::string> f = Split(text, ':', 3);
      if (f.size() < 3) {
        why = "expected size:md5:name";
        return false;
      }
      int size;
      std::string source;
      if (!SizeField(f[0], size, why) || !DigestField(f[1], why) || !cache.Get(db, f[2], false, source, why))
        return false;
      // A list holds one kind of section: code by default, the other group with --other.
      int slot = avcore::SizeBucket(size) + (o.other ? avcore::kOtherGroup : avcore::kCodeGroup);
      out.push_back({part, slot, avdb::RecordLine(o.count, size, 0, 0, f[1], source), ""});
      return true;
    }, error);
    if (!ok) return false;
  }
  return true;
}

bool HandRecords(Database& db, const Options& o, std::vector<NewRecord>& out, std::string& error) {
  Part part = o.white ? Part::kWhite : o.diff ? Part::kDiff : Part::kSignatures;
  static const std::map<std::string, int> kGroups = {{"binary", avcore::kBinaryGroup},
                                                     {"code", avcore::kCodeGroup},
                                                     {"other", avcore::kOtherGroup},
                                                     {"text", avcore::kTextGroup},
                                                     {"plain", avcore::kPlainGroup}};
  SourceCache cache;
  for (const std::string& list : o.args) {
    bool ok = ForEachListLine(list, [&](const std::string& text, std::string& why) {
      // Eight fields are needed; the limit of nine puts whatever follows an eighth TAB into a
      // piece of its own, outside the name.
      std::vector<std::string> f = Split(text, '\t', 9);
      if (f.size() < 8) {
        why = "expected GROUP, then sections, column 2, size, offset, length, md5 and name, TAB-separated";
        return false;
      }
      int n[5];
      static const char* const kColumn[5] = {"sections", "column 2", "size", "offset", "length"};
      for (int i = 0; i < 5; ++i) {
        // Field 0 is the group or slot, so column i sits in field i + 1. In "code, 5, 0, 4096, 0,
        // 0, ..." n[0] is 5 sections and n[2] is size 4096.
        if (!avdb::ParseInt(f[size_t(i) + 1], n[i])) {
          why = std::string(kColumn[i]) + " '" + f[size_t(i) + 1] + "' is not a decimal number";
          return false;
        }
      }
      if (n[0] == avcore::kEndMarker) {
        why = "a line starting with 99 ends a table; 99 sections cannot be recorded";
        return false;
      }
      if (!DigestField(f[6], why)) return false;
      int slot;
      auto g = kGroups.find(f[0]);
      // A group name has its slot worked out from the size column. A number is used as the slot
      // directly and only checked for range, so the writer must pick the one that suits the size.
      if (g != kGroups.end()) {
        slot = g->second + avcore::SizeBucket(n[2]);
      } else if (!avdb::ParseInt(f[0], slot) || slot < 0 || slot >= kSlotCount) {
        why = "'" + f[0] + "' is neither a group (binary, code, other, text, plain) nor a slot 0 to 299";
        return false;
      }
      std::string source = f[7];
      // An empty name and white-table names stay as typed; others are resolved, and Get replaces
      // source with the result.
      if (!source.empty() && !o.white && !cache.Get(db, f[7], false, source, why)) return false;
      out.push_back({part, slot, avdb::RecordLine(n[0], n[2], n[3], n[4], f[6], source), ""});
      return true;
    }, error);
    if (!ok) return false;
  }
  return true;
}

// ---- list, check, names ------------------------------------------------------------------

void PrintRecords(const Database& db, Part part, int slot, bool diff, size_t firstIndex) {
  // Prints one table of a slot. firstIndex is the number given to its first record.
  std::vector<avcore::SigRecord> records;
  avcore::ParseRecords("\n\n" + db.slot(part, slot).body, db.names(), records);
  for (size_t i = 0; i < records.size(); ++i) {
    const avcore::SigRecord& r = records[i];
    std::printf("%d\t%zu\t%s\t%s\t%d\t%d\t%d\t%d\t%s\t%s\n", slot, firstIndex + i, diff ? "diff" : "main",
                GroupName(slot), r.sections, r.size, r.offset, r.length, avcore::DigestHex(r.digest).c_str(),
                avcore::DetectionName(r, db.names()).c_str());
  }
}

// Counts line ends, so a last line without one is not counted.
size_t CountLines(const std::string& body) {
  size_t n = 0;
  for (char c : body) n += c == '\n';
  return n;
}

// Prints TAB-separated rows under one header line; each slot shows its main records, then its
// differential ones.
int List(const Database& db, const Options& o) {
  std::printf("slot\trecord\tfile\tgroup\tsections\tsize\toffset\tlength\tmd5\tname\n");
  Part part = o.white ? Part::kWhite : Part::kSignatures;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (o.slot >= 0 && slot != o.slot) continue;
    PrintRecords(db, part, slot, false, 0);
    // Differential numbers go on after the main ones: with three main lines the first is 3.
    // Describe uses the same scheme, where a record below mainCount is a main one.
    if (!o.white) PrintRecords(db, Part::kDiff, slot, true, CountLines(db.slot(part, slot).body));
  }
  return 0;
}

// Words for the record behind a match, or "" when the match points to no record in its slot. The
// bounds test must stay ahead of the table access.
std::string Describe(const avcore::SlotDatabase& db, const avcore::ScanMatch& m) {
  const avcore::SigTable* t = db.Slot(m.slot);
  if (!t || m.record < 0 || size_t(m.record) >= t->size()) return "";
  const avcore::SigRecord& r = (*t)[size_t(m.record)];
  // Indexed directly by m.kind, so the order must follow the kind values of ScanMatch, and a new
  // kind needs an entry here.
  static const char* const kKind[] = {"", "sections", "whole file", "range", "text", "heuristic", "white"};
  char text[256];
  std::snprintf(text, sizeof(text), "slot %d (%s) record %d (%s), %s: size %d, offset %d, length %d, md5 %s",
                m.slot, GroupName(m.slot), m.record, size_t(m.record) < t->mainCount() ? "main" : "diff",
                kKind[m.kind], r.size, r.offset, r.length, avcore::DigestHex(r.digest).c_str());
  return text;
}

int Check(const std::string& database, const Options& o) {
  // What the engine would load: the same listing, files and parser.
  std::string dataFolder = platform::FolderOf(database);
  avcore::ReadSettingsFile(platform::JoinPath(dataFolder, "fastscan.ini"), avcore::g.settings);
  avcore::SetScanOutput(nullptr);
  // The name tables go first, because both slot table loads below take them as input.
  avcore::LoadNameTables(avcore::g_names, avdb::NamesFolder(database), avcore::ReadTableOrNothing, false);
  avcore::LoadSlotTables(avcore::g_signatures, avcore::g_names, database,
                         avdb::PartFolder(database, Part::kDiff), true, avcore::ReadTableOrNothing, false);
  // The white tables are loaded with an empty differential folder, in line with ParseOptions
  // refusing --white with --diff.
  avcore::LoadSlotTables(avcore::g_white, avcore::g_names, avdb::PartFolder(database, Part::kWhite), "", false,
                         avcore::ReadTableOrNothing, false);
  // Ends as 0 for no match, 1 for at least one match and 2 if a path was not a file. Matches raise
  // it only from 0, so a later finding cannot hide an error.
  int result = 0;
  for (const std::string& path : o.args) {
    if (!platform::IsFile(path)) {
      std::printf("%s: not a readable file\n", path.c_str());
      result = kExitError;
      continue;
    }
    // A new match for each file, so nothing from the previous one shows up in its description.
    avcore::ScanMatch m;
    // The white list is asked first; a listed file is not scanned and leaves the exit code alone.
    if (avcore::WhiteListCheck(avcore::g_white, path, &m)) {
      std::printf("%s: white-listed [%s]\n", path.c_str(), Describe(avcore::g_white, m).c_str());
      continue;
    }
    char verdict[avcore::kVerdictSize];
    avcore::Scanner(avcore::g_signatures, avcore::g_white, path, 0, verdict, &m);
    if (!verdict[0]) {
      std::printf("%s: no match\n", path.c_str());
    } else if (m.kind == avcore::ScanMatch::kHeuristic) {
      std::printf("%s: %s [heuristic]\n", path.c_str(), verdict);
      if (result == 0) result = 1;
    } else {
      std::printf("%s: %s [%s]\n", path.c_str(), verdict, Describe(avcore::g_signatures, m).c_str());
      if (result == 0) result = 1;
    }
  }
  return result;
}

// The number before each entry is its index in the table, counted from 0.
int Names(const Database& db) {
  static const char* const kTitle[2] = {"categories", "platforms"};
  for (int t = 0; t < 2; ++t) {
    std::printf("%s:\n", kTitle[t]);
    const std::vector<std::string>& entries = db.nameEntries(t);
    for (size_t i = 0; i < entries.size(); ++i)
      std::printf("%4zu  %s\n", i, i == 0 && entries[i].empty() ? "(none)" : entries[i].c_str());
  }
  return 0;
}

// Returns the exit code, so a caller can report and leave in one statement.
int Fail(const std::string& message) {
  std::fprintf(stderr, "avdb: %s\n", message.c_str());
  return kExitError;
}

}  // namespace

// Options ahead of the command choose the database; the rest belong to the command. check works
// straight on the files, list and names only read an opened database, and the other commands
// gather records, add them and save once at the end.
int main(int argc, char** argv) {
  std::string database = platform::JoinPath(ProgramFolder(), "database");
  int i = 1;
  // Stops at the first argument without a leading "-", the command. -d is known only here; after
  // the command ParseOptions rejects it. A -d with no value after it shows the usage text.
  while (i < argc && argv[i][0] == '-') {
    std::string a = argv[i];
    if ((a == "-d" || a == "--database") && i + 1 < argc) {
      database = platform::AbsolutePath(argv[i + 1]);
      i += 2;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else {
      Usage();
      return kExitError;
    }
  }
  if (i >= argc) {
    Usage();
    return kExitError;
  }
  std::string command = argv[i];
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, i + 1, o, error)) return Fail(error);

  // Handled before a Database is opened, because Check loads the tables through the engine's own
  // loaders.
  if (command == "check") {
    if (o.args.empty()) return Fail("check needs a file");
    return Check(database, o);
  }

  // A missing folder is an error only for the reading commands; the others go on to Open, since
  // init has to work without one.
  bool readOnly = command == "list" || command == "names";
  if (readOnly && !platform::IsFolder(database))
    return Fail(database + ": no database here (avdb init creates one)");
  Database db(database);
  if (!db.Open(error)) return Fail(error);
  if (command == "list") return List(db, o);
  if (command == "names") return Names(db);

  // All records are gathered before the first is added, so an error in the last sample or list
  // line ends the run with nothing saved.
  std::vector<NewRecord> records;
  bool ok = true;
  // init adds no records; Open and Save do its work.
  if (command == "init") {
    if (!o.args.empty()) return Fail("init takes no arguments");
  } else if (command == "add") {
    if (o.args.empty()) return Fail("add needs a sample file");
    if (!o.white && o.name.empty()) return Fail("add needs --name (or --white)");
    if (o.sections && (o.white || o.hasRange || o.textDb))
      return Fail("--sections does not go with --white, --range or --text-db");
    if (o.listing && (o.white || o.hasRange || o.textDb || o.sections))
      return Fail("--listing does not go with --white, --range, --text-db or --sections");
    for (const std::string& path : o.args) {
      std::vector<NewRecord> one;
      if (!SampleRecords(db, o, path, one, error)) return Fail(error);
      records.insert(records.end(), one.begin(), one.end());
    }
  } else if (command == "add-hashes") {
    // With no list given the builder is not called and error stays empty, which the check below
    // turns into "needs a list file".
    ok = !o.args.empty() && HashRecords(db, o, records, error);
  } else if (command == "add-sections") {
    ok = !o.args.empty() && SectionListRecords(db, o, records, error);
  } else if (command == "add-records") {
    ok = !o.args.empty() && HandRecords(db, o, records, error);
  } else {
    Usage();
    return kExitError;
  }
  if (!ok) return Fail(error.empty() ? command + " needs a list file" : error);

  for (const NewRecord& r : records) {
    db.AddLine(r.part, r.slot, r.line);
    if (!r.what.empty()) std::printf("%s\n", r.what.c_str());
  }
  // The only call that writes, made once after all lines are in.
  if (!db.Save(error)) return Fail(error);
  if (command != "add" && command != "init") std::printf("%zu records added\n", records.size());
  return 0;
}
