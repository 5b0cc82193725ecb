// UNARJ_Start: a small ARJ extractor. The engine calls it with "e", the archive and the
// work folder; every supported entry lands flat in that folder.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "plugins/common/ahead.h"
#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/common/lzhuff.h"
#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/common/safepath.h"
#include "plugins/xarj/arj_decode.h"
#include "plugins/xarj/arj_header.h"

namespace {

using xarj::Header;

// Limits how far into the file the main header is looked for, as an archive may have other data in
// front of it.
constexpr size_t kMainHeaderSearch = 500000;
constexpr uint64_t kStoredPiece = 4096;

// Per-call state; reset at every entry.
int g_errors = 0;
int g_progress = 0;

// An error: a line end, the text (with `subject` for its "%s"), a line end.
void Error(const char* text, const char* subject = "") {
  // `text` is itself the printf format, so it must be a literal with at most one "%s"; names from
  // the archive go in `subject`.
  std::printf("\n");
  std::printf(text, subject);
  std::printf("\n");
}

using Archive = plugin::FileSource;

// kEnd is the zero-size header that closes an archive; kBad covers a wrong id, an excessive size
// and a failed read.
enum class Read { kOk, kEnd, kBad };

// One header: id, size, basic header, its CRC, then the extended headers (skipped).
Read ReadHeader(Archive& a, Header& h, bool* crcError) {
  // On kOk the archive stands at the first byte of the entry's packed data, which the callers take
  // as its start.
  uint8_t head[4];
  if (!a.ReadAll(head, 4) || plugin::Load16le(head) != 0xEA60) return Read::kBad;
  size_t size = plugin::Load16le(head + 2);
  if (size == 0) return Read::kEnd;
  // Checked before the buffer is allocated, so the archive cannot ask for more than the largest
  // allowed header.
  if (size > xarj::kMaxBasicHeader) return Read::kBad;
  std::vector<uint8_t> basic(size);
  uint8_t crc[4];
  if (!a.ReadAll(basic.data(), size) || !a.ReadAll(crc, 4)) return Read::kBad;
  // The header is parsed even when its CRC is wrong: `crcError` only reports, and the caller
  // decides. It is also set when either size is 0x80000000 or more, which is negative as a signed
  // 32-bit number.
  xarj::ParseBasicHeader(basic.data(), size, h);
  *crcError = plugin::Crc32(0, basic.data(), size) != plugin::Load32le(crc) ||
              int32_t(h.originalSize) < 0 || int32_t(h.compressedSize) < 0;
  for (;;) {
    uint8_t ext[2];
    if (!a.ReadAll(ext, 2)) return Read::kBad;
    size_t n = plugin::Load16le(ext);
    if (n == 0) break;
    // Skips the n bytes of the extended header and its 4-byte CRC: for n = 10 that is 14 bytes.
    // The closing size of 0 has no CRC after it.
    if (!a.Seek(a.pos() + n + 4)) return Read::kBad;
  }
  return Read::kOk;
}

// Counts the CRC-32 of the decoded bytes and hands them on; text from a host other than
// UNIX loses bit 7, and text gets CR LF line ends. A short write is reported once and
// decoding goes on; the extraction budget ends the entry.
class EntrySink : public plugin::ByteSink {
 public:
  EntrySink(plugin::ByteSink* out, bool text, bool clearHighBit)
      : out_(out), text_(text), clear_(clearHighBit) {}
  // Returns false only when the extraction budget is used up. After another write error it keeps
  // accepting data, so the CRC still covers the whole entry.
  bool Put(const uint8_t* data, size_t size) override {
    // Taken before the text conversion, since the header's CRC is compared with the bytes as
    // decoded, not as written.
    crc = plugin::Crc32(crc, data, size);
    // Without an output, as when testing, only the CRC is kept.
    if (!out_ || failed_) return true;
    bool ok = text_ ? PutText(data, size) : out_->Put(data, size);
    if (!ok) {
      if (plugin::OutputLimitReached()) {
        limited = true;
        return false;
      }
      Error("Can't write file. Disk full?");
      failed_ = true;
    }
    return true;
  }
  uint32_t crc = 0;
  bool limited = false;

 private:
  bool PutText(const uint8_t* data, size_t size) {
    uint8_t buf[4096];
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
      uint8_t c = clear_ ? uint8_t(data[i] & 0x7F) : data[i];
      // Looks at the byte after bit 7 was cleared, so 0x8A, which becomes 0x0A, also gets a CR in
      // front.
      if (c == '\n') buf[n++] = '\r';
      buf[n++] = c;
      // One input byte can add two output bytes. Flushing at 4095 means each turn starts with at
      // most 4094 in the buffer, so both fit.
      if (n >= sizeof buf - 1) {
        if (!out_->Put(buf, n)) return false;
        n = 0;
      }
    }
    return out_->Put(buf, n);
  }

  plugin::ByteSink* out_;
  bool text_, clear_;
  bool failed_ = false;
};

void Progress() {
  static const char kMarks[] = "|/-\\";
  // Three characters and three backspaces, so that whatever is printed next overwrites the mark.
  std::printf("(%c)\b\b\b", kMarks[g_progress]);
  g_progress = (g_progress + 1) & 3;
}

// Stored data, in pieces that end on 4 KiB boundaries of the archive file.
void CopyStored(Archive& a, const Header& h, plugin::ByteSink& out) {
  uint8_t buf[kStoredPiece];
  uint64_t left = h.compressedSize;
  // The first piece only reaches the next boundary: at position 5000, 5000 % 4096 is 904, so 3192
  // bytes are read and the next piece starts at 8192.
  uint64_t n = kStoredPiece - a.pos() % kStoredPiece;
  while (left > 0) {
    if (n > left) n = left;
    Progress();
    if (!a.ReadAll(buf, size_t(n))) {
      // The caller still goes on to the CRC comparison with whatever was copied.
      Error("Can't read file or unexpected end of file");
      return;
    }
    if (!out.Put(buf, size_t(n))) return;
    left -= n;
    n = kStoredPiece;
  }
}

// Whether the entry can be decoded (Supported, without the report) and is compressed.
bool Decodable(const Header& h) {
  // Must be kept in step with Supported. Method 0 is left out because stored data needs no
  // decoding ahead.
  return h.minVersion <= 3 && !(h.flags & 1) && h.method >= 1 && h.method <= 4 &&
         !(h.method == 4 && h.version == 1) && (h.fileType == 0 || h.fileType == 1);
}

// One step of the walk that finds the compressed entries after the current one, to be
// decoded ahead on spare cores.
bool NextEntryAhead(const std::string& path, Archive& scout, uint64_t& pos, plugin::DecodeAhead::Entry& e) {
  Header h;
  bool crcError = false;
  // Ends the walk quietly at the last header or a bad one; the main loop meets the same header
  // later and reports it.
  if (ReadHeader(scout, h, &crcError) != Read::kOk) return false;
  const uint64_t start = scout.pos();
  pos = start + h.compressedSize;
  // The start of the data identifies the entry: DecodeEntry asks for it with its own position at
  // that moment.
  e.key = start;
  e.size = h.originalSize;
  // An entry without a job still returns true, so the walk goes on to the ones behind it.
  if (!Decodable(h)) return true;
  // Guards the subtraction against wrapping when the data would start beyond the end of the file.
  // If the header claims 5000 bytes and 3000 are left, `available` is 3000 and the other 2000 are
  // passed to PackedBits as a separate count.
  const uint64_t inFile = scout.size() > start ? scout.size() - start : 0;
  const uint64_t available = h.compressedSize < inFile ? h.compressedSize : inFile;
  // Everything is captured by value, because the job can run after this function and its header
  // are gone.
  e.job = [path, start, available, packed = uint64_t(h.compressedSize), method = h.method,
           size = uint64_t(h.originalSize)](plugin::ByteSink& out) {
    // The job opens the file itself, so it shares no file position with the main loop or the
    // scout.
    Archive archive;
    if (!archive.Open(path) || !archive.Seek(start)) return plugin::DecodeAhead::kNotDecoded;
    plugin::PackedBits in(archive, available, packed - available, 0xFF);
    return int(xarj::Decode(method, in, size, out));
  };
  return true;
}

// Borrowed from Run, which owns the object; null while listing, and then entries are decoded in
// place.
plugin::ChainedLookahead* g_lookahead = nullptr;

// Decodes one entry's data from the current position; false when it was abandoned.
bool DecodeEntry(Archive& a, const Header& h, EntrySink& sink) {
  if (h.method == 0) {
    CopyStored(a, h, sink);
    return true;
  }
  if (g_lookahead) {
    // Uses the result decoded ahead if there is one. With none, or with kNotDecoded, the archive
    // has not moved and the code below decodes from the same position.
    auto r = g_lookahead->Take(a.pos());
    if (r && r->status != plugin::DecodeAhead::kNotDecoded) {
      // Worked out before HandOn, because `r` is moved away there.
      const bool badTable = xarj::DecodeStatus(r->status) == xarj::DecodeStatus::kBadTable;
      g_lookahead->HandOn(std::move(r), sink);  // a refusal is the sink's own to tell
      if (badTable) Error("Bad Huffman code table in %s; the rest of it is not decoded", h.name.c_str());
      return true;
    }
  }
  uint64_t inFile = a.size() > a.pos() ? a.size() - a.pos() : 0;
  uint64_t available = h.compressedSize < inFile ? h.compressedSize : inFile;
  try {
    plugin::PackedBits in(a, available, h.compressedSize - available, 0xFF);
    if (xarj::Decode(h.method, in, h.originalSize, sink) == xarj::DecodeStatus::kBadTable)
      Error("Bad Huffman code table in %s; the rest of it is not decoded", h.name.c_str());
  } catch (const std::bad_alloc&) {
    // Memory running out ends this entry only; the loop in Run goes on with the next header.
    Error("Out of memory");
    return false;
  }
  return true;
}

// Prints why an entry cannot be extracted; empty when it can.
bool Supported(const Header& h) {
  if (h.minVersion > 3) {
    std::printf("Unsupported version: %d, ", h.minVersion);
  } else if (h.flags & 1) {
    std::printf("File is password encrypted, ");
  } else if (h.method > 4 || (h.method == 4 && h.version == 1)) {
    std::printf("Unsupported method: %d, ", h.method);
  } else if (h.fileType != 0 && h.fileType != 1) {
    std::printf("Unsupported file type: %d, ", h.fileType);
  } else {
    return true;
  }
  std::printf("Skipped %s\n", h.name.c_str());
  // A skipped entry counts as an error in the closing total.
  ++g_errors;
  return false;
}

std::string BaseName(const std::string& stored) {
  // Cuts after the last "/", "\" or ":", so "dir\sub/a.txt" and "C:a.txt" both give "a.txt". A
  // name ending in a separator gives an empty string, which Extract refuses.
  size_t cut = stored.find_last_of("/\\:");
  return cut == std::string::npos ? stored : stored.substr(cut + 1);
}

void FinishEntry(const Header& h, const EntrySink& sink) {
  // The CRC cannot match data that were cut, so it is not compared, and the cut is not counted as
  // an error.
  if (sink.limited) {
    std::printf("cut at the extraction limit\n");
  } else if (sink.crc == h.crc) {
    std::printf("CRC OK\n");
  } else {
    std::printf("CRC error!\n");
    ++g_errors;
  }
}

// E and X; returns true when the entry was extracted.
bool Extract(Archive& a, const Header& h, char command, const char* folder) {
  // E drops the stored folders and writes to `folder`, or to the current one if none is given. X
  // keeps them and works below the current folder, without using `folder`.
  std::string path;
  if (command == 'E') {
    std::string base = BaseName(h.name);
    // A name that would leave the folder (".." or nothing) cannot be created.
    bool safe = !base.empty() && base != "." && base != "..";
    path = folder ? std::string(folder) + "/" + base : base;
    if (!safe) {
      Error("Can't open %s", path.c_str());
      ++g_errors;
      return false;
    }
  } else {
    path = plugin::SafeRelativeName(h.name, true);
    if (path.empty() || !plugin::MakeParentFolders(".", "./" + path)) {
      Error("Can't open %s", h.name.c_str());
      ++g_errors;
      return false;
    }
  }
  // An existing file is never overwritten. With E this also means that of two entries with the
  // same base name, only the first is extracted.
  if (FILE* existing = std::fopen(path.c_str(), "rb")) {
    std::fclose(existing);
    std::printf("%-25s exists, ", path.c_str());
    std::printf("Skipped %s\n", path.c_str());
    ++g_errors;
    return false;
  }
  plugin::OutFile file;
  if (!file.Create(path)) {
    Error("Can't open %s", path.c_str());
    ++g_errors;
    return false;
  }
  std::printf("Extracting %-25s", path.c_str());
  if (h.fileType == 0 && h.hostOs != 2) std::printf("  Binary file!");
  std::printf("  ");
  // Bit 7 is cleared only in text whose host is not 2; binary entries pass through unchanged.
  EntrySink sink(&file, h.fileType == 1, h.fileType == 1 && h.hostOs != 2);
  bool decoded = DecodeEntry(a, h, sink);
  // The file is closed before the early return below, so an abandoned entry is closed as well. A
  // failure is not reported when the budget is the cause.
  if (!file.Close() && !sink.limited && !plugin::OutputLimitReached())
    Error("Can't write file. Disk full?");
  if (!decoded) return false;
  FinishEntry(h, sink);
  return true;
}

bool Test(Archive& a, const Header& h) {
  std::printf("Testing    %-25s  ", h.name.c_str());
  // No output and no text conversion: the sink only computes the CRC.
  EntrySink sink(nullptr, false, false);
  if (!DecodeEntry(a, h, sink)) return false;
  FinishEntry(h, sink);
  return true;
}

// Thousandths of the original size that the packed data take.
unsigned Ratio(uint64_t packed, uint64_t original) {
  if (original == 0) return 0;
  // Adding half the divisor rounds to nearest: 2 of 3 bytes is (2000 + 1) / 3 = 667, printed as
  // 0.667. The cap of 9999 keeps the column at 9.999.
  uint64_t r = (packed * 1000 + original / 2) / original;
  return unsigned(r > 9999 ? 9999 : r);
}

std::string ShortDate(uint32_t stamp, uint8_t hostOs) { return xarj::TimeText(stamp, hostOs).substr(2); }

void ListEntry(const Header& h) {
  std::string base = BaseName(h.name);
  // A name of 13 or more characters gets a line to itself, and twelve blanks then keep the columns
  // of the next line in place.
  if (base.size() >= 13) std::printf("%s\n%-12s ", base.c_str(), "");
  else std::printf("%-12s ", base.c_str());
  static const char kTypes[] = "BTCDV";
  // Four flags with "-" for the ones not set: attributes 0x21 give "A--R".
  char attr[5] = {h.attributes & 0x20 ? 'A' : '-', h.attributes & 0x04 ? 'S' : '-',
                  h.attributes & 0x02 ? 'H' : '-', h.attributes & 0x01 ? 'R' : '-', 0};
  unsigned r = Ratio(h.compressedSize, h.originalSize);
  std::printf("%10ld %10ld %u.%03u %s %08lX %4s%c%c%c%u%c%c%c\n", long(h.originalSize),
              long(h.compressedSize), r / 1000, r % 1000, ShortDate(h.time, h.hostOs).c_str(),
              static_cast<unsigned long>(h.crc), attr, h.fileType < 5 ? kTypes[h.fileType] : '?',
              h.fileType == 1 ? 'T' : ' ', h.entryPos > 0 ? '+' : ' ', unsigned(h.method),
              (h.flags & 1) ? 'G' : ' ', (h.flags & 4) ? 'V' : ' ', (h.flags & 8) ? 'X' : ' ');
}

void Usage() {
  std::printf(
      "Usage:  UNARJ archive[.arj]    (list archive)\n"
      "        UNARJ e archive [folder] (extract files, without their folders)\n"
      "        UNARJ l archive          (list archive)\n"
      "        UNARJ t archive          (test archive)\n"
      "        UNARJ x archive          (extract with folders)\n");
}

void Run(int argc, char** argv) {
  // With the archive as the only argument there is no command word, and it is listed.
  char command = 'L';
  const char* folder = nullptr;
  const char* archiveArg = argv[1];
  if (argc > 2) {
    const char* word = argv[1];
    archiveArg = argv[2];
    if (argc >= 4) folder = argv[3];
    char c = word[0];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    // A longer word is reported, but its first letter still counts: "extract" runs as E. The test
    // for 0 is needed because strchr also finds the terminating null, so an empty word would
    // match.
    if (std::strlen(word) > 1 || c == 0 || !std::strchr("ELTX", c)) Error("Bad UNARJ command: %s", word);
    // With "?" the headers are still walked and their errors reported, but nothing is extracted or
    // listed.
    command = c != 0 && std::strchr("ELTX", c) ? c : '?';
  }
  if (!archiveArg) return;

  std::string name = xarj::ArchiveName(archiveArg);
  Archive a;
  if (!a.Open(name)) {
    Error("Can't open %s", name.c_str());
    Error("%s is not an ARJ archive", name.c_str());
    return;
  }
  std::printf("Processing archive: %s\n", name.c_str());

  // The last offset at which the search may look, leaving room for the two id bytes; a file
  // shorter than that gives 0.
  uint64_t limit = a.size() >= 2 ? a.size() - 2 : 0;
  if (limit > kMainHeaderSearch) limit = kMainHeaderSearch;
  // Large enough for a header at the last searched offset: 4 bytes of id and size, the largest
  // basic header and its 4-byte CRC. The next line shrinks it to what was really read.
  std::vector<uint8_t> head(size_t(limit) + 4 + xarj::kMaxBasicHeader + 4);
  head.resize(a.Read(head.data(), head.size()));
  size_t at = xarj::FindMainHeader(head.data(), head.size(), size_t(limit));
  if (at == xarj::kNotFound) {
    Error("%s is not an ARJ archive", name.c_str());
    return;
  }
  Header main;
  bool crcError = false;
  // Reads the header found in the buffer once more from the file, which leaves the archive
  // positioned at the first entry.
  if (!a.Seek(at) || ReadHeader(a, main, &crcError) != Read::kOk) {
    Error("Invalid comment header");
    return;
  }
  std::printf("Archive created: %s", xarj::TimeText(main.time, main.hostOs).c_str());
  // In the main header this field is used as a time stamp, not as a size.
  if (main.version > 5) std::printf(", modified: %s", xarj::TimeText(main.compressedSize, main.hostOs).c_str());
  std::printf("\n");

  if (command == 'L') {
    std::printf("Filename       Original Compressed Ratio DateTime modified CRC-32   AttrBTPMGVX\n");
    std::printf("------------ ---------- ---------- ----- ----------------- -------- -----------\n");
  }
  int files = 0;
  uint64_t totalOriginal = 0, totalPacked = 0;
  // A listing decodes nothing.
  std::unique_ptr<plugin::ChainedLookahead> lookahead;
  if (command == 'E' || command == 'X' || command == 'T') lookahead = std::make_unique<plugin::ChainedLookahead>(name);
  g_lookahead = lookahead.get();
  // Clears the global pointer on every way out, exceptions included. It is declared after
  // `lookahead`, so it is destroyed first and the pointer never outlives the object.
  struct Forget {
    ~Forget() { g_lookahead = nullptr; }
  } forget;
  for (;;) {
    Header h;
    Read r = ReadHeader(a, h, &crcError);
    if (r == Read::kEnd) break;
    // Without a valid header the size of the data is unknown, so there is no next position to go
    // on from.
    if (r == Read::kBad) {
      Error("Bad header");
      break;
    }
    // Only reported: the entry is still handled with the fields as read.
    if (crcError) Error("Header CRC error!");
    // Kept because decoding moves the archive's position.
    uint64_t dataStart = a.pos();
    // The walk starts at the header after this entry, so later entries can be decoded while this
    // one is handled here.
    if (lookahead) lookahead->Fill(dataStart + h.compressedSize, NextEntryAhead);
    if (command == 'E' || command == 'X' || command == 'T') {
      if (Supported(h)) {
        bool done = command == 'T' ? Test(a, h) : Extract(a, h, command, folder);
        if (done) ++files;
      }
    } else if (command == 'L') {
      ListEntry(h);
      ++files;
      totalOriginal += h.originalSize;
      totalPacked += h.compressedSize;
    }
    // Seeks from the saved start, because the entry may have been skipped, cut, or taken from the
    // look-ahead without reading anything here.
    if (!a.Seek(dataStart + h.compressedSize)) break;
  }
  if (command == 'L') {
    // The ratio of the sums, not the average of the entries' ratios.
    unsigned r = Ratio(totalPacked, totalOriginal);
    std::printf("------------ ---------- ---------- ----- -----------------\n");
    std::printf(" %5d files %10ld %10ld %u.%03u %s\n", files, long(totalOriginal), long(totalPacked),
                r / 1000, r % 1000, ShortDate(main.time, main.hostOs).c_str());
  } else if (command != '?') {
    std::printf("%5d file(s)\n", files);
  }
  if (g_errors > 0) {
    std::printf("\n%sFound %5d error(s)!\n", "", g_errors);
  }
}

}  // namespace

PLUGIN_ENTRY int32_t UNARJ_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  g_errors = 0;
  g_progress = 0;
  std::printf("UNARJ ARJ extractor (methods 0 to 4)\n");
  if (argc < 2 || !argv || !argv[1]) {
    Usage();
  } else {
    try {
      // Memory running out is caught here so that no exception leaves the entry point and the
      // output below is still flushed.
      Run(argc, argv);
    } catch (const std::bad_alloc&) {
      Error("Out of memory");
    }
  }
  std::fflush(stdout);
  // The return value is 0 in every case; failures show only in the printed text.
  return 0;
}
