// Archive stream, tar reader and the extract, list, print and create commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/fs.h"
#include "plugins/common/output.h"
#include "plugins/common/safepath.h"
#include "plugins/xtar/arcx.h"

namespace arcx {
namespace {

constexpr size_t kBlock = 512;
constexpr size_t kCopyPiece = 65536;
constexpr size_t kStreamBuffer = 65536;

// A plain file. Reads go through a buffer so that headers and small members do not
// cost a system call each; large reads bypass it.
class PlainFileStream : public ArchiveStream {
 public:
  ~PlainFileStream() override { Close(); }

  bool Open(const std::string& path, const char* mode) override {
    Close();
    path_ = path;
    writing_ = mode[0] == 'w';
    fd_ = writing_ ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                   : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (!writing_ && (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode))) {
      Close();
      return false;
    }
    buf_.resize(kStreamBuffer);
    pos_ = len_ = 0;
    failed_ = false;
    return true;
  }

  size_t Read(void* data, size_t size) override {
    uint8_t* out = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
      if (pos_ < len_) {
        size_t n = std::min(size - done, len_ - pos_);
        std::memcpy(out + done, buf_.data() + pos_, n);
        pos_ += n;
        done += n;
        continue;
      }
      size_t want = size - done;
      ssize_t got;
      if (want >= buf_.size()) {
        got = RawRead(out + done, want);
        if (got <= 0) break;
        done += size_t(got);
      } else {
        got = RawRead(buf_.data(), buf_.size());
        if (got <= 0) break;
        pos_ = 0;
        len_ = size_t(got);
      }
    }
    return done;
  }

  int64_t CopyTo(plugin::OutFile& out, int64_t size) override {
    if (size <= 0) return 0;
    int64_t done = int64_t(std::min<uint64_t>(len_ - pos_, uint64_t(size)));
    if (done > 0) {
      bool more = out.Put(buf_.data() + pos_, size_t(done));
      pos_ += size_t(done);
      if (!more || done == size) return done;
    }
    // A short rest is cheaper through the buffer, which then holds the headers after it.
    if (size - done < int64_t(kStreamBuffer)) return done + ArchiveStream::CopyTo(out, size - done);
    return done + int64_t(out.CopyFrom(fd_, uint64_t(size - done)));
  }

  bool Write(const void* data, size_t size) override {
    if (fd_ < 0 || failed_) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (len_ + size > buf_.size()) {
      if (!FlushWrite()) return false;
      if (size >= buf_.size()) return WriteAll(p, size);
    }
    std::memcpy(buf_.data() + len_, p, size);
    len_ += size;
    return true;
  }

  int64_t Seek(int64_t distance) override {
    if (distance <= 0) return 0;
    size_t buffered = len_ - pos_;
    if (uint64_t(distance) <= buffered) {
      pos_ += size_t(distance);
      return distance;
    }
    int64_t rest = distance - int64_t(buffered);
    pos_ = len_ = 0;
    if (lseek(fd_, off_t(rest), SEEK_CUR) < 0) return -1;
    return distance;
  }

  void Close() override {
    if (fd_ < 0) return;
    if (writing_) FlushWrite();
    ::close(fd_);
    fd_ = -1;
  }

  bool failed() const { return failed_; }
  int type() const override { return kTypePlain; }
  std::string innerFileName() const override { return path_ + "_extracted"; }
  int64_t innerSize() const override { return -1; }

 private:
  ssize_t RawRead(uint8_t* p, size_t n) {
    for (;;) {
      ssize_t got = ::read(fd_, p, n);
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }
  bool WriteAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return !(failed_ = true);
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  bool FlushWrite() {
    bool ok = WriteAll(buf_.data(), len_);
    len_ = 0;
    return ok;
  }

  int fd_ = -1;
  std::string path_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  bool writing_ = false;
  bool failed_ = false;
};

std::string FieldText(const uint8_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// The text after the last "/" or "\\" (double-byte characters respected).
std::string LastComponent(std::string_view name) {
  size_t start = 0;
  for (size_t i = 0; i < name.size(); i += CharLength(name.data() + i, name.size() - i))
    if (name[i] == '/' || name[i] == '\\') start = i + 1;
  return std::string(name.substr(start));
}

// The member name made relative: drive prefix, empty, "." and ".." components dropped.
std::string RelativeName(std::string_view name) {
  size_t i = 0;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    i = 2;
  std::string out;
  while (i < name.size()) {
    size_t j = i;
    while (j < name.size() && name[j] != '/' && name[j] != '\\')
      j += CharLength(name.data() + j, name.size() - j);
    std::string_view part = name.substr(i, j - i);
    if (!part.empty() && part != "." && part != "..") {
      if (!out.empty()) out += '/';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

// The base folder of a pattern as a path to join with: trailing separators dropped,
// the current directory when none was given.
std::string BaseFolder(const std::string& folder) {
  if (folder.empty()) return ".";
  std::string base = folder;
  while (!base.empty() && (base.back() == '\\' || base.back() == '/') && EndsWithSeparator(base))
    base.pop_back();
  if (base.empty()) return "/";
  return base;
}

std::string JoinPath(const std::string& base, const std::string& rel) {
  return base.back() == '/' ? base + rel : base + "/" + rel;
}

const Pattern* FindPattern(const Command& cmd, const std::string& name) {
  for (const Pattern& p : cmd.patterns)
    if (MatchPattern(p.pattern, name)) return &p;
  return nullptr;
}

int64_t ClampSeconds(int64_t s) {
  // Far outside any real file time; keeps the nanosecond product in range.
  constexpr int64_t kLimit = int64_t(1) << 40;
  return s > kLimit ? kLimit : s < -kLimit ? -kLimit : s;
}

class Extractor {
 public:
  Extractor(const Command& cmd, TarReader& reader) : cmd_(cmd), reader_(reader) {}

  void Member(const TarHeader& h, const std::string& folder) {
    std::string name = h.name;
    if (reader_.type() == kTypePlain) name = LastComponent(cmd_.archive) + "_extracted";
    if (!cmd_.useDirectory) name = LastComponent(name);
    bool folderEntry = EndsWithSeparator(name);
    std::string rel = RelativeName(name);
    if (rel.empty()) return;

    std::string base = BaseFolder(folder);
    std::string target = JoinPath(base, rel);
    if (base != madeBase_) {
      platform::MakeFolderTree(base);
      madeBase_ = base;
      madeParent_.clear();
    }
    if (folderEntry) {
      plugin::MakeFolders(base, target);
      madeParent_.clear();
      return;
    }
    std::string parent = target.substr(0, target.rfind('/'));
    if (parent != madeParent_) {
      // A failure shows when the file cannot be opened below.
      if (plugin::MakeParentFolders(base, target)) madeParent_ = parent;
    }

    // A read-only file of that name cannot be opened for writing: the member is skipped,
    // as on a system that enforces the attribute for every user.
    struct stat st;
    if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return;

    plugin::OutFile out;
    if (!out.Create(target)) return;
    reader_.CopyData(out);
    out.Close();

    int64_t mtime = ClampSeconds(h.mtime) * 1000000000;
    int64_t atime = h.atime != 0 ? ClampSeconds(h.atime) * 1000000000
                                 : int64_t(std::time(nullptr)) * 1000000000;
    platform::SetFileTimes(target, mtime, atime);
    if (!(h.mode & 0200)) platform::SetReadOnly(target, true);
  }

 private:
  const Command& cmd_;
  TarReader& reader_;
  std::string madeBase_;
  std::string madeParent_;
};

void Extract(const Command& cmd) {
  TarReader reader;
  reader.Open(cmd.archive);
  Extractor extractor(cmd, reader);
  TarHeader h;
  while (reader.Next(h)) {
    const Pattern* p = FindPattern(cmd, h.name);
    if (!p) continue;
    extractor.Member(h, p->folder);
    // The extraction budget is spent: the rest would only be cut to nothing.
    if (plugin::OutputLimitReached()) break;
  }
}

void List(const Command& cmd, std::string& report, size_t limit) {
  TarReader reader;
  reader.Open(cmd.archive);
  report += "filename\tfilesize\n";
  TarHeader h;
  while (reader.Next(h) && report.size() < limit) {
    if (!FindPattern(cmd, h.name)) continue;
    report += h.name;
    report += '\t';
    report += std::to_string(h.size);
    report += '\n';
  }
}

void Print(const Command& cmd, std::string& report, size_t limit) {
  TarReader reader;
  reader.Open(cmd.archive);
  std::vector<uint8_t> buf(kCopyPiece);
  TarHeader h;
  while (report.size() < limit && reader.Next(h)) {
    if (!FindPattern(cmd, h.name)) continue;
    int64_t left = h.size;
    while (left > 0 && report.size() < limit) {
      size_t want = size_t(std::min<int64_t>(left, int64_t(buf.size())));
      size_t got = reader.ReadData(buf.data(), want);
      report.append(reinterpret_cast<const char*>(buf.data()), got);
      if (got < want) break;
      left -= int64_t(got);
    }
  }
}

// ---- creation ---------------------------------------------------------------------

void PutOctal(uint8_t* field, size_t width, uint64_t value) {
  // width - 1 digits and a NUL.
  field[width - 1] = 0;
  for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = uint8_t('0' + (value & 7));
}

struct SourceFile {
  std::string path;  // on disk
  std::string name;  // in the archive
};

void Collect(const std::string& base, const std::string& rel, const std::string& pattern,
             const struct stat& archiveStat, std::vector<SourceFile>& out) {
  std::string dir = rel.empty() ? base : JoinPath(base, rel);
  std::vector<platform::FolderEntry> entries;
  if (!platform::ListFolder(dir, entries)) return;
  for (const auto& e : entries) {
    std::string name = rel.empty() ? e.name : rel + "/" + e.name;
    std::string path = JoinPath(base, name);
    if (e.isFolder) {
      Collect(base, name, pattern, archiveStat, out);
      continue;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_dev == archiveStat.st_dev && st.st_ino == archiveStat.st_ino) continue;
    if (MatchPattern(pattern, name)) out.push_back(SourceFile{path, name});
  }
}

void WriteMember(ArchiveStream& stream, const SourceFile& f) {
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  uint8_t h[kBlock] = {};
  uint64_t size = uint64_t(st.st_size);
  if (f.name.size() > 100 || size > 077777777777ull) {
    ::close(fd);
    throw CArcxException("header write error", kErrHeaderWrite);
  }
  std::memcpy(h, f.name.data(), f.name.size());
  PutOctal(h + 100, 8, st.st_mode & 07777);
  PutOctal(h + 108, 8, 0);
  PutOctal(h + 116, 8, 0);
  PutOctal(h + 124, 12, size);
  PutOctal(h + 136, 12, st.st_mtime < 0 ? 0 : uint64_t(st.st_mtime));
  h[156] = '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::memcpy(h + 265, "root", 4);
  std::memcpy(h + 297, "root", 4);
  PutOctal(h + 329, 8, 0);
  PutOctal(h + 337, 8, 0);
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (uint8_t b : h) sum += b;
  std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
  h[155] = ' ';
  if (!stream.Write(h, kBlock)) {
    ::close(fd);
    throw CArcxException("header write error", kErrHeaderWrite);
  }
  std::vector<uint8_t> buf(kCopyPiece);
  uint64_t left = size;
  while (left > 0) {
    ssize_t got = ::read(fd, buf.data(), size_t(std::min<uint64_t>(left, buf.size())));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // The file shrank while it was read: keep the header's promise with zeros.
      std::memset(buf.data(), 0, buf.size());
      got = ssize_t(std::min<uint64_t>(left, buf.size()));
    }
    if (!stream.Write(buf.data(), size_t(got))) {
      ::close(fd);
      throw CArcxException("can't write to arcfile", kErrHeaderWrite);
    }
    left -= uint64_t(got);
  }
  ::close(fd);
  size_t pad = size_t((kBlock - size % kBlock) % kBlock);
  std::memset(buf.data(), 0, kBlock);
  if (pad && !stream.Write(buf.data(), pad))
    throw CArcxException("can't write to arcfile", kErrHeaderWrite);
}

void Create(const Command& cmd) {
  int type = kTypeTar;
  if (cmd.compression != Compression::kNone || cmd.bareCompressed) {
    static const int kTar[] = {kTypeTar, kTypeTarGzip, kTypeTarCompress, kTypeTarBzip2};
    static const int kBare[] = {-2, kTypeGzip, kTypeCompress, kTypeBzip2};
    type = (cmd.bareCompressed ? kBare : kTar)[int(cmd.compression)];
  }
  std::unique_ptr<ArchiveStream> stream = CreateArchiveStream(type);
  if (!stream || !stream->Open(cmd.archive, "w"))
    throw CArcxException("can't open archive file", kErrOpenArchive);
  struct stat archiveStat;
  if (stat(cmd.archive.c_str(), &archiveStat) != 0) std::memset(&archiveStat, 0, sizeof archiveStat);
  for (const Pattern& p : cmd.patterns) {
    std::vector<SourceFile> files;
    Collect(BaseFolder(p.folder), "", p.pattern, archiveStat, files);
    for (const SourceFile& f : files) WriteMember(*stream, f);
  }
  uint8_t end[2 * kBlock] = {};
  if (!stream->Write(end, sizeof end)) throw CArcxException("can't write to arcfile", kErrHeaderWrite);
  auto* plain = static_cast<PlainFileStream*>(stream.get());
  plain->Close();
  if (plain->failed()) throw CArcxException("can't write to arcfile", kErrHeaderWrite);
}

}  // namespace

const char* ArchiveTypeCode(int type) {
  static const char* const kCodes[] = {"-----", "-tar-", "-tgz-", "-taz-",
                                       "- gz-", "-  z-", "-tbz-", "-bz2-"};
  return type >= 0 && type <= 7 ? kCodes[type] : "-err-";
}

int DetectCompression(const uint8_t* d, size_t n) {
  if (n >= 2 && d[0] == 0x1F && d[1] == 0x8B) return kTypeGzip;
  if (n >= 2 && d[0] == 0x1F && d[1] == 0x9D) return kTypeCompress;
  static const uint8_t kBz[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  if (n >= 10 && d[0] == 0x42 && d[1] == 0x5A && d[2] == 0x68 && std::memcmp(d + 4, kBz, 6) == 0)
    return kTypeBzip2;
  return kTypePlain;
}

bool TarChecksumOk(const uint8_t* block) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? 0x20 : block[i];
  return int64_t(sum) == ParseOctal(block + 148, 8);
}

int64_t ParseOctal(const uint8_t* f, size_t width) {
  size_t i = 0;
  while (i < width && (f[i] == ' ' || (f[i] >= '\t' && f[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < width && (f[i] == '+' || f[i] == '-')) negative = f[i++] == '-';
  int64_t v = 0;
  for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (INT64_MAX >> 3)) {
      v = INT64_MAX;
      continue;
    }
    v = v * 8 + (f[i] - '0');
  }
  return negative ? -v : v;
}

int64_t ArchiveStream::Seek(int64_t distance) {
  uint8_t scrap[1000];
  int64_t left = distance;
  while (left > 0) {
    size_t n = size_t(std::min<int64_t>(left, int64_t(sizeof scrap)));
    if (Read(scrap, n) != n) return -1;
    left -= int64_t(n);
  }
  return distance;
}

int64_t ArchiveStream::CopyTo(plugin::OutFile& out, int64_t size) {
  std::vector<uint8_t> piece(size_t(std::min<int64_t>(size, int64_t(kCopyPiece))));
  int64_t done = 0;
  while (done < size) {
    size_t want = size_t(std::min<int64_t>(size - done, int64_t(piece.size())));
    size_t got = Read(piece.data(), want);
    done += int64_t(got);
    if (got == 0 || !out.Put(piece.data(), got) || got < want) break;
  }
  return done;
}

std::unique_ptr<ArchiveStream> CreateArchiveStream(int type) {
  if (type == kTypeDetect || type == kTypePlain || type == kTypeTar)
    return std::make_unique<PlainFileStream>();
  return nullptr;
}

void TarReader::Open(const std::string& path) {
  singleDone_ = memberOpen_ = false;
  left_ = padding_ = 0;
  int type = kTypePlain;
  {
    PlainFileStream probe;
    if (!probe.Open(path, "r")) throw CArcxException("can't open archive file", kErrOpenArchive);
    uint8_t block[kBlock];
    size_t got = probe.Read(block, 100);
    type = DetectCompression(block, got);
    if (type == kTypePlain) {
      got += probe.Read(block + got, kBlock - got);
      if (got == kBlock && TarChecksumOk(block)) type = kTypeTar;
    }
  }
  stream_ = CreateArchiveStream(type);
  if (!stream_ || !stream_->Open(path, "r"))
    throw CArcxException("can't open archive file", kErrOpenArchive);
  type_ = type;
}

bool TarReader::Next(TarHeader& h) {
  if (memberOpen_) CloseMember();
  if (type_ != kTypeTar) {
    if (singleDone_) return false;
    singleDone_ = true;
    h = TarHeader{};
    h.name = stream_->innerFileName();
    h.size = stream_->innerSize();
    h.mode = 0644;
    h.mtime = std::time(nullptr);
    left_ = padding_ = 0;
    memberOpen_ = true;
    return true;
  }
  uint8_t b[kBlock];
  size_t got = stream_->Read(b, kBlock);
  if (got == 0) return false;
  if (got < kBlock) throw CArcxException("can't read tar header", kErrReadHeader);
  bool zero = true;
  for (uint8_t c : b)
    if (c != 0) {
      zero = false;
      break;
    }
  if (zero) return false;
  if (!TarChecksumOk(b)) throw CArcxException("tar header checksum error.", kErrChecksum);
  h.name = FieldText(b, 100);
  h.mode = ParseOctal(b + 100, 8);
  h.uid = ParseOctal(b + 108, 8);
  h.gid = ParseOctal(b + 116, 8);
  h.size = ParseOctal(b + 124, 12);
  h.mtime = ParseOctal(b + 136, 12);
  h.typeflag = char(b[156]);
  h.linkName = FieldText(b + 157, 100);
  h.atime = ParseOctal(b + 345, 12);
  h.ctime = ParseOctal(b + 357, 12);
  h.offset = ParseOctal(b + 369, 12);
  // Far beyond any file; keeps the skip arithmetic in range for garbage sizes.
  constexpr int64_t kMaxMember = int64_t(1) << 60;
  left_ = h.size > 0 ? std::min(h.size, kMaxMember) : 0;
  padding_ = left_ % int64_t(kBlock) ? int64_t(kBlock) - left_ % int64_t(kBlock) : 0;
  memberOpen_ = true;
  return true;
}

size_t TarReader::ReadData(void* data, size_t size) {
  if (!memberOpen_ || left_ <= 0) return 0;
  if (int64_t(size) > left_) size = size_t(left_);
  size_t got = stream_->Read(data, size);
  left_ -= int64_t(got);
  if (got < size) left_ = padding_ = 0;  // the archive ends inside this member
  return got;
}

void TarReader::CopyData(plugin::OutFile& out) {
  if (!memberOpen_ || left_ <= 0) return;
  int64_t want = left_;
  int64_t got = stream_->CopyTo(out, want);
  left_ -= got;
  // Short without the file refusing more: the archive ends inside this member.
  if (got < want && !out.limited() && !out.failed()) left_ = padding_ = 0;
}

void TarReader::CloseMember() {
  if (!memberOpen_) return;
  memberOpen_ = false;
  int64_t skip = left_ + padding_;
  left_ = padding_ = 0;
  if (skip > 0) stream_->Seek(skip);
}

void RunCommand(const Command& cmd, std::string& report, size_t reportLimit) {
  switch (cmd.command) {
    case 'x':
      Extract(cmd);
      break;
    case 'l':
      List(cmd, report, reportLimit);
      break;
    case 'p':
      Print(cmd, report, reportLimit);
      break;
    case 'c':
      Create(cmd);
      break;
  }
}

const char* UsageText() {
  return "usage: ARCX.DLL <command> <option> archive.{tar,tar.gz,tar.bz2} filenames...\n"
         "    command:\n"
         "       EXTRACT: -x <files.tgz> [files...] \n"
         "       CREATE:  -c <files.tgz> [files...] \n"
         "       LIST:    -l <files.tgz> [files...] \n"
         "       PRINT:   -p <files.tgz> [files...] \n"
         "    option: (default value)\n"
         "       -z[N]     compress by gzip(.tar.gz) with level N(default:6)\n"
         "       -B[N]     compress by bzip2(.tar.bz2) with level N(default:9)\n"
         "       -G        not make tar archive.(.tar/.tar.gz/.tar.bz2)\n"
         "                 make compress only archive.(.gz/.bz2)\n"
         "       --use-directory=[0|1](1)  effective directory name\n"
         "       --display-dialog=[0|1](1)  display dialog box\n"
         "       --message-loop=[0|1](1)  run message loop\n"
         "       --bzip2=[N]     compress by bzip2 with level N\n";
}

}  // namespace arcx
