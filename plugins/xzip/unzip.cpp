// The zip extraction tool: finds the central directory, walks it, checks each local
// header against it, maps names into the extraction folder and decodes every member.
#include "plugins/xzip/unzip.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "platform/fs.h"
#include "plugins/common/ahead.h"
#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/common/output.h"
#include "plugins/xzip/decoders.h"

namespace xzip {
namespace {

// Limit for one command line argument. Main checks it at the top of its loop and again for a
// folder name that follows -d as an argument of its own.
constexpr size_t kMaxParam = 16224;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
// The end record has 22 fixed bytes and a comment whose length is a 16-bit field, so it takes at
// most 22 + 65535 = 65557 bytes. This window covers that with a little to spare.
constexpr size_t kEndSearch = 66000;
// The two path limits act differently: a folder path over 257 characters makes MakeFolderPath
// refuse the member, while a file path of 260 or more is cut to 259 and still written.
constexpr size_t kMaxFolderPath = 257;
constexpr size_t kMaxPath = 260;
constexpr size_t kPiece = 65536;

// Ends in its own newline, so the formats that take it as their last argument have none after it.
const char* const kBinaryHint = "  (please check that the zipfile was transferred in binary mode)\n";

std::string Num(uint64_t v) { return std::to_string(v); }
std::string Num(int64_t v) { return std::to_string(v); }

// The archive, read at given offsets.
class ZipFile {
 public:
  ~ZipFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The size is taken once here and bounds every later ReadAt. When fstat fails the descriptor
  // stays in fd_ and the destructor closes it.
  bool Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    size_ = uint64_t(st.st_size);
    return true;
  }
  // Bytes read; short at the end of the file or for offsets outside it.
  size_t ReadAt(int64_t offset, void* buf, size_t n) const {
    if (offset < 0 || uint64_t(offset) >= size_) return 0;
    size_t done = 0;
    while (done < n) {
      // pread leaves the descriptor's file position alone, so the directory walk, the member data
      // and the jobs decoding ahead can share one ZipFile without moving each other's place.
      ssize_t got = ::pread(fd_, static_cast<uint8_t*>(buf) + done, n - done, off_t(offset) + off_t(done));
      // A read interrupted by a signal is tried again. Without this it would look like the end of
      // the file and cut a member short.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += size_t(got);
    }
    return done;
  }
  uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A member's compressed data: `length` bytes from `offset`, cut at the end of the file.
class RangeSource : public ByteSource {
 public:
  RangeSource(const ZipFile& file, int64_t offset, uint64_t length)
      : file_(file), offset_(offset), left_(length) {}
  size_t Fill(uint8_t* buf, size_t cap) override {
    size_t want = size_t(std::min<uint64_t>(cap, left_));
    if (want == 0) return 0;
    size_t got = file_.ReadAt(offset_, buf, want);
    offset_ += int64_t(got);
    // A short read ends the source for good. With 100 bytes left and only 60 in the file, this
    // call returns 60 and the next returns 0 without touching the file again.
    left_ = got < want ? 0 : left_ - got;
    return got;
  }

 private:
  const ZipFile& file_;
  int64_t offset_;
  uint64_t left_;
};

// Output of one member: CRC-32 and size on the way to the file.
class MemberSink : public plugin::ByteSink {
 public:
  explicit MemberSink(plugin::OutFile& out) : out_(out) {}
  // The checksum and size are updated before the write is tried, so after a failed Put they may
  // count bytes that did not reach the file. Decode therefore looks at the stopped status before
  // it compares the CRC.
  bool Put(const uint8_t* data, size_t size) override {
    crc_ = plugin::Crc32(crc_, data, size);
    size_ += size;
    return out_.Put(data, size);
  }
  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  plugin::OutFile& out_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

// The central directory, read front to back through a buffer.
class DirectoryReader {
 public:
  DirectoryReader(const ZipFile& file, int64_t start) : file_(file), pos_(start), buf_(kPiece) {}
  bool Read(void* out, size_t n) {
    uint8_t* o = static_cast<uint8_t*>(out);
    while (n > 0) {
      // The buffer is refilled only once it is used up. pos_ moves by the bytes handed out, not by
      // those buffered, so at this point it is also the right file offset for the refill, and
      // pos() can be compared with the end of the directory between reads.
      if (have_ == 0) {
        have_ = file_.ReadAt(pos_, buf_.data(), buf_.size());
        at_ = 0;
        if (have_ == 0) return false;
      }
      size_t k = std::min(n, have_);
      std::memcpy(o, buf_.data() + at_, k);
      at_ += k;
      have_ -= k;
      pos_ += int64_t(k);
      o += k;
      n -= k;
    }
    return true;
  }
  int64_t pos() const { return pos_; }

 private:
  const ZipFile& file_;
  int64_t pos_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, have_ = 0;
};

// Times from the extended timestamp field, in seconds since 1970. present only says that the field
// was there. Each has flag says whether that time was really stored, and a time without its flag
// stays 0.
struct Timestamps {
  bool present = false;
  bool hasModify = false, hasAccess = false, hasCreate = false;
  int64_t modify = 0, access = 0, create = 0;
};

// One member as the central directory describes it. localOffset is the stored value without the
// archive's shift, which is added wherever the offset is used. name and times may be replaced
// after the record is read, by the Unicode path field and by the local header's timestamps.
struct Entry {
  unsigned number = 0;
  uint16_t versionMade = 0, versionNeeded = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0;
  uint64_t csize = 0, ucsize = 0, localOffset = 0;
  uint32_t diskStart = 0;
  uint32_t extAttr = 0;
  std::string name;
  std::string extra;
  Timestamps times;
};

// Walks extra-field blocks: (id, data, size) for each well-formed one.
template <class F>
void ForEachExtra(const std::string& extra, F f) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(extra.data());
  size_t n = extra.size();
  while (n >= 4) {
    uint16_t id = plugin::Load16le(p);
    uint16_t len = plugin::Load16le(p + 2);
    // A block that claims more than what is left ends the walk, and so does a tail of under four
    // bytes. With 13 bytes in all, a first block of length 9 just fits (13 - 4 = 9), while a
    // length of 10 stops before f is called.
    if (len > n - 4) break;
    f(id, p + 4, len);
    p += 4 + len;
    n -= 4 + size_t(len);
  }
}

// The field holds values only for those header fields that are filled with ones, packed in this
// fixed order, so the order of the tests is part of the format. If only csize is 0xFFFFFFFF, the
// first eight bytes belong to csize. diskField is false for local headers, which have no disk
// number.
void ReadZip64(Entry& e, bool diskField) {
  ForEachExtra(e.extra, [&](uint16_t id, const uint8_t* d, size_t n) {
    if (id != 0x0001) return;
    plugin::ByteReader r(d, n);
    if (e.ucsize == 0xFFFFFFFF && r.remaining() >= 8) e.ucsize = r.u64le();
    if (e.csize == 0xFFFFFFFF && r.remaining() >= 8) e.csize = r.u64le();
    if (e.localOffset == 0xFFFFFFFF && r.remaining() >= 8) e.localOffset = r.u64le();
    if (diskField && e.diskStart == 0xFFFF && r.remaining() >= 4) e.diskStart = r.u32le();
  });
}

Timestamps ReadTimestamps(const std::string& extra) {
  Timestamps t;
  ForEachExtra(extra, [&](uint16_t id, const uint8_t* d, size_t n) {
    if (id != 0x5455 || n < 1) return;
    uint8_t flags = d[0];
    // The flag byte may announce more times than the field holds, so each read also checks what
    // remains. Flags of 3 with only four bytes after them give a modification time and no access
    // time.
    plugin::ByteReader r(d + 1, n - 1);
    // Starting afresh means that a later timestamp field replaces an earlier one completely, with
    // no times mixed between the two.
    t = Timestamps{};
    t.present = true;
    if ((flags & 1) && r.remaining() >= 4) {
      t.hasModify = true;
      // The cast through int32_t keeps the sign, so times before 1970 survive: 0xFFFFFFFF becomes
      // -1, not 4294967295.
      t.modify = int32_t(r.u32le());
    }
    if ((flags & 2) && r.remaining() >= 4) {
      t.hasAccess = true;
      t.access = int32_t(r.u32le());
    }
    if ((flags & 4) && r.remaining() >= 4) {
      t.hasCreate = true;
      t.create = int32_t(r.u32le());
    }
  });
  return t;
}

// The Unicode path field replaces the name when it was made for this very name.
void ApplyUnicodePath(Entry& e) {
  ForEachExtra(e.extra, [&](uint16_t id, const uint8_t* d, size_t n) {
    if (id != 0x7075 || n < 5 || d[0] != 1) return;
    // The field carries the CRC of the name it was made for. If a tool renamed the member and left
    // the field behind, the sums differ and the stored name stays. Five bytes, a version and this
    // CRC, come before the replacement name.
    if (plugin::Load32le(d + 1) != plugin::Crc32(0, e.name.data(), e.name.size())) return;
    e.name.assign(reinterpret_cast<const char*>(d + 5), n - 5);
    e.flags |= 0x0800;
  });
}

// Results of reading one directory record. Walk stops quietly on kEnd and reports the other
// failures, while Lookahead takes anything but kOk as the end of its own walk and leaves the
// message to Walk.
enum class Record { kOk, kEnd, kNoSignature, kEof, kBadName, kBadExtra, kBadComment };

// One central directory record: the signature, the fixed part, then the name, extra field
// and comment, each of which must lie before the end of the directory.
Record ReadCentralRecord(DirectoryReader& dir, int64_t cdEnd, Entry& e) {
  uint8_t h[46];
  if (!dir.Read(h, 4)) return Record::kEof;
  uint32_t s = plugin::Load32le(h);
  if (s != kCentralSig) return s == kEndSig || s == kZip64EndSig ? Record::kEnd : Record::kNoSignature;
  if (!dir.Read(h + 4, 42)) return Record::kEof;
  e.versionMade = plugin::Load16le(h + 4);
  e.versionNeeded = plugin::Load16le(h + 6);
  e.flags = plugin::Load16le(h + 8);
  e.method = plugin::Load16le(h + 10);
  e.time = plugin::Load16le(h + 12);
  e.date = plugin::Load16le(h + 14);
  e.crc = plugin::Load32le(h + 16);
  e.csize = plugin::Load32le(h + 20);
  e.ucsize = plugin::Load32le(h + 24);
  uint16_t nameLen = plugin::Load16le(h + 28);
  uint16_t extraLen = plugin::Load16le(h + 30);
  uint16_t commentLen = plugin::Load16le(h + 32);
  e.diskStart = plugin::Load16le(h + 34);
  e.extAttr = plugin::Load32le(h + 38);
  e.localOffset = plugin::Load32le(h + 42);
  // The subtraction is signed. If the fixed part has already run past cdEnd the room is negative,
  // and then even a name length of 0 is refused. The same holds for the two checks that follow.
  if (nameLen > cdEnd - dir.pos()) return Record::kBadName;
  e.name.resize(nameLen);
  dir.Read(e.name.data(), nameLen);
  if (extraLen > cdEnd - dir.pos()) return Record::kBadExtra;
  e.extra.resize(extraLen);
  dir.Read(e.extra.data(), extraLen);
  if (commentLen > cdEnd - dir.pos()) return Record::kBadComment;
  // The comment text is not used. It is read so that the reader stands at the next record's
  // signature.
  std::string comment(commentLen, '\0');
  dir.Read(comment.data(), commentLen);
  ReadZip64(e, true);
  // Capped so that adding the archive's shift to it as an int64_t cannot overflow. An offset this
  // large lies beyond the file and is turned down when the local header is read.
  e.localOffset = std::min<uint64_t>(e.localOffset, uint64_t(1) << 60);
  return Record::kOk;
}

// Names for methods that are known but cannot be decoded. Null tells Member to print the method
// number instead.
const char* MethodName(unsigned m) {
  switch (m) {
    case 2: case 3: case 4: case 5: return "reduce";
    case 7: return "tokenize";
    case 10: return "DCL implode";
    case 12: return "bzip2";
    case 14: return "LZMA";
    case 18: return "IBM/Terse";
    case 19: return "IBM LZ77";
    case 97: return "WavPack";
    case 98: return "PPMd";
    default: return nullptr;
  }
}

// This list must agree with the switch in Decode and with its two word tables, which are indexed
// by the method number. A method added here alone would read past those tables or write an empty
// file.
bool Supported(unsigned m) { return m == 0 || m == 1 || m == 6 || m == 8 || m == 9; }

// Hosts whose names use "\\" between folders.
bool BackslashHost(unsigned host) { return host == 0 || host == 6 || host == 11 || host == 14; }

std::string ForwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Main parses the options and calls Archive for each file. Archive locates the directory and sets
// shift_, Walk reads the records, and Member decides what becomes of each one, going through
// LocalHeader, MakeFolderPath and Decode. Trouble is collected in result_ through Raise, so one
// bad member does not end the run, while stop_ ends the walk of the current archive.
class Unzip {
 public:
  int Main(int argc, char** argv);

 private:
  int Archive(const std::string& path);
  int Walk(ZipFile& file, int64_t cdStart, uint64_t entries, int64_t cdEnd);
  void Member(ZipFile& file, Entry& e);
  bool LocalHeader(ZipFile& file, Entry& e, int64_t& dataOffset);
  bool MakeFolderPath(const std::string& folderRel, const std::string& name);
  std::string FreeName(const std::string& path);
  void Decode(ZipFile& file, const Entry& e, int64_t dataOffset, const std::string& path);
  void SetTimes(const std::string& path, const Entry& e, bool folder);

  void Raise(int code) { result_ = std::max(result_, code); }
  void Progress(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Warn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void Error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // A linear congruential generator giving 0 to 32767, with unsigned arithmetic that wraps by
  // design. From the seed 1 the state becomes 214013 + 2531011 = 2745024, and its upper half gives
  // 41 as the first number.
  int Rand() {
    seed_ = seed_ * 214013u + 2531011u;
    return int((seed_ >> 16) & 0x7FFF);
  }

  // Options.
  std::string exdir_ = ".";
  int overwrite_ = 0;  // 0: keep old files and write under another name, 1: replace, 2: skip
  int quiet_ = 0;
  std::vector<std::string> members_;
  // One flag for each entry of members_, kept across all archives of a run. A pattern that matched
  // in the first archive is not reported as unmatched after the second.
  std::vector<bool> matched_;

  // Per archive.
  std::string zipName_;
  int result_ = kOk;
  int64_t shift_ = 0;  // extra bytes in front of the archive
  bool firstEntry_ = true;
  bool backslashWarned_ = false;
  bool stop_ = false;
  unsigned done_ = 0, skipped_ = 0;
  struct Folder {
    std::string path;
    Entry entry;
  };
  std::vector<Folder> folders_;
  uint32_t seed_ = 1;
  // One above the largest value Rand returns. Neither this nor seed_ is reset between archives, so
  // the counting does not go back over suffixes it has already tried.
  uint64_t nextSuffix_ = 32768;
  // Where the directory goes on after the current entry, for the lookahead.
  int64_t nextRecord_ = 0, cdEnd_ = 0;
  uint64_t recordsLeft_ = 0;
  // Not owned. It points at a local object of Walk, is null outside Walk and also when only
  // selected members are extracted, so Decode tests it before use.
  class Lookahead* lookahead_ = nullptr;
};

static_assert(kInflateSlack <= plugin::DecodeAhead::Output::kSlack);

// The deflated members after the current one, found by a walk of their own over the
// central directory and decoded ahead on spare cores.
class Lookahead {
 public:
  explicit Lookahead(const ZipFile& file) : file_(file) {}

  // Offers the members from the directory record at `next` on (the first call sets where
  // the walk starts), with `shift` bytes in front of the archive, while there is room.
  void Fill(int64_t next, uint64_t records, int64_t cdEnd, int64_t shift) {
    // Only the first call uses next and records. After that this walk keeps its own place, usually
    // well ahead of the one in Walk, and later calls just go on from there.
    if (!dir_) {
      dir_ = std::make_unique<DirectoryReader>(file_, next);
      left_ = records;
    }
    ahead_.Fill([&](plugin::DecodeAhead::Entry& out) {
      Entry e;
      // Damage in the directory ends the lookahead without a word, since Walk will reach the same
      // record and report it in its proper place.
      if (left_ == 0 || ReadCentralRecord(*dir_, cdEnd, e) != Record::kOk) return false;
      --left_;
      // These are the same grounds on which Member passes a member over, plus a limit to the two
      // deflate methods. A record that fails them returns true with no job set, because false is
      // kept for the end of the walk. Keep both lists in step, or members will be decoded that
      // nobody takes.
      const unsigned host = e.versionMade >> 8, neededHost = e.versionNeeded >> 8, needed = e.versionNeeded & 0xFF;
      if ((e.method != 8 && e.method != 9) || (e.flags & 1) || neededHost == 2 || needed > 45 ||
          (BackslashHost(host) && (e.extAttr & 0x08)))
        return true;
      uint8_t h[30];
      const int64_t at = int64_t(e.localOffset) + shift;
      if (at < 0 || file_.ReadAt(at, h, 30) != 30 || plugin::Load32le(h) != kLocalSig) return true;
      // The lengths must come from the local header, as its extra field can differ in size from
      // the central one. LocalHeader forms the same sum, which is what makes the keys agree: a
      // header at 0 with a 5-byte name and 9 bytes of extra field gives 30 + 5 + 9 = 44.
      const int64_t data = at + 30 + plugin::Load16le(h + 26) + plugin::Load16le(h + 28);
      // Directory records may share their data: the method and the size tell them apart.
      out.key = KeyOf(data, e.method);
      out.check = e.csize;
      out.size = e.ucsize;
      // The job can run after this callback has returned, so it copies the numbers it needs from
      // e, which is local. The file is held by reference and has to outlive the jobs. It does,
      // being a local of Archive, while the Lookahead lives inside Walk.
      out.job = [&file = file_, data, csize = e.csize, deflate64 = e.method == 9](plugin::DecodeAhead::Output& sink) {
        RangeSource src(file, data, csize);
        const DecodeResult r = InflateInPlace(src, sink.Whole(), sink.size(), deflate64);
        sink.Finish(size_t(r.produced));
        // More than the directory declares: decoded in its turn, where nothing cuts it.
        return r.status == DecodeStatus::kStopped ? plugin::DecodeAhead::kNotDecoded : int(r.status);
      };
      return true;
    });
  }

  std::unique_ptr<plugin::DecodeAhead::Result> Take(int64_t dataOffset, const Entry& e) {
    return ahead_.Take(KeyOf(dataOffset, e.method), e.csize);
  }
  bool HandOn(std::unique_ptr<plugin::DecodeAhead::Result> r, plugin::ByteSink& sink) {
    return ahead_.HandOn(std::move(r), sink);
  }

 private:
  // The shift frees the lowest bit for the method. Data at offset 44 gets key 88 for method 8 and
  // 89 for method 9, so the two cannot be taken for each other.
  static uint64_t KeyOf(int64_t data, uint16_t method) { return uint64_t(data) << 1 | (method == 9); }
  const ZipFile& file_;
  std::unique_ptr<DirectoryReader> dir_;
  uint64_t left_ = 0;
  plugin::DecodeAhead ahead_;
};

// The three printers differ in what silences them: one -q stops Progress, two stop Warn as well,
// and Error always prints.
void Unzip::Progress(const char* fmt, ...) {
  if (quiet_ > 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
}

void Unzip::Warn(const char* fmt, ...) {
  if (quiet_ > 1) return;
  // stdout is buffered, so it is flushed first. Otherwise a warning could appear before the
  // progress line it belongs to when both streams go to the same place.
  std::fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void Unzip::Error(const char* fmt, ...) {
  std::fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

// The first argument that is not an option is the archive and later ones are member patterns. A
// bad argument returns before any archive is opened. Otherwise the result is the highest code that
// any of the archives gave.
int Unzip::Main(int argc, char** argv) {
  std::string archive;
  bool haveArchive = false;
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char* a = argv[i];
    if (std::strlen(a) > kMaxParam) {
      Error("error:  command line parameter #%d exceeds internal size limit\n", i);
      return kParam;
    }
    if (a[0] == '-' && a[1] != '\0') {
      // Letters can share one dash: -oq replaces old files and quiets progress. A dash alone does
      // not get here and counts as a name.
      for (const char* o = a + 1; *o; ++o) {
        switch (*o) {
          case 'd':
            if (o[1] != '\0') {
              exdir_ = o + 1;
            } else if (i + 1 < argc && argv[i + 1]) {
              exdir_ = argv[++i];
              // This argument was fetched by the ++i above and so skips the length check at the
              // top of the loop.
              if (exdir_.size() > kMaxParam) {
                Error("error:  command line parameter #%d exceeds internal size limit\n", i);
                return kParam;
              }
            } else {
              Error("error:  must specify directory to which to extract with -d option\n");
              return kParam;
            }
            // The loop's own ++o then steps from the blank to the terminator and ends. For -dout
            // the letters o, u and t are thus not read as options.
            o = " ";  // -d takes the rest of its argument
            break;
          case 'o': overwrite_ = 1; break;
          case 'n': overwrite_ = 2; break;
          case 'q': ++quiet_; break;
          default:
            Error("error:  unknown option -%c\n", *o);
            return kParam;
        }
      }
      continue;
    }
    if (!haveArchive) {
      archive = a;
      haveArchive = true;
    } else {
      members_.push_back(a);
    }
  }
  if (!haveArchive) {
    Error("error:  no zipfile specified\n");
    return kParam;
  }
  archive = ForwardSlashes(archive);
  exdir_ = ForwardSlashes(exdir_);
  while (exdir_.size() > 1 && exdir_.back() == '/') exdir_.pop_back();
  if (exdir_.empty()) exdir_ = ".";

  std::vector<std::string> archives;
  struct stat st;
  bool wildcard = archive.find_first_of("*?[") != std::string::npos;
  if (wildcard && stat(archive.c_str(), &st) != 0) {
    // A name that exists is always taken as it is, whatever characters it holds.
    size_t slash = archive.rfind('/');
    // Wildcards work in the last path component only. For /a*.zip the slash is at 0, so one
    // character is kept and the folder is the root. Without a slash the current folder is
    // searched.
    std::string dir = slash == std::string::npos ? "." : archive.substr(0, slash == 0 ? 1 : slash);
    std::string pattern = slash == std::string::npos ? archive : archive.substr(slash + 1);
    std::vector<platform::FolderEntry> entries;
    platform::ListFolder(dir, entries);
    // FNM_PERIOD leaves out names that begin with a dot unless the pattern begins with one too.
    // Matches are handled in the order in which ListFolder gives them.
    for (const auto& e : entries)
      if (!e.isFolder && fnmatch(pattern.c_str(), e.name.c_str(), FNM_PERIOD) == 0)
        archives.push_back(slash == std::string::npos ? e.name : dir + (dir == "/" ? "" : "/") + e.name);
    if (archives.empty()) {
      Error("error:  cannot find any matches for wildcard specification \"%s\".\n", archive.c_str());
      return kNoZip;
    }
  } else if (stat(archive.c_str(), &st) != 0 && stat((archive + ".zip").c_str(), &st) == 0) {
    // The suffix is tried only when the plain name does not exist. If neither exists, the name
    // goes on unchanged and Archive reports it.
    archives.push_back(archive + ".zip");
  } else {
    archives.push_back(archive);
  }

  matched_.assign(members_.size(), false);
  int worst = kOk;
  for (const std::string& a : archives) {
    int r = Archive(a);
    worst = std::max(worst, r);
  }
  return worst;
}

int Unzip::Archive(const std::string& path) {
  zipName_ = path;
  result_ = kOk;
  shift_ = 0;
  firstEntry_ = true;
  backslashWarned_ = false;
  stop_ = false;
  done_ = skipped_ = 0;
  folders_.clear();

  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Error("error:  %s is a directory, not a zipfile\n", path.c_str());
    return kIsFolder;
  }
  ZipFile file;
  if (!file.Open(path)) {
    Error("error:  cannot find or open %s, %s.zip.\n", path.c_str(), path.c_str());
    return kNoZip;
  }

  // The end record: the last signature in the final 66,000 bytes that leaves room for
  // the record itself.
  size_t tail = size_t(std::min<uint64_t>(file.size(), kEndSearch));
  int64_t tailStart = int64_t(file.size() - tail);
  std::vector<uint8_t> buf(tail);
  if (file.ReadAt(tailStart, buf.data(), tail) != tail) tail = 0;
  int64_t endPos = -1;
  // Counts down so that the last signature wins. The start is one too high because i-- lowers it
  // before the body runs: with a tail of 100 bytes i starts at 79 and offset 78 is tried first,
  // leaving exactly 22 bytes. A tail under 22 gives no pass at all.
  for (size_t i = tail >= 22 ? tail - 22 + 1 : 0; i-- > 0;) {
    if (plugin::Load32le(&buf[i]) == kEndSig) {
      endPos = tailStart + int64_t(i);
      break;
    }
  }
  if (endPos < 0) {
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR))
      Error("note:  %s may be a plain executable, not an archive\n", path.c_str());
    Error("error [%s]:  end-of-central-directory signature not found;\n"
          "  this is not a zipfile, or only one part of a multi-part archive\n",
          path.c_str());
    return kNoZip;
  }
  Progress("Archive:  %s\n", path.c_str());

  const uint8_t* end = &buf[size_t(endPos - tailStart)];
  uint32_t disk = plugin::Load16le(end + 4);
  uint32_t cdDisk = plugin::Load16le(end + 6);
  uint64_t entries = plugin::Load16le(end + 10);
  uint64_t cdSize = plugin::Load32le(end + 12);
  uint64_t cdOffset = plugin::Load32le(end + 16);
  int64_t recordPos = endPos;  // where the central directory should end

  // Zip64: the locator right before the end record names the larger record.
  uint8_t loc[20];
  if (endPos >= 20 && file.ReadAt(endPos - 20, loc, 20) == 20 && plugin::Load32le(loc) == kZip64LocatorSig) {
    uint8_t rec[56];
    int64_t stated = int64_t(plugin::Load64le(loc + 8));
    // The place of a 56-byte record directly before the 20-byte locator. It helps when bytes were
    // put in front of the archive, because the stated offset then points too low. With the end
    // record at 1000 the locator is at 980 and this is 924.
    int64_t usual = endPos - 20 - 56;
    int64_t at = -1;
    if (stated >= 0 && file.ReadAt(stated, rec, 56) == 56 && plugin::Load32le(rec) == kZip64EndSig)
      at = stated;
    else if (usual >= 0 && file.ReadAt(usual, rec, 56) == 56 && plugin::Load32le(rec) == kZip64EndSig)
      at = usual;
    if (at >= 0) {
      disk = plugin::Load32le(rec + 16);
      cdDisk = plugin::Load32le(rec + 20);
      entries = plugin::Load64le(rec + 32);
      cdSize = plugin::Load64le(rec + 40);
      cdOffset = plugin::Load64le(rec + 48);
      // The central directory now has to end at the Zip64 record, not at the end record behind it.
      // Both the shift below and the limit given to Walk depend on this.
      recordPos = at;
    }
  }

  // Sizes and offsets beyond any file are nonsense; capping them keeps the arithmetic
  // below in range (the checks that follow then reject them).
  constexpr uint64_t kFar = uint64_t(1) << 60;
  cdSize = std::min(cdSize, kFar);
  cdOffset = std::min(cdOffset, kFar);

  if (disk != 0 || cdDisk != 0) {
    Warn("warning [%s]:  zipfile is disk %u of a multi-part archive;\n"
         "  processing it as if all parts were joined in order\n",
         path.c_str(), disk + 1);
    Raise(kWarning);
  }
  if (entries == 0) {
    Warn("warning [%s]:  zipfile is empty\n", path.c_str());
    Raise(kWarning);
    return result_;
  }

  // Where the directory should start, against where the record says it starts.
  int64_t expected = recordPos - int64_t(cdSize);
  // With the record at 1100, a directory of 200 bytes and a stated offset of 800, the directory
  // should start at 900, so the shift is 100 and that many bytes lie in front. A record at 900
  // gives -100, meaning 100 bytes are missing.
  int64_t shift = expected - int64_t(cdOffset);
  if (shift > 0 && cdOffset == 0) {
    Error("error [%s]:  NULL central directory offset\n  (attempting to process anyway)\n", path.c_str());
    Raise(kError);
  } else if (shift > 0) {
    Warn("warning [%s]:  %s extra byte%s at beginning or within zipfile\n  (attempting to process anyway)\n",
         path.c_str(), Num(shift).c_str(), shift == 1 ? "" : "s");
    Raise(kWarning);
  } else if (shift < 0) {
    Error("error [%s]:  missing %s bytes in zipfile\n  (attempting to process anyway)\n", path.c_str(),
          Num(-shift).c_str());
    Raise(kError);
  }
  uint8_t sig[4];
  auto centralAt = [&](int64_t pos) {
    return file.ReadAt(pos, sig, 4) == 4 && plugin::Load32le(sig) == kCentralSig;
  };
  if (!centralAt(int64_t(cdOffset) + shift)) {
    // The offset as stated does lead to a directory, so the size was wrong and not the offset. The
    // shift must then be dropped, or all local headers would be looked for in the wrong place.
    if (shift != 0 && centralAt(int64_t(cdOffset))) {
      Error("error [%s]:  reported length of central directory is\n  %s bytes too long;\n"
            "  (attempting to process anyway)\n",
            path.c_str(), Num(shift < 0 ? -shift : shift).c_str());
      Raise(kError);
      shift = 0;
    } else {
      Error("error [%s]:  start of central directory not found;\n  zipfile corrupt.\n%s", path.c_str(),
            kBinaryHint);
      return std::max(result_, int(kBadZip));
    }
  }
  shift_ = shift;

  // Made only after a directory has been found, so a file that is no archive leaves no empty
  // folder behind.
  if (!platform::MakeFolderTree(exdir_)) {
    Error("checkdir:  cannot create extraction directory: %s\n", exdir_.c_str());
    return std::max(result_, int(kError));
  }
  Walk(file, int64_t(cdOffset) + shift, entries, recordPos);

  // Folder times last, deepest first, so files written into them do not change them.
  std::sort(folders_.begin(), folders_.end(),
            [](const Folder& a, const Folder& b) { return a.path > b.path; });
  // A path sorts before longer paths that begin with it, so in descending order a/b gets its times
  // before a.
  for (const Folder& f : folders_) SetTimes(f.path, f.entry, true);

  for (size_t i = 0; i < members_.size(); ++i)
    if (!matched_[i]) Warn("caution: filename not matched:  %s\n", members_[i].c_str());
  // Skipped members decide the result only if nothing worse than a warning happened, since a real
  // error says more. The next line reports that nothing was found when no member was either
  // processed or skipped.
  if (skipped_ > 0 && result_ <= kWarning) return kUnsupported;
  if (done_ == 0 && skipped_ == 0 && result_ <= kWarning) return kFind;
  return result_;
}

int Unzip::Walk(ZipFile& file, int64_t cdStart, uint64_t entries, int64_t cdEnd) {
  DirectoryReader dir(file, cdStart);
  // Only a whole extraction decodes ahead; a selection of members would decode needlessly.
  std::unique_ptr<Lookahead> lookahead;
  if (members_.empty()) lookahead = std::make_unique<Lookahead>(file);
  lookahead_ = lookahead.get();
  // Clears lookahead_ on every way out of Walk, exceptions included. It is declared after
  // lookahead and so destroyed before it, which means the pointer is null by the time the object
  // goes away.
  struct Forget {
    Lookahead*& p;
    ~Forget() { p = nullptr; }
  } forget{lookahead_};
  for (uint64_t n = 1; n <= entries && !stop_; ++n) {
    Entry e;
    e.number = unsigned(n);
    const Record r = ReadCentralRecord(dir, cdEnd, e);
    if (r == Record::kEnd) break;  // the directory ended early, where an end record belongs
    if (r == Record::kNoSignature) {
      Error("error:  expected central file header signature not found (file #%lu).\n%s",
            static_cast<unsigned long>(n), kBinaryHint);
      Raise(kBadZip);
      break;
    }
    if (r == Record::kEof) {
      Error("error [%s]:  unexpected end of file while reading the central directory\n", zipName_.c_str());
      Raise(kEof);
      break;
    }
    if (r != Record::kOk) {
      if (r == Record::kBadComment)
        Error("%s:  bad file comment length\n", zipName_.c_str());
      else
        Error("%s:  bad %s length (%s)\n", zipName_.c_str(), r == Record::kBadName ? "filename" : "extra field",
              "central");
      Raise(kBadZip);
      break;
    }
    // Stored before Member runs, because Decode starts the lookahead from here, at the record
    // after the current one.
    nextRecord_ = dir.pos();
    recordsLeft_ = entries - n;
    cdEnd_ = cdEnd;
    // Has to come before Member, which matches the patterns and builds the output path from
    // e.name.
    ApplyUnicodePath(e);
    e.times = ReadTimestamps(e.extra);
    Member(file, e);
  }
  return result_;
}

void Unzip::Member(ZipFile& file, Entry& e) {
  if (!members_.empty()) {
    bool any = false;
    // Goes through all patterns without stopping at the first match, so that each one that fits is
    // marked as used. With no flags fnmatch lets a star cross slashes: *.txt also matches
    // docs/a.txt.
    for (size_t i = 0; i < members_.size(); ++i)
      if (fnmatch(members_[i].c_str(), e.name.c_str(), 0) == 0) any = matched_[i] = true;
    if (!any) return;
  }

  unsigned host = e.versionMade >> 8;
  // Supported at all: method, encryption, the version needed.
  if (!Supported(e.method)) {
    if (const char* name = MethodName(e.method))
      Progress("   skipping: %-22s  `%s' method not supported\n", e.name.c_str(), name);
    else
      Progress("   skipping: %-22s  unsupported compression method %u\n", e.name.c_str(), unsigned(e.method));
    ++skipped_;
    return;
  }
  if (e.flags & 1) {
    ++skipped_;
    return;
  }
  // The low byte is the version times ten, so 45 stands for 4.5. The high byte names the host
  // system.
  unsigned neededHost = e.versionNeeded >> 8, needed = e.versionNeeded & 0xFF;
  if (neededHost == 2) {
    // Files of that system are never extracted here; only the too-new ones say why.
    if (needed > 42)
      Progress("   skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)\n", e.name.c_str(), "VMS",
               needed / 10, needed % 10, 4u, 2u);
    ++skipped_;
    return;
  }
  if (needed > 45) {
    Progress("   skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)\n", e.name.c_str(), "PK",
             needed / 10, needed % 10, 4u, 5u);
    ++skipped_;
    return;
  }
  if (BackslashHost(host) && (e.extAttr & 0x08)) {
    Progress("   skipping: %-22s  %svolume label\n", e.name.c_str(), "");
    return;
  }

  int64_t dataOffset = 0;
  // Comes before any folder is made, so a member with an unusable header leaves nothing on disk.
  // It also sets dataOffset and may replace e.times.
  if (!LocalHeader(file, e, dataOffset)) return;

  MappedName m = MapName(e.name, host);
  if (m.backslashes && !backslashWarned_) {
    Warn("warning:  %s appears to use backslashes as path separators\n", zipName_.c_str());
    backslashWarned_ = true;
  }
  if (m.strippedAbsolute) {
    Warn("warning:  stripped absolute path spec from %s\n", e.name.c_str());
    Raise(kWarning);
  }
  if (m.skippedDotDot) {
    Warn("warning:  skipped \"../\" path component(s) in %s\n", e.name.c_str());
    Raise(kWarning);
  }
  // Nothing is left of names such as ../ or a lone slash, so there is nothing to create.
  if (m.path.empty()) return;

  // Folders along the way; a folder entry is only its folders.
  size_t slash = m.path.rfind('/');
  std::string folderRel = m.folder ? m.path : (slash == std::string::npos ? "" : m.path.substr(0, slash));
  if (!MakeFolderPath(folderRel, e.name)) return;
  if (m.folder) {
    folders_.push_back(Folder{exdir_ + "/" + m.path, e});
    ++done_;
    return;
  }

  std::string path = exdir_ + "/" + m.path;
  // Cut before the checks below, so that they look at the name really used. MakeFolderPath lets a
  // member's folder path have at most 257 characters, which with the slash makes 258. The cut to
  // 259 therefore leaves at least one character of the file name.
  if (path.size() >= kMaxPath) {
    std::string cut = path.substr(0, kMaxPath - 1);
    Warn("checkdir warning:  path too long; truncating\n               %s\n                -> %s\n",
         path.c_str(), cut.c_str());
    path = cut;
  }
  // A name that names a device (only a leftover of another system could) is renamed.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    size_t base = path.rfind('/') + 1;
    path.insert(base, "_");
  }
  // lstat looks at the entry itself, so a symbolic link counts as an old file even when its target
  // is missing. With -o the old entry is deleted and a new file made, instead of writing into what
  // was there.
  if (lstat(path.c_str(), &st) == 0) {
    if (overwrite_ == 2) return;
    if (overwrite_ == 0) {
      path = FreeName(path);
    } else {
      if (S_ISREG(st.st_mode)) platform::SetReadOnly(path, false);
      if (!platform::DeleteFileOnce(path)) {
        Error("error:  cannot delete old %s\n        %s\n", path.c_str(), std::strerror(errno));
        Raise(kError);
        return;
      }
    }
  }
  Decode(file, e, dataOffset, path);
}

// Checks the local header against the directory and finds where the data starts. The directory's
// values win over differing names, flags and sizes, which only give warnings. Only a header that
// cannot be read or found makes it return false.
bool Unzip::LocalHeader(ZipFile& file, Entry& e, int64_t& dataOffset) {
  uint8_t h[30];
  auto problem = [&](int64_t shift) -> const char* {
    int64_t at = int64_t(e.localOffset) + shift;
    if (at < 0 || uint64_t(at) >= file.size()) return "lseek";
    if (file.ReadAt(at, h, 30) != 30) return "EOF";
    if (plugin::Load32le(h) != kLocalSig) return "local header sig";
    return nullptr;
  };
  const char* why = problem(shift_);
  // Tried only for the first member that gets this far, as the answer holds for the whole archive.
  // The successful call of problem(0) also refills h, so the fields read below come from the
  // header at the unshifted place.
  if (why && firstEntry_ && shift_ != 0 && !problem(0)) {
    // The offsets already count the bytes in front: take them as they are.
    shift_ = 0;
    why = nullptr;
  }
  firstEntry_ = false;
  if (why) {
    Error("file #%lu:  bad zipfile offset (%s):  %ld\n", static_cast<unsigned long>(e.number), why,
          static_cast<long>(int64_t(e.localOffset) + shift_));
    Raise(kBadZip);
    return false;
  }
  int64_t at = int64_t(e.localOffset) + shift_;
  uint16_t flags = plugin::Load16le(h + 6);
  uint64_t csize = plugin::Load32le(h + 18);
  uint64_t ucsize = plugin::Load32le(h + 22);
  uint16_t nameLen = plugin::Load16le(h + 26);
  uint16_t extraLen = plugin::Load16le(h + 28);
  std::string name(nameLen, '\0'), extra(extraLen, '\0');
  if (file.ReadAt(at + 30, name.data(), nameLen) != nameLen ||
      file.ReadAt(at + 30 + nameLen, extra.data(), extraLen) != extraLen) {
    Error("file #%lu:  bad local header\n", static_cast<unsigned long>(e.number));
    Raise(kBadZip);
    return false;
  }
  dataOffset = at + 30 + nameLen + extraLen;

  bool unicodeNamed = false;
  // A member with a Unicode path field may have had its name and UTF-8 flag replaced by
  // ApplyUnicodePath. A difference from the local header is then expected and not worth a warning.
  ForEachExtra(e.extra, [&](uint16_t id, const uint8_t*, size_t) { unicodeNamed |= id == 0x7075; });
  if (name != e.name && !unicodeNamed) {
    Warn("%s:  mismatching \"local\" filename (%s),\n         continuing with \"central\" filename version\n",
         e.name.c_str(), name.c_str());
    Raise(kWarning);
  }
  if ((flags ^ e.flags) & 0x0800 && !unicodeNamed) {
    Warn("%s:  mismatching \"local\" UTF-8 flag,\n         continuing with \"central\" flag\n", e.name.c_str());
    Raise(kWarning);
  }
  // With flag bit 3 set the sizes follow the data and the local header need not hold them, so
  // there is nothing to compare.
  if (e.method == 0 && !(flags & 8)) {
    Entry local;
    local.csize = csize;
    local.ucsize = ucsize;
    local.extra = extra;
    ReadZip64(local, false);
    if (local.csize != e.csize || local.ucsize != e.ucsize) {
      Warn("%s:  mismatching \"local\" sizes (%s/%s),\n         continuing with \"central\" sizes (%s/%s)\n",
           e.name.c_str(), Num(local.csize).c_str(), Num(local.ucsize).c_str(), Num(e.csize).c_str(),
           Num(e.ucsize).c_str());
      Raise(kWarning);
    }
  }
  // The local copy of the timestamp field may hold the access and creation times too.
  Timestamps local = ReadTimestamps(extra);
  if (local.present) e.times = local;
  return true;
}

bool Unzip::MakeFolderPath(const std::string& folderRel, const std::string& name) {
  if (folderRel.empty()) return true;
  std::string full = exdir_ + "/" + folderRel;
  if (full.size() > kMaxFolderPath) {
    Error("checkdir error:  path too long: %s\n", full.c_str());
    Raise(kError);
    return false;
  }
  // Starts behind the extraction folder, which Archive has already made, so a link among its own
  // components is accepted. For out/a/b the loop looks at out/a and then out/a/b.
  size_t pos = exdir_.size() + 1;
  for (;;) {
    size_t slash = full.find('/', pos);
    std::string part = full.substr(0, slash);
    struct stat st;
    // Since lstat does not follow links, a symbolic link standing where a folder is needed is not
    // a directory here, and the member is refused with an error.
    if (lstat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        Error("checkdir error:  %s exists but is not directory\n                 unable to process %s.\n",
              part.c_str(), name.c_str());
        Raise(kError);
        return false;
      }
    } else if (::mkdir(part.c_str(), 0755) != 0) {
      Error("checkdir error:  cannot create %s\n                 %s\n                 unable to process %s.\n",
            part.c_str(), std::strerror(errno), name.c_str());
      Raise(kError);
      return false;
    } else {
      Progress("   creating: %-22s\n", (part + "/").c_str());
    }
    if (slash == std::string::npos) return true;
    pos = slash + 1;
  }
}

// The number goes behind the whole name, extension included: if 41 is drawn, a.txt becomes
// a.txt41. A failing lstat is taken to mean that the name is free.
std::string Unzip::FreeName(const std::string& path) {
  struct stat st;
  for (int i = 0; i < 64; ++i) {
    std::string candidate = path + std::to_string(Rand());
    if (lstat(candidate.c_str(), &st) != 0) return candidate;
  }
  // Thousands of members of one name have used the generator's numbers up: count on
  // above them, so the search always ends.
  for (;;) {
    std::string candidate = path + std::to_string(nextSuffix_++);
    if (lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

void Unzip::Decode(ZipFile& file, const Entry& e, int64_t dataOffset, const std::string& path) {
  // Stems that the format below completes with ing, giving extracting, exploding or inflating. The
  // empty places belong to methods that Member has already turned away.
  static const char* const kStem[] = {"extract", "unshrink", "", "", "", "", "explod", "", "inflat", "inflat"};
  static const char* const kVerb[] = {"", "unshrink", "", "", "", "", "explode", "", "inflate", "inflate"};
  plugin::OutFile out;
  if (!out.Create(path)) {
    Error("error:  cannot create %s\n        %s\n", path.c_str(), std::strerror(errno));
    Raise(kError);
    return;
  }
  Progress("%8sing: %-22s  %s%s", kStem[e.method], path.c_str(), "", "");
  MemberSink sink(out);
  RangeSource src(file, dataOffset, e.csize);
  DecodeResult r;
  bool noMemory = false;
  std::unique_ptr<plugin::DecodeAhead::Result> ahead;
  if (lookahead_) {
    // Done for each file decoded, whatever its method, so the spare cores keep getting work.
    // LocalHeader has run by now, so shift_ has its final value before the first call uses it.
    lookahead_->Fill(nextRecord_, recordsLeft_, cdEnd_, shift_);
    if (e.method == 8 || e.method == 9) ahead = lookahead_->Take(dataOffset, e);
    // A member that was not finished ahead is decoded again below, from its start and straight
    // into the file.
    if (ahead && ahead->status == plugin::DecodeAhead::kNotDecoded) ahead.reset();
  }
  try {
    if (ahead) {
      const DecodeStatus status = DecodeStatus(ahead->status);
      // The status was read beforehand because the result is moved away here. A sink that refuses
      // data counts as kStopped, just as when decoding directly. consumed is not set on this path,
      // which does no harm as only method 6 is checked for it and that is not decoded ahead.
      r.status = lookahead_->HandOn(std::move(ahead), sink) ? status : DecodeStatus::kStopped;
      r.produced = sink.size();
    } else switch (e.method) {
      case 0: {
        std::unique_ptr<uint8_t[]> buf(new uint8_t[kPiece]);
        for (;;) {
          size_t n = src.Fill(buf.get(), kPiece);
          if (n == 0) break;
          r.consumed += n;
          if (!sink.Put(buf.get(), n)) {
            r.status = DecodeStatus::kStopped;
            break;
          }
        }
        break;
      }
      case 1: r = Unshrink(src, sink, e.ucsize); break;
      case 6: r = Explode(src, sink, e.ucsize, e.flags); break;
      case 8: r = Inflate(src, sink, false); break;
      case 9: r = Inflate(src, sink, true); break;
    }
  } catch (const std::bad_alloc&) {
    // Caught here so that a lack of memory costs this one member and the walk goes on with the
    // next.
    noMemory = true;
  }
  // Closed before judging the result, since a write error may show only at this point. It is then
  // treated like a failed write.
  bool closed = out.Close();
  ++done_;

  // The first cause that fits is the one reported. The CRC comes last because a member that was
  // cut off or failed to decode would normally have a wrong sum as well, and that message would
  // hide the real reason.
  if (noMemory) {
    Progress("\n");
    Error("  error:  %s%s\n", "not enough memory to ", kVerb[e.method]);
    Raise(kDecoderMemory);
  } else if (r.status == DecodeStatus::kStopped || !closed) {
    Progress("\n");
    Error("warning:  %s is probably truncated\n", path.c_str());
    Raise(kDisk);
    stop_ = true;  // the disk or the budget is full: nothing more can be written
  } else if (r.status != DecodeStatus::kOk) {
    Progress("\n");
    Error("  error:  %s%s\n", "invalid compressed data to ", kVerb[e.method]);
    Raise(kError);
  } else if (e.method == 0 && sink.size() < e.csize) {
    // RangeSource ends quietly at the end of the file, so for stored data a size below csize is
    // the sign that the archive stops too early.
    Progress("\n");
    Error("warning:  %s is probably truncated\n", path.c_str());
    Raise(kDisk);
  } else if (sink.crc() != e.crc) {
    Progress("\n");
    Error(" bad CRC %08lx  (should be %08lx)\n", static_cast<unsigned long>(sink.crc()),
          static_cast<unsigned long>(e.crc));
    Raise(kError);
  } else {
    Progress("\n");
  }
  if (e.method == 6 && r.status != DecodeStatus::kStopped && r.consumed != e.csize) {
    // Implode has no end mark: the sizes must agree with what decoding took.
    const char* fmt =
        "%s  %s:  %s bytes required to uncompress to %s bytes;\n    %s      supposed to require %s bytes%s%s%s\n";
    if (r.consumed > e.csize) {
      Error(fmt, "  error:", e.name.c_str(), Num(r.consumed).c_str(), Num(e.ucsize).c_str(), "  ",
            Num(e.csize).c_str(), "", "", "");
      Raise(kError);
    } else {
      Warn(fmt, "warning:", e.name.c_str(), Num(r.consumed).c_str(), Num(e.ucsize).c_str(), "  ",
           Num(e.csize).c_str(), "", "", "");
      Raise(kWarning);
    }
  }
  // Has to follow Close, since writing would change the times again. It also runs for members that
  // failed, whose files stay on disk.
  SetTimes(path, e, false);
}

void Unzip::SetTimes(const std::string& path, const Entry& e, bool folder) {
  // Of the attributes only read-only has a meaning here (and not for folders, whose
  // contents must stay deletable); hidden, system and archive have none.
  if (!folder && (e.extAttr & 0x01) && !platform::SetReadOnly(path, true))
    Warn("\nwarning (%d): could not set file attributes\n", errno);
  int64_t modify, access;
  if (e.times.present && e.times.hasModify) {
    modify = e.times.modify;
    // If the field gives only a modification time, the file counts as accessed now. The DOS date
    // used otherwise has no access time either, and there the modification time serves for both.
    access = e.times.hasAccess ? e.times.access : int64_t(std::time(nullptr));
  } else {
    modify = platform::DosDateTimeToUnix(e.date, e.time);
    if (modify < 0) return;  // no valid date stored
    access = modify;
  }
  // Seconds become nanoseconds here. The times from the extra field fit in 32 bits, so the product
  // stays near 2.1e18 at most, within the range of int64_t.
  if (!platform::SetFileTimes(path, modify * 1000000000, access * 1000000000)) {
    if (folder)
      Warn("warning:  set times/attribs failed for %s\n", path.c_str());
    else
      Warn("\nSetFileTime failed: %d\n", errno);
  }
}

}  // namespace

MappedName MapName(const std::string& stored, unsigned hostMade) {
  MappedName m;
  std::string name = stored;
  // Backslashes count as separators only if the name has no forward slash at all. In a mixed name,
  // or one from another host, each becomes an underscore further down.
  if (BackslashHost(hostMade) && name.find('/') == std::string::npos &&
      name.find('\\') != std::string::npos) {
    std::replace(name.begin(), name.end(), '\\', '/');
    m.backslashes = true;
  }
  // Read before the leading slashes go and the parts are cleaned, since the result no longer shows
  // a trailing slash.
  m.folder = !name.empty() && name.back() == '/';
  size_t i = 0;
  while (i < name.size() && name[i] == '/') ++i;
  m.strippedAbsolute = i > 0;
  std::string out;
  while (i < name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part;
    for (size_t k = i; k < j; ++k) {
      unsigned char c = static_cast<unsigned char>(name[k]);
      // This must stay ahead of the strchr test. strchr also finds the terminator, so a zero byte
      // would otherwise be turned into an underscore instead of being dropped.
      if (c < 0x20) continue;
      if (std::strchr("*:<>?\\|\"", c)) c = '_';
      part += char(c);
    }
    // Takes off a version suffix, a last semicolon followed only by digits: a.txt;12 becomes
    // a.txt, and a bare semicolon at the end goes too, but a;1b stays as it is.
    size_t semi = part.rfind(';');
    if (semi != std::string::npos &&
        part.find_first_not_of("0123456789", semi + 1) == std::string::npos)
      part.resize(semi);
    // Tested on the cleaned part, because dropping control characters or a version can produce the
    // two dots: ..;1 ends up here as well. The part is left out and does not take back the one
    // before it, so a/../b becomes a/b.
    if (part == "..") {
      m.skippedDotDot = true;
    } else if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  m.path = out;
  return m;
}

// Each call makes a new Unzip, so options, counters and the suffix generator start from their
// defaults every time.
int UnzipMain(int argc, char** argv) {
  auto unzip = std::make_unique<Unzip>();
  return unzip->Main(argc, argv);
}

}  // namespace xzip
